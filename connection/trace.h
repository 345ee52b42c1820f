// The protocol trace a script asks for with VelkoOption('TRACE', file):
// every line sent (C:) and received (S:), with a timestamp, appended and
// flushed line by line, secrets replaced by a fixed mark and message bodies
// by their line and byte counts. Knows nothing of sockets: the line engine
// hands it the lines.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"

namespace velkox {

// What stands in the trace for a password, a token, an AUTH exchange or an
// APOP digest.
constexpr std::string_view kTraceSecretMark = "********";

// What a body's trace line counts: its lines (LFs) and bytes as they went
// by on the wire.
struct BodyCount {
    std::size_t lines = 0;
    std::size_t bytes = 0;
    void add(std::string_view wire);
};

class Trace {
public:
    // Opens path for appending (made when missing, with mode 0600; a file
    // that is there keeps its mode); false when it cannot be opened or is
    // not a regular file.
    bool open(const char* path);
    bool is_open() const { return fd_.is_open(); }

    // A line velkox sent, of which only the first shown characters may be
    // seen (std::string_view::npos: all of it).
    void sent(std::string_view line, std::size_t shown = std::string_view::npos);
    // A line the server sent; secret while an exchange of secrets is going on.
    void received(std::string_view line, bool secret = false);
    // A body that went by: a message, a multi-line reply, raw data, a mail file.
    void body(char direction, std::string_view what, std::size_t lines, std::size_t bytes);
    void body(char direction, std::string_view what, const BodyCount& count)
    {
        body(direction, what, count.lines, count.bytes);
    }
    // Anything else worth knowing: TLS, the end of the connection.
    void event(std::string_view text);
    // That a login starts: its method and the user (not secret).
    void login(std::string_view method, std::string_view user);

private:
    void write_line(char who, std::string_view text);

    platform::FileDescriptor fd_;
};

// The part of a line the trace may show, with the mark after it.
std::string masked(std::string_view line, std::size_t shown);


}  // namespace velkox
