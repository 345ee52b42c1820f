#include "lockfiles/lock_files.h"

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace velkox {

bool build_lock_path(char* buffer, const char* prefix, const char* name)
{
    std::size_t prefix_length = std::strlen(prefix);
    std::size_t name_length = std::strlen(name);
    if (prefix_length + name_length + 4 >= kLockPathCapacity) return false;
    std::memcpy(buffer, prefix, prefix_length);
    std::memcpy(buffer + prefix_length, name, name_length);
    std::memcpy(buffer + prefix_length + name_length, ".lck", 5);
    return true;
}

bool create_lock_file(const char* path)
{
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);  // the file is the lock; a failing close changes nothing
    return true;
}

bool delete_lock_file(const char* path)
{
    return ::unlink(path) == 0;
}

void pause_100_ms(platform::Clock& clock)
{
    clock.sleep_ms(100);
}

}  // namespace velkox
