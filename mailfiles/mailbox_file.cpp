#include "mailfiles/mailbox_file.h"

#include <cstring>

#include <fcntl.h>

namespace velkox {

bool MailboxFile::open(const char* path, bool append)
{
    // A device such as /dev/null may take a retrieval; a FIFO may not.
    int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    fd_ = platform::open_file(path, flags, platform::FileKind::regular_or_device);
    if (!fd_.is_open()) return false;
    buffer_.reset(new char[kBufferSize]);
    return true;
}

void MailboxFile::flush()
{
    if (used_ > 0 && !failed_ && !fd_.write_all(buffer_.get(), used_)) failed_ = true;
    used_ = 0;
}

void MailboxFile::write(const char* data, std::size_t size)
{
    if (failed_) return;
    // Large pieces (whole received runs of lines) go out from where they
    // are, after what is buffered, in one call: no copy.
    if (size >= kDirectWrite || used_ + size > kBufferSize) {
        if (!fd_.write_all(buffer_.get(), used_, data, size)) failed_ = true;
        used_ = 0;
        return;
    }
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
}

bool MailboxFile::close()
{
    flush();
    bool closed = fd_.close() == 0;
    return !failed_ && closed;
}

}  // namespace velkox
