/*
 * Keeps a descriptor with one owner, where -1 stands for none, and opens files and folders into
 * such owners. Closing goes through release(), which empties the object before the system call, so
 * a second reset finds nothing to close.
 */
#include "platform/file_descriptor.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace velkox::platform {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    // Moving an object onto itself would otherwise close the descriptor it is meant to keep.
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

bool FileDescriptor::write_all(const char* first, std::size_t first_size, const char* second,
                               std::size_t second_size) const
{
    iovec pieces[2] = {{const_cast<char*>(first), first_size}, {const_cast<char*>(second), second_size}};
    iovec* next = pieces;
    int count = 2;
    while (count > 0) {
        // Skips empty pieces, including the null second piece of the one-piece overload, so writev
        // is called only with bytes left to write.
        if (next->iov_len == 0) {
            ++next;
            --count;
            continue;
        }
        ssize_t n = ::writev(fd_, next, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Drop what went out, maybe part of a piece.
        auto done = static_cast<std::size_t>(n);
        // With pieces of 10 and 5 bytes and 12 written, the first piece is dropped, done falls to
        // 2, and the second continues at its third byte with 3 left.
        while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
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

FileDescriptor open_file(const char* path, int flags, FileKind kind, unsigned mode)
{
    FileDescriptor fd(::open(path, flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!fd.is_open()) return fd;
    struct stat info {};
    // Looks at the opened descriptor, not the path, so the check holds for the very file that is
    // handed out. Each early return closes fd.
    if (::fstat(fd.get(), &info) < 0) return {};
    bool wanted = S_ISREG(info.st_mode) || (kind == FileKind::regular_or_device && S_ISCHR(info.st_mode));
    if (!wanted) return {};
    int status = ::fcntl(fd.get(), F_GETFL);
    // Clears just the one flag and keeps the others, such as O_APPEND.
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) < 0) return {};
    return fd;
}

}  // namespace velkox::platform

namespace velkox::platform {

FileDescriptor open_directory(const char* path)
{
    return FileDescriptor(::open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace velkox::platform
