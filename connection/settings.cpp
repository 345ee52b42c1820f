/*
 * Holds the one Settings object of the process, built with its defaults on first use.
 */
#include "connection/settings.h"

namespace velkox {

Settings& process_settings()
{
    static Settings settings;
    return settings;
}

}  // namespace velkox
