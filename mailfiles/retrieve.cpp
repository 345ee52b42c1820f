#include "mailfiles/retrieve.h"

#include <algorithm>
#include <cstring>

#include "mailfiles/mailbox_file.h"
#include "mailfiles/retrieval_scanner.h"

namespace velkox {

namespace {

constexpr int kRetrievalLimitMs = 60'000;
constexpr char kSeparator[] =
    "\r\n\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\r\n";

enum class Retrieval { complete, failed, write_failed };

Retrieval retrieve_to_file(Connection& conn, ByteSink& file)
{
    conn.length = 0;
    conn.clear_message();
    RetrievalScanner scanner;
    for (;;) {
        WaitResult wait = wait_for_data(conn, kRetrievalLimitMs, true);
        switch (wait.status) {
        case WaitStatus::timed_out:
            conn.set_message("-err Recv timed out");
            return Retrieval::failed;
        case WaitStatus::query_failed:
            set_ioctl_failed(conn, wait.error);
            return Retrieval::failed;
        case WaitStatus::closed:
            set_closed_by_server(conn);
            return Retrieval::failed;
        case WaitStatus::data:
            break;
        }
        std::size_t size = std::min(static_cast<std::size_t>(wait.count),
                                    static_cast<std::size_t>(conn.capacity - 1));
        platform::IoResult got = conn.socket().receive(conn.buffer, size);
        if (!got.ok()) {
            set_recv_failed(conn, got.value, got.error);
            return Retrieval::failed;
        }
        switch (scanner.feed(conn.buffer, static_cast<std::size_t>(got.value), file)) {
        case RetrievalScanner::Status::complete:
            return Retrieval::complete;
        case RetrievalScanner::Status::write_failed:
            return Retrieval::write_failed;
        case RetrievalScanner::Status::more:
            break;
        }
    }
}

}  // namespace

bool retrieve_into_mailbox(Connection& conn, const char* path, MailboxMode mode)
{
    if (!conn.buffer_allocated) return false;
    conn.clear_message();
    // The longest message quoting the path is "-err cannot write mail file %s".
    if (!Connection::fits(std::strlen(path) + 28)) {
        conn.set_message("-err path too long");
        return false;
    }
    MailboxFile file;
    if (!file.open(path, mode == MailboxMode::append)) {
        conn.set_message("-err cannot open mail file %s", path);
        return false;
    }
    bool written = mode != MailboxMode::append || file.write(kSeparator, sizeof kSeparator - 1);
    Retrieval outcome = written ? retrieve_to_file(conn, file) : Retrieval::write_failed;
    // A message counts as fetched only once it is safely in the file.
    bool closed = file.close();
    if (outcome == Retrieval::complete && !closed) outcome = Retrieval::write_failed;
    if (outcome == Retrieval::write_failed) conn.set_message("-err cannot write mail file %s", path);
    return outcome == Retrieval::complete;
}

}  // namespace velkox
