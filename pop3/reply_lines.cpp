/*
 * Sends a command and collects its multi-line reply in up to two receive passes over one scanner:
 * the first stops after the status line, the second at the end of the body. The scanner gets one
 * sink for the status line and the caller's ReplyLines for the body. It keeps its position between
 * passes, so the same consumer has to serve both.
 */
#include "pop3/reply_lines.h"

#include <algorithm>
#include <cstring>

#include "connection/receive_loop.h"
#include "connection/sending.h"
#include "connection/retrieval_scanner.h"

namespace velkox {

namespace {

class StatusLine final : public ByteSink {
public:
    // Capping each append keeps the text at kBufferCapacity - 1 bytes or less, so the unsigned
    // subtraction cannot wrap.
    void write(const char* data, std::size_t size) override
    {
        // What does not fit a reply line is not shown anyway.
        size = std::min(size, static_cast<std::size_t>(kBufferCapacity - 1) - text.size());
        text.append(data, size);
    }
    std::string text;
};

// Feeds what arrives to the scanner; done at the end of the status line,
// then, fed on, at the end of the body.
class LinesConsumer final : public ReceiveConsumer {
public:
    LinesConsumer(Connection& conn, ReplyLines& lines)
        : conn_(conn), lines_(lines), scanner_(RetrievalScanner::EndRule::rfc1939, &status_)
    {
    }

    Step take(std::string_view bytes, std::size_t& used) override
    {
        RetrievalScanner::Status status = scanner_.feed(bytes.data(), bytes.size(), lines_);
        used = scanner_.used();
        if (status != RetrievalScanner::Status::more) return Step::done;
        // Reached only while the reply is unfinished. With a limit of 1000, 1000 bytes may go on
        // and 1001 fail. The flag tells this failure from one in receiving.
        if (lines_.size() > conn_.limits.reply_bytes) {
            conn_.fail(Failure::reply_longer_than, {.number = conn_.limits.reply_bytes});
            over_limit_ = true;
            return Step::failed;
        }
        return scanner_.past_status_line() && !body_ ? Step::done : Step::more;
    }

    void read_body() { body_ = true; }
    bool over_limit() const { return over_limit_; }
    const RetrievalScanner& scanner() const { return scanner_; }
    const std::string& status_line() const { return status_.text; }

private:
    Connection& conn_;
    ReplyLines& lines_;
    StatusLine status_;
    RetrievalScanner scanner_;
    bool body_ = false;
    bool over_limit_ = false;
};

}  // namespace

// The views point into text_, so a later write may leave them dangling. An unfinished last line is
// left out: "a", CR LF, "b" yields just "a".
std::vector<std::string_view> ReplyLines::complete_lines() const
{
    std::vector<std::string_view> lines;
    const char* p = text_.data();
    const char* end = p + text_.size();
    while (const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        const char* lf = static_cast<const char*>(found);
        lines.emplace_back(p, static_cast<std::size_t>(lf - 1 - p));  // CR LF: the scanner writes both
        p = lf + 1;
    }
    return lines;
}

bool read_reply_lines(Connection& conn, std::string_view command, ReplyLines& lines)
{
    if (!send_command_line(conn, command)) return false;
    LinesConsumer consumer(conn, lines);
    if (receive_until_done(conn, ReadKind::reply_line, consumer) != ReceiveEnd::done) return false;
    // A short reply may have arrived whole in the first pass; another receive would then wait for
    // bytes that never come.
    if (!consumer.scanner().complete()) {
        consumer.read_body();
        ReceiveEnd end = receive_until_done(conn, ReadKind::retrieval, consumer);
        if (consumer.over_limit()) conn.drop_socket();
        if (end != ReceiveEnd::done) return false;
    }
    bool refused = consumer.scanner().refused();
    if (conn.trace) {
        conn.trace->received(consumer.status_line());
        if (!refused) conn.trace->body('S', "reply body", lines.complete_lines().size(), lines.size());
    }
    // A refusal returns false just as a failed read does; conn.outcome tells them apart.
    conn.set_reply_line(consumer.status_line(), refused ? Verdict::refused : Verdict::accepted);
    return !refused;
}

}  // namespace velkox
