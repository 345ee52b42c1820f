#include "platform/file_descriptor.h"

#include <cerrno>

#include <unistd.h>

namespace velkox::platform {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int FileDescriptor::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::reset()
{
    if (fd_ >= 0) ::close(release());
}

int FileDescriptor::close()
{
    // Linux releases the descriptor even when close fails: never retry it.
    if (::close(release()) < 0) return errno;
    return 0;
}

bool FileDescriptor::write_all(const char* data, std::size_t size) const
{
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

long FileDescriptor::read_some(char* data, std::size_t size) const
{
    for (;;) {
        ssize_t n = ::read(fd_, data, size);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

}  // namespace velkox::platform
