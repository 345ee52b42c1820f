#include "mailfiles/mailbox_store.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velkox {

namespace {

constexpr char kSeparator[] =
    "\r\n\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\r\n";

}  // namespace

MailboxStore::MailboxStore(SyncCall sync) : sync_(sync != nullptr ? sync : ::fsync) {}

MailboxStore::~MailboxStore()
{
    if (message_start_ >= 0) abandon_message();
}

bool MailboxStore::set_failure(const char* what, int error)
{
    failure_ = std::string(what) + " " + path_ + ": " + error_text(error);
    return false;
}

bool MailboxStore::open(const char* path)
{
    path_ = path;
    if (!file_.open(path, O_WRONLY | O_CREAT | O_APPEND))
        return set_failure("cannot open mail file", file_.error());
    return true;
}

bool MailboxStore::begin_message()
{
    if (message_start_ >= 0) abandon_message();
    if (!file_.is_open()) return set_failure("cannot write mail file", EBADF);
    if (file_.failed()) return set_failure("cannot write mail file", file_.error());
    // Every earlier message has been written out: the file's size is where
    // this one begins, and where a failure cuts it back to.
    struct stat info {};
    if (::fstat(file_.fd(), &info) < 0) return set_failure("cannot write mail file", errno);
    message_start_ = info.st_size;
    file_.write(kSeparator, sizeof kSeparator - 1);
    return true;
}

void MailboxStore::cut_back()
{
    // Without the cut the next run would find half a message before the
    // whole one. A file that cannot be cut stays failed.
    if (::ftruncate(file_.fd(), message_start_) == 0) file_.clear_failure();
    message_start_ = -1;
}

bool MailboxStore::end_message()
{
    if (message_start_ < 0) return set_failure("cannot write mail file", EINVAL);
    // Written out at the end of each message so that a kill after this
    // returns cannot lose it; durability waits for make_durable().
    if (!file_.write_out()) {
        set_failure("cannot write mail file", file_.error());
        cut_back();
        return false;
    }
    message_start_ = -1;
    unsynced_ = true;
    return true;
}

void MailboxStore::abandon_message()
{
    if (message_start_ < 0) return;
    file_.discard_buffer();
    cut_back();
}

bool MailboxStore::make_batch_durable(const std::vector<std::string_view>&)
{
    if (!file_.is_open()) return set_failure("cannot write mail file", EBADF);
    if (!file_.write_out()) return set_failure("cannot write mail file", file_.error());
    if (!unsynced_) return true;
    if (sync_(file_.fd()) < 0) {
        // The kernel may have dropped the pages it could not write: nothing
        // stored since the last sync can be trusted any more.
        file_.fail(errno);
        return set_failure("cannot sync mail file", errno);
    }
    unsynced_ = false;
    return true;
}

}  // namespace velkox
