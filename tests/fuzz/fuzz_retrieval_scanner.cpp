// Feeds the retrieval scanner one reply cut in two different ways and checks
// both outputs against a line-by-line model of the mailbox rules.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "connection/retrieval_scanner.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using velkox::fuzzing::check;
using velkox::fuzzing::StringSink;

struct Outcome {
    std::string written;
    bool complete = false;
    std::size_t lines = 0;  // message lines the model saw end
};

// The rules one line at a time: the status line skipped (a refusal, one
// that begins with "-", ends the reply with nothing written), a line ends at LF
// with one CR before it belonging to the line end, a leading dot dropped,
// "." alone ends, a dot and another character other than a dot is the last
// line. Of an unfinished line the text so far is written, except a CR at
// its end, which may still turn out to be part of the line end.
Outcome model(std::string_view reply)
{
    Outcome o;
    std::size_t pos = reply.find('\n');
    if (pos == std::string_view::npos) return o;
    if (reply[0] == '-') {
        o.complete = true;
        return o;
    }
    ++pos;
    for (;;) {
        std::size_t lf = reply.find('\n', pos);
        std::string line(reply.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        bool last = false;
        if (lf != std::string_view::npos && line == ".") {
            o.complete = true;
            return o;
        }
        if (!line.empty() && line[0] == '.') {
            last = line.size() > 1 && line[1] != '.';
            line.erase(0, 1);
        }
        o.written += line;
        if (lf == std::string_view::npos) return o;
        o.written += "\r\n";
        ++o.lines;
        if (last) {
            o.complete = true;
            return o;
        }
        pos = lf + 1;
    }
}

Outcome scan(std::string_view reply, std::size_t cut1, std::size_t cut2, std::size_t piece)
{
    velkox::RetrievalScanner scanner;
    StringSink sink;
    Outcome o;
    std::size_t from = 0;
    auto feed_to = [&](std::size_t to) {
        while (from < to) {
            std::size_t n = std::min(piece, to - from);
            auto status = scanner.feed(reply.data() + from, n, sink);
            bool ended = status != velkox::RetrievalScanner::Status::more;
            // a reply ends as refused exactly when its status line is a refusal
            if (ended) check((status == velkox::RetrievalScanner::Status::refused) == (reply[0] == '-'));
            if (ended) o.complete = true;
            else check(!o.complete);  // once complete, always complete
            from += n;
        }
    };
    feed_to(cut1);
    feed_to(cut2);
    feed_to(reply.size());
    check(scanner.complete() == o.complete);
    o.written = sink.text;
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) return 0;
    std::string_view reply(reinterpret_cast<const char*>(data) + 4, size - 4);
    const std::size_t n = reply.size();
    std::size_t a = (data[0] | data[1] << 8) % (n + 1);
    std::size_t b = (data[2] | data[3] << 8) % (n + 1);
    if (a > b) std::swap(a, b);

    const Outcome expected = model(reply);
    const Outcome whole = scan(reply, n, n, n + 1);
    const Outcome cut = scan(reply, a, b, n + 1);
    check(whole.written == expected.written);
    check(whole.complete == expected.complete);
    check(cut.written == whole.written);
    check(cut.complete == whole.complete);
    // never more than the input and one byte per line (the CR of a LF-only line)
    check(whole.written.size() <= n + expected.lines);
    if (n <= 512) {
        const Outcome bytes = scan(reply, 0, 0, 1);
        check(bytes.written == whole.written);
        check(bytes.complete == whole.complete);
    }
    return 0;
}
