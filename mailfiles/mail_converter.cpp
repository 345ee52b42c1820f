/*
 * Cuts a mail file into CR-free chunks and converts each to wire form, with the line position
 * carried from chunk to chunk.
 */
#include "mailfiles/mail_converter.h"

namespace velkox {

namespace {
constexpr char kCtrlZ = 0x1A;
}

std::size_t MailChunker::take(const char* data, std::size_t size)
{
    std::size_t i = 0;
    while (i < size && !ended_) {
        char c = data[i++];
        if (c == '\r') continue;
        if (c == kCtrlZ) {
            ended_ = true;
            break;
        }
        chunk_[size_++] = c;
        if (size_ == kMailChunkSize) ended_ = true;
    }
    // Counts dropped CRs and the Ctrl-Z too, so the caller resumes just past them.
    return i;
}

void MailChunker::start_next_chunk()
{
    size_ = 0;
    ended_ = false;
}

std::size_t MailConverter::convert(std::string_view chunk, char* out)
{
    char* o = out;
    for (char c : chunk) {
        if (c == '\n') {
            *o++ = '\r';
            *o++ = '\n';
            column_ = 0;
            continue;
        }
        // column_ outlives the call: a "." opening a chunk is doubled only if the previous chunk
        // ended in LF or none came before.
        if (c == '.' && column_ == 0) *o++ = '.';
        *o++ = c;
        ++column_;
    }
    return static_cast<std::size_t>(o - out);
}

}  // namespace velkox
