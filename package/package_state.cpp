#include "package/package_state.h"

#include <memory>

namespace velkox {

PackageState& package_state()
{
    static std::unique_ptr<PackageState> state = std::make_unique<PackageState>();
    return *state;
}

}  // namespace velkox
