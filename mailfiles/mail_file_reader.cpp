#include "mailfiles/mail_file_reader.h"

#include <fcntl.h>
#include <unistd.h>

namespace velkox {

// Only a regular file: a folder opens on Linux and fails at the first read,
// after the command that announces the mail has gone out.
MailFileReader::MailFileReader(const char* path)
    : fd_(platform::open_file(path, O_RDONLY, platform::FileKind::regular))
{
}

std::optional<std::string_view> MailFileReader::next()
{
    if (!buffer_) buffer_ = std::make_unique<char[]>(kPiece);
    long got = fd_.read_some(buffer_.get(), kPiece);
    if (got < 0) return std::nullopt;
    return std::string_view(buffer_.get(), static_cast<std::size_t>(got));
}

}  // namespace velkox
