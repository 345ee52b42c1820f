/*
 * Builds lock file paths, and takes and releases locks by creating and unlinking files. The file's
 * existence is the whole lock: no descriptor stays open, so a lock outlives its process until
 * someone deletes the file.
 */
#include "lockfiles/lock_files.h"

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "platform/file_descriptor.h"

namespace velkox {

namespace {
constexpr char kLockSuffix[] = ".lck";
}

bool build_lock_path(char* buffer, const char* prefix, const char* name)
{
    // sizeof kLockSuffix is 5 with its NUL, so prefix and name may total at most 1019 bytes.
    std::size_t prefix_length = std::strlen(prefix);
    std::size_t name_length = std::strlen(name);
    // The suffix is copied with its NUL.
    if (prefix_length + name_length + sizeof kLockSuffix > kLockPathCapacity) return false;
    std::memcpy(buffer, prefix, prefix_length);
    std::memcpy(buffer + prefix_length, name, name_length);
    std::memcpy(buffer + prefix_length + name_length, kLockSuffix, sizeof kLockSuffix);
    return true;
}

// O_EXCL makes the test for an existing file and its creation one step, so two scripts cannot both
// succeed.
bool create_lock_file(const char* path)
{
    // The file is the lock; a failing close changes nothing.
    return platform::FileDescriptor(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)).is_open();
}

bool delete_lock_file(const char* path)
{
    return ::unlink(path) == 0;
}

bool pause_100_ms(platform::Clock& clock)
{
    return clock.sleep_ms(100);
}

}  // namespace velkox
