// Reads a mail file to be submitted, chunk by chunk.
#pragma once

#include <cstddef>

#include "mailfiles/mail_converter.h"
#include "platform/file_descriptor.h"

namespace velkox {

class MailFileReader {
public:
    explicit MailFileReader(const char* path);

    bool is_open() const { return fd_.is_open(); }

    // Fills the chunker with the next chunk; false on a read error. At the
    // end of the file the chunk is what is left, empty when nothing is.
    bool next_chunk(MailChunker& chunker);

private:
    bool refill();

    platform::FileDescriptor fd_;
    char buffer_[64 * 1024];
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
};

}  // namespace velkox
