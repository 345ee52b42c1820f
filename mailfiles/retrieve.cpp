#include "mailfiles/retrieve.h"

#include <cstring>

#include "connection/receive_loop.h"
#include "mailfiles/mailbox_file.h"
#include "connection/retrieval_scanner.h"

namespace velkox {

namespace {

constexpr char kCannotOpen[] = "-err cannot open mail file %s";
constexpr char kCannotWrite[] = "-err cannot write mail file %s";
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

private:
    ByteSink& file_;
    RetrievalScanner scanner_;
};

}  // namespace

bool retrieve_into_mailbox(Connection& conn, const char* path, MailboxMode mode)
{
    conn.clear_message();
    // kCannotWrite is the longest message that quotes the path.
    static_assert(sizeof kCannotWrite > sizeof kCannotOpen);
    if (!Connection::fits_with(kCannotWrite, std::strlen(path))) {
        conn.set_message("-err path too long");
        return false;
    }
    MailboxFile file;
    if (!file.open(path, mode == MailboxMode::append)) {
        conn.set_message(kCannotOpen, path);
        return false;
    }
    if (mode == MailboxMode::append) file.write(kSeparator, sizeof kSeparator - 1);
    RetrievalConsumer consumer(file);
    bool received = receive_until_done(conn, ReadKind::retrieval, consumer) == ReceiveEnd::done;
    // A message counts as fetched only once it is safely in the file.
    bool stored = file.close();
    if (received && !stored) conn.set_message(kCannotWrite, path);
    return received && stored;
}

}  // namespace velkox
