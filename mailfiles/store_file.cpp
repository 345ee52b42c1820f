/*
 * Bytes gather in a 64 KiB buffer that goes to the kernel when the next write would overflow it,
 * on write_out() or on close(). The first error stays in error_ and silences later writes, so a
 * caller can write a whole message and ask once at the end. A reopened object keeps its buffer but
 * starts with fresh counts.
 */
#include "mailfiles/store_file.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace velkox {

const char* error_text(int error)
{
    if (error == kNotRegularFile) return "not a regular file";
    return std::strerror(error);
}

bool StoreFile::open(const char* path, int flags)
{
    error_ = 0;
    used_ = 0;
    taken_ = 0;
    errno = 0;
    fd_ = platform::open_file(path, flags, platform::FileKind::regular);
    if (fd_.is_open()) {
        if (!buffer_) buffer_.reset(new char[kBufferSize]);
        return true;
    }
    // open_file refuses what is not a regular file without saying so: look.
    int error = errno;
    struct stat info {};
    if (::stat(path, &info) == 0 && !S_ISREG(info.st_mode)) error = kNotRegularFile;
    error_ = error != 0 ? error : EIO;
    return false;
}

void StoreFile::write(const char* data, std::size_t size)
{
    if (failed() || size == 0) return;
    taken_ += size;
    // With 65,000 bytes buffered, 536 more still fit; 537 send all 65,537 out, so a piece larger
    // than the buffer needs no splitting.
    if (used_ + size > kBufferSize) {
        // Whatever is buffered and the new bytes go out in one call.
        if (!fd_.write_all(buffer_.get(), used_, data, size)) fail(errno != 0 ? errno : EIO);
        used_ = 0;
        return;
    }
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
}

bool StoreFile::write_out()
{
    if (used_ > 0 && !failed() && !fd_.write_all(buffer_.get(), used_))
        fail(errno != 0 ? errno : EIO);
    used_ = 0;
    return !failed();
}

bool StoreFile::close()
{
    write_out();
    if (!fd_.is_open()) return !failed();
    if (int error = fd_.close()) fail(error);
    return !failed();
}

}  // namespace velkox
