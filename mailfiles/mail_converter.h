// Turns the bytes of a mail file into what is sent after XTND XMIT. Knows
// nothing of files or sockets.
//
// The file is taken in chunks of at most 8,192 bytes, counted after every
// CR is dropped. A Ctrl-Z ends the chunk it stands in and is dropped; a
// chunk that comes out empty ends the mail, so a Ctrl-Z where a chunk would
// start ends the transfer. Each chunk is sent with LF as CR LF and an
// extra "." before every "." that starts a line.
#pragma once

#include <cstddef>
#include <string_view>

namespace velkox {

constexpr std::size_t kMailChunkSize = 8192;
// A converted chunk is at most twice as long as the chunk.
constexpr std::size_t kMaxConvertedChunk = 2 * kMailChunkSize;

class MailChunker {
public:
    // Takes file bytes into the current chunk until it is full or a Ctrl-Z
    // ends it; returns how many bytes it took.
    std::size_t take(const char* data, std::size_t size);
    // The chunk is ended (full or Ctrl-Z); at the end of the file the
    // chunk is whatever has been gathered.
    bool chunk_ended() const { return ended_; }
    std::string_view chunk() const { return {chunk_, size_}; }
    void start_next_chunk();

private:
    char chunk_[kMailChunkSize];
    std::size_t size_ = 0;
    bool ended_ = false;
};

class MailConverter {
public:
    // Converts one chunk into out (room for kMaxConvertedChunk bytes) and
    // returns the number of bytes produced.
    std::size_t convert(std::string_view chunk, char* out);
    // The end of the mail: "." CR LF, after a CR LF of its own when the last
    // line had no line end.
    std::string_view ending() const { return column_ > 0 ? "\r\n.\r\n" : ".\r\n"; }

private:
    std::size_t column_ = 0;  // characters since the last line end, across chunks
};

}  // namespace velkox
