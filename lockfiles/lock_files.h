// Lock files that scripts take turns with, and the 100 ms pause.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace velkox {

constexpr std::size_t kLockPathCapacity = 1024;

// prefix + name + ".lck" into a buffer of kLockPathCapacity bytes; false,
// writing nothing, when the path and its NUL would not fit.
bool build_lock_path(char* buffer, const char* prefix, const char* name);

// Creates the lock file, failing if it exists: whoever creates it holds it.
bool create_lock_file(const char* path);
bool delete_lock_file(const char* path);

// False when a signal cut the pause short.
bool pause_100_ms(platform::Clock& clock);

}  // namespace velkox
