// Drives the readers through the receive loop and the in-memory socket: a
// reply cut into fuzzed pieces that arrive with fuzzed pauses, perhaps
// ending in a close. Whatever the cuts, pauses and close, each reader must
// end (no endless wait), and what it hands over must be what the scanners
// make of the bytes that arrived in time.
//
// Input: byte 0 picks the reader and whether the server closes at the end;
// byte 1 the number of pieces; then per piece a cut position (2 bytes) and
// a pause in seconds (1 byte); the rest is the reply.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "connection/raw_receive.h"
#include "pop3/reply_lines.h"
#include "pop3/reply_reader.h"
#include "connection/retrieval_scanner.h"
#include "pop3/retrieve.h"
#include "tests/unit/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using velkox::fuzzing::check;
using velkox::fuzzing::StringSink;

// A mailbox file for the retrieval, made once per process in /tmp and
// removed when the process ends (by the file's own destructor, which runs
// while its name still exists).
struct MailboxFile {
    MailboxFile()
    {
        char pattern[] = "/tmp/velkox-fuzz-XXXXXX";
        int fd = mkstemp(pattern);
        check(fd >= 0);
        close(fd);
        path = pattern;
    }
    ~MailboxFile() { unlink(path.c_str()); }
    MailboxFile(const MailboxFile&) = delete;
    MailboxFile& operator=(const MailboxFile&) = delete;
    std::string path;
};

const std::string& mailbox_path()
{
    static const MailboxFile file;
    return file.path;
}

std::string read_file(const std::string& path)
{
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    check(f != nullptr);
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
}

// Pieces of the reply with their arrival times; a pause of 31 s or more
// passes the reply-line limit, of 61 s the retrieval's.
struct Schedule {
    std::vector<std::pair<std::int64_t, std::string>> pieces;
    bool closes = false;
    std::int64_t close_at = 0;
};

Schedule plan(const std::uint8_t* data, std::size_t size, std::string_view& reply)
{
    Schedule s;
    s.closes = (data[0] & 0x80) != 0;
    std::size_t count = data[1] % 8;
    std::size_t header = 2 + 3 * count;
    if (size < header) return s;
    reply = std::string_view(reinterpret_cast<const char*>(data) + header, size - header);
    std::vector<std::size_t> cuts;
    std::int64_t at = 0;
    std::size_t from = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = data + 2 + 3 * i;
        std::size_t cut = reply.empty() ? 0 : (p[0] | p[1] << 8) % (reply.size() + 1);
        if (cut < from) cut = from;
        s.pieces.emplace_back(at, std::string(reply.substr(from, cut - from)));
        from = cut;
        at += static_cast<std::int64_t>(p[2] % 80) * 1000;
    }
    s.pieces.emplace_back(at, std::string(reply.substr(from)));
    s.close_at = at;
    return s;
}

// What arrived before the first silence longer than limit_ms: a reader that
// waits at most that long sees no more. An empty piece never arrives, so the
// silence goes on across it.
std::string arrived_within(const Schedule& s, std::int64_t limit_ms)
{
    std::string bytes;
    std::int64_t last = 0;
    for (const auto& [at, piece] : s.pieces) {
        if (piece.empty()) continue;
        if (at - last > limit_ms) break;
        bytes += piece;
        last = at;
    }
    return bytes;
}

// What arrived within limit_ms of the start: a reader whose limit is a
// budget for the whole read sees no more.
std::string arrived_by(const Schedule& s, std::int64_t limit_ms)
{
    std::string bytes;
    for (const auto& [at, piece] : s.pieces)
        if (at <= limit_ms) bytes += piece;
    return bytes;
}

velkox::testing::FakeConnection connect(const Schedule& s)
{
    velkox::testing::FakeConnection f;
    for (const auto& [at, piece] : s.pieces)
        if (!piece.empty()) f.server().send(piece, at);
    if (s.closes) f.server().close_at(s.close_at);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    std::string_view reply;
    const Schedule s = plan(data, size, reply);
    if (s.pieces.empty()) return 0;
    velkox::testing::FakeConnection f = connect(s);
    velkox::Connection& conn = *f.conn;

    switch (data[0] % 4) {
    case 0: {  // one reply line: the first line up to its first CR or LF
        std::string seen = arrived_by(s, conn.limits.reply_line_ms);
        bool ok = velkox::read_reply_line(conn);
        if (ok) {
            std::size_t end = seen.find_first_of("\r\n");
            check(end != std::string::npos);
            check(conn.outcome.text == seen.substr(0, end));
        }
        break;
    }
    case 1: {  // a mailbox: exactly what the scanner writes of the bytes in time
        std::string seen = arrived_within(s, conn.limits.retrieval_ms);
        bool ok = velkox::retrieve_into_mailbox(conn, mailbox_path().c_str(), velkox::MailboxMode::create);
        velkox::RetrievalScanner scanner;
        StringSink expected;
        auto status = scanner.feed(seen.data(), seen.size(), expected);
        check(ok == (status == velkox::RetrievalScanner::Status::complete));
        if (ok) check(read_file(mailbox_path()) == expected.text);
        break;
    }
    case 2: {  // lines: never more than the body that arrived
        velkox::ReplyLines lines;
        bool ok = velkox::read_reply_lines(conn, "UIDL", lines);
        std::size_t total = 0;
        for (std::string_view line : lines.complete_lines()) total += line.size() + 1;
        check(total <= reply.size() + 1);
        if (ok) check(conn.outcome.succeeded() && !conn.outcome.text.starts_with('-'));
        break;
    }
    case 3: {  // raw receive: the bytes in the order they came, none invented
        std::string got;
        for (;;) {
            velkox::RawReceive r = velkox::receive_raw(conn);
            if (r.status != velkox::RawReceive::data) break;
            got.append(r.bytes);
        }
        check(std::string_view(reply).substr(0, got.size()) == got);
        break;
    }
    }
    return 0;
}
