// What a script has chosen with VelkoOption: the settings the next connect
// uses. They last for the process, like the connection.
#pragma once

#include <string>

#include "connection/waits.h"

namespace velkox {

enum class Security {
    none,      // plain text
    tls,       // TLS from the first byte (POP3S)
    starttls,  // the greeting, STLS, then TLS
};

struct Settings {
    Security security = Security::none;
    std::string ca_file;  // empty: the system's trust store
    WaitLimits limits;
};

Settings& process_settings();

}  // namespace velkox
