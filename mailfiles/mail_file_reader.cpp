#include "mailfiles/mail_file_reader.h"

#include <fcntl.h>

namespace velkox {

// Only a regular file: a folder opens on Linux and fails at the first read,
// after XTND XMIT has gone out.
MailFileReader::MailFileReader(const char* path)
    : fd_(platform::open_file(path, O_RDONLY, platform::FileKind::regular))
{
}

bool MailFileReader::next_chunk(MailChunker& chunker)
{
    chunker.start_next_chunk();
    while (!chunker.chunk_ended()) {
        if (pos_ == end_ && !refill()) return false;
        if (pos_ == end_) return true;  // end of file
        pos_ += chunker.take(buffer_ + pos_, end_ - pos_);
    }
    return true;
}

bool MailFileReader::refill()
{
    if (at_end_) return true;
    long n = fd_.read_some(buffer_, sizeof buffer_);
    if (n < 0) return false;
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
    at_end_ = n == 0;
    return true;
}

}  // namespace velkox
