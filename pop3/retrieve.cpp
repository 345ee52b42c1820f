#include "pop3/retrieve.h"

#include <algorithm>
#include <cstring>

#include "connection/receive_loop.h"
#include "mailfiles/mailbox_file.h"
#include "connection/retrieval_scanner.h"

namespace velkox {

namespace {

// The room the longest text that quotes the path takes besides it ("cannot
// write mail file", package/texts.cpp), as a script has always had it.
constexpr std::size_t kLongestPathQuote = 28;
constexpr char kSeparator[] =
    "\r\n\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\r\n";

// Feeds received bytes through the scanner into the file.
class RetrievalConsumer final : public ReceiveConsumer {
public:
    explicit RetrievalConsumer(ByteSink& file) : file_(file) {}

    Step take(std::string_view bytes, std::size_t& used) override
    {
        RetrievalScanner::Status status = scanner_.feed(bytes.data(), bytes.size(), file_);
        used = scanner_.used();
        if (counting_) {
            bytes_ += used;
            lines_ += static_cast<std::size_t>(std::count(bytes.begin(), bytes.begin() + static_cast<long>(used), '\n'));
        }
        switch (status) {
        case RetrievalScanner::Status::complete:
            return Step::done;
        case RetrievalScanner::Status::refused:
            return Step::failed;  // no message follows a refusal: nothing to wait for
        case RetrievalScanner::Status::more:
            break;
        }
        return Step::more;
    }

    // Counts what goes by, for a trace.
    void count() { counting_ = true; }
    std::size_t lines() const { return lines_; }
    std::size_t bytes() const { return bytes_; }

private:
    ByteSink& file_;
    RetrievalScanner scanner_;
    bool counting_ = false;
    std::size_t lines_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace

bool retrieve_into_mailbox(Connection& conn, const char* path, MailboxMode mode)
{
    conn.clear_message();
    if (!Connection::fits(kLongestPathQuote + std::strlen(path))) {
        conn.fail(Failure::mail_path_too_long);
        return false;
    }
    MailboxFile file;
    if (!file.open(path, mode == MailboxMode::append)) {
        conn.fail(Failure::mail_file_unopenable, {.subject = path});
        return false;
    }
    if (mode == MailboxMode::append) file.write(kSeparator, sizeof kSeparator - 1);
    RetrievalConsumer consumer(file);
    if (conn.trace) consumer.count();
    bool received = receive_until_done(conn, ReadKind::retrieval, consumer) == ReceiveEnd::done;
    if (conn.trace) conn.trace->body('S', "message with its status line", consumer.lines(), consumer.bytes());
    // A message counts as fetched only once it is safely in the file.
    bool stored = file.close();
    if (received && !stored) conn.fail(Failure::mail_file_unwritable, {.subject = path});
    return received && stored;
}

}  // namespace velkox
