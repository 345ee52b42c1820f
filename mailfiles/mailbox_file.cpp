#include "mailfiles/mailbox_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace velkox {

namespace {

bool write_fully(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

MailboxFile::~MailboxFile()
{
    if (fd_ >= 0) ::close(fd_);
}

bool MailboxFile::open(const char* path, bool append)
{
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    fd_ = ::open(path, flags, 0666);
    if (fd_ < 0) return false;
    buffer_.reset(new char[kBufferSize]);
    return true;
}

bool MailboxFile::flush()
{
    if (used_ > 0 && !failed_ && !write_fully(fd_, buffer_.get(), used_)) failed_ = true;
    used_ = 0;
    return !failed_;
}

bool MailboxFile::write(const char* data, std::size_t size)
{
    if (failed_) return true;
    if (used_ + size > kBufferSize && !flush()) return true;
    if (size >= kBufferSize) {
        if (!write_fully(fd_, data, size)) failed_ = true;
        return true;
    }
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
    return true;
}

bool MailboxFile::close()
{
    bool ok = flush();
    if (::close(fd_) < 0) ok = false;
    fd_ = -1;
    return ok;
}

}  // namespace velkox
