#include "mailfiles/maildir.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sizes.h"

namespace velkox {

namespace {

// Numbers the messages of this process, in every store it opens, so that
// two messages stored within one microsecond still get different names.
std::atomic<unsigned long> message_counter{0};

// Reads the digits at the front of text into value (no sign, at most max).
bool take_number(std::string_view& text, long max, long& value)
{
    // On failure text is left as it was; on success the digits are cut off its front, so calls can
    // be chained along a name.
    const char* end = text.data() + text.size();
    auto [next, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || next == text.data() || value < 0 || value > max) return false;
    // from_chars accepts a minus, and "-0" would pass the range check as 0, so the sign itself has
    // to be refused.
    if (text.front() == '-' || text.front() == '+') return false;
    text.remove_prefix(static_cast<std::size_t>(next - text.data()));
    return true;
}

bool take_char(std::string_view& text, char c)
{
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

std::string this_host_part()
{
    // Zero-filled and offered one byte short, so the name ends in a NUL even if gethostname cuts
    // it off.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) < 0 || host[0] == '\0') return "localhost";
    return maildir_host_part(host);
}

// The folder that holds path's last part ("a/b/" -> "a/", "b/" -> ".").
std::string parent_folder(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/box/" the only slash left is at 0, and the substring before it would be empty; the
    // parent is the root.
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// A slash cannot stand in a file name, and a colon sets off the flags in a maildir name, so both
// become octal escapes: "a/b:c" gives "a\057b\072c".
std::string maildir_host_part(std::string_view host)
{
    std::string part;
    for (char c : host) {
        if (c == '/') {
            part += "\\057";
        } else if (c == ':') {
            part += "\\072";
        } else {
            part += c;
        }
    }
    return part;
}

// For 1700000000 s, 123456 µs, pid 42, counter 7 and host "box" the name is
// "1700000000.P42Q7M123456.box". maildir_temporary_owner() parses this same layout, so the two
// must change together.
std::string maildir_unique_name(long seconds, long microseconds, pid_t pid, unsigned long counter,
                                std::string_view host_part)
{
    return std::to_string(seconds) + ".P" + std::to_string(pid) + "Q" + std::to_string(counter) +
           "M" + std::to_string(microseconds) + "." + std::string(host_part);
}

// Returns the pid inside a temporary name that maildir_unique_name() could have made on this host,
// or 0 for any other name. A name from another host gives 0 because its pid says nothing about the
// processes here.
pid_t maildir_temporary_owner(std::string_view name, std::string_view host_part)
{
    long seconds = 0, pid = 0, counter = 0, microseconds = 0;
    if (!take_number(name, LONG_MAX, seconds) || !take_char(name, '.') || !take_char(name, 'P') ||
        !take_number(name, INT_MAX, pid) || !take_char(name, 'Q') ||
        !take_number(name, LONG_MAX, counter) || !take_char(name, 'M') ||
        !take_number(name, 999'999, microseconds) || !take_char(name, '.'))
        return 0;
    // With the sizes equal, the two matches cover the rest of the name completely: nothing can
    // stand between host and mark, nor can they overlap.
    if (name.size() != host_part.size() + kTemporaryMark.size() || !name.starts_with(host_part) ||
        !name.ends_with(kTemporaryMark))
        return 0;
    return static_cast<pid_t>(pid);
}

void MaildirStore::LfSink::write(const char* data, std::size_t size)
{
    // Converted in slices through a small buffer: at most one byte more
    // comes out than goes in.
    constexpr std::size_t kSlice = 4096;
    char out[kSlice + 1];
    while (size > 0) {
        std::size_t n = size < kSlice ? size : kSlice;
        // convert() fills out before write() is entered, as its result is an argument. A CR at the
        // end of a slice stays held in converter_ for the next slice or the next write().
        file_.write(out, converter_.convert(data, n, out));
        data += n;
        size -= n;
    }
}

void MaildirStore::LfSink::finish()
{
    char out[1];
    file_.write(out, converter_.finish(out));
}

MaildirStore::MaildirStore(SyncCall sync, MaildirSyncing syncing)
    : sync_(sync != nullptr ? sync : ::fsync), syncing_(syncing)
{
}

MaildirStore::~MaildirStore()
{
    abandon_message();
    // Never made durable: not stored, and fetched again by the next run.
    remove_written();
}

bool MaildirStore::set_failure(const char* what, const std::string& where, int error)
{
    failure_ = std::string(what) + " " + where + ": " + error_text(error);
    return false;
}

bool MaildirStore::make_folder(int parent, const char* name, const std::string& shown, bool& made)
{
    if (::mkdirat(parent, name, 0700) == 0) {
        // Set but never cleared here, so one flag can gather the result of several calls.
        made = true;
    } else if (errno != EEXIST) {
        return set_failure("cannot make maildir folder", shown, errno);
    }
    return true;
}

bool MaildirStore::make_folders()
{
    bool made_folder = false, made_subfolder = false;
    if (!make_folder(AT_FDCWD, folder_.c_str(), folder_, made_folder)) return false;
    platform::FileDescriptor folder = platform::open_directory(folder_.c_str());
    if (!folder.is_open()) return set_failure("cannot open maildir folder", folder_, errno);
    // folder_ + name gives a proper path only because open() insists on the closing slash.
    for (const char* name : {"tmp", "new", "cur"}) {
        if (!make_folder(folder.get(), name, folder_ + name, made_subfolder)) return false;
    }
    // Folders made now must still be there after a crash, before any
    // message counts as durable in them.
    if (made_subfolder && sync_(folder.get()) < 0)
        return set_failure("cannot sync maildir folder", folder_, errno);
    // A new maildir's own name is an entry in its parent, so that folder has to be synced as well.
    if (made_folder) {
        const std::string parent_path = parent_folder(folder_);
        platform::FileDescriptor parent = platform::open_directory(parent_path.c_str());
        if (!parent.is_open() || sync_(parent.get()) < 0)
            return set_failure("cannot sync maildir folder", parent_path, errno);
    }
    return true;
}

bool MaildirStore::open(const char* folder)
{
    folder_ = folder;
    if (folder_.empty() || folder_.back() != '/') {
        failure_ = "maildir folder " + folder_ + " does not end in /";
        return false;
    }
    host_part_ = this_host_part();
    if (!make_folders()) return false;
    tmp_ = platform::open_directory((folder_ + "tmp").c_str());
    if (!tmp_.is_open()) return set_failure("cannot open maildir folder", folder_ + "tmp", errno);
    new_ = platform::open_directory((folder_ + "new").c_str());
    if (!new_.is_open()) return set_failure("cannot open maildir folder", folder_ + "new", errno);
    // cur/ is opened only to prove that it is a usable folder; the descriptor closes when open()
    // returns.
    platform::FileDescriptor cur = platform::open_directory((folder_ + "cur").c_str());
    if (!cur.is_open()) return set_failure("cannot open maildir folder", folder_ + "cur", errno);
    remove_stale_temporary_files();
    return true;
}

void MaildirStore::remove_stale_temporary_files()
{
    // Another program's files, and those of a run still alive, stay.
    DIR* entries = ::fdopendir(::dup(tmp_.get()));
    if (entries == nullptr) return;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name(entry->d_name);
        // A journal's name is a temporary file's with "-uids" after it.
        const bool journal = name.ends_with(kJournalMark);
        const std::string_view file = journal ? name.substr(0, name.size() - 5) : name;
        const pid_t owner = maildir_temporary_owner(file, host_part_);
        if (owner <= 0 || owner == self) continue;
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
        // A journal stays until what it notes is in the record.
        if (journal) read_journal(entry->d_name);
        else ::unlinkat(tmp_.get(), entry->d_name, 0);
    }
    ::closedir(entries);
}

bool MaildirStore::begin_message()
{
    abandon_message();
    if (!tmp_.is_open()) return set_failure("cannot write maildir folder", folder_, EBADF);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Dividing by 1000 gives 0 to 999,999 microseconds, the range that maildir_temporary_owner()
    // accepts. fetch_add returns the old count, so the first message is number 1.
    unique_name_ = maildir_unique_name(now.tv_sec, now.tv_nsec / 1000, ::getpid(),
                                       message_counter.fetch_add(1) + 1, host_part_);
    const std::string name = unique_name_ + std::string(kTemporaryMark);
    if (!file_.open((folder_ + "tmp/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL))
        return set_failure("cannot write maildir message", folder_ + "tmp/" + name, file_.error());
    // Set only once the file exists: after a failed open there is nothing for the cleanup to
    // unlink, and end_message() refuses.
    temporary_name_ = name;
    return true;
}

void MaildirStore::remove_temporary_file()
{
    if (temporary_name_.empty()) return;
    file_.close();
    ::unlinkat(tmp_.get(), temporary_name_.c_str(), 0);
    temporary_name_.clear();
}

bool MaildirStore::end_message()
{
    if (temporary_name_.empty()) return set_failure("cannot write maildir folder", folder_, EINVAL);
    sink_.finish();
    const std::string where = folder_ + "tmp/" + temporary_name_;
    if (!file_.write_out()) {
        set_failure("cannot write maildir message", where, file_.error());
        remove_temporary_file();
        return false;
    }
    // The disk starts writing at once; the sync in sync_written() then
    // mostly waits for what is under way.
    ::sync_file_range(file_.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    const std::string name = unique_name_ + ",S=" + std::to_string(file_.taken());
    if (!file_.close()) {
        set_failure("cannot write maildir message", where, file_.error());
        remove_temporary_file();
        return false;
    }
    written_.push_back({temporary_name_, name});
    temporary_name_.clear();
    if (syncing_ == MaildirSyncing::each_message) return settle_written({});
    return true;
}

bool MaildirStore::sync_written()
{
    // A file system commits the syncs that wait at one time together: the
    // files of a batch are synced from a few workers at once. One after
    // another, each sync waits for a commit of its own (about 0.1 ms a
    // message here, against 0.09 from four workers).
    constexpr std::size_t kWorkers = 4;
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::size_t failed_at = written_.size();
    int failed_with = 0;
    auto sync_some = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < written_.size();) {
            platform::FileDescriptor fd(::openat(tmp_.get(), written_[i].temporary_name.c_str(), O_RDONLY | O_CLOEXEC));
            if (fd.is_open() && sync_(fd.get()) == 0) continue;
            const int error = errno;
            const std::lock_guard<std::mutex> hold(failure_lock);
            if (i < failed_at) {
                failed_at = i;
                failed_with = error;
            }
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (std::size_t w = 1; w < std::min(kWorkers, written_.size() / 8); ++w) helpers.emplace_back(sync_some);
    } catch (const std::system_error&) {
        // No thread to be had: the ones there are do it all.
    }
    sync_some();
    for (std::thread& helper : helpers) helper.join();
    if (failed_at == written_.size()) return true;
    return set_failure("cannot write maildir message", folder_ + "tmp/" + written_[failed_at].temporary_name,
                       failed_with);
}

bool MaildirStore::settle_written(const std::vector<std::string_view>& uids)
{
    if (written_.empty()) return true;
    // The bytes reach the disk before the name appears in new/: after a
    // crash new/ holds whole messages only.
    bool settled = sync_written() && note_names(uids);
    for (const Written& file : written_) {
        if (settled) settled = move_into_new(file);
        if (!settled) ::unlinkat(tmp_.get(), file.temporary_name.c_str(), 0);
    }
    written_.clear();
    return settled;
}

bool MaildirStore::note_names(const std::vector<std::string_view>& uids)
{
    if (uids.size() != written_.size()) return true;
    // Needs no sync: after a crash of the system the renames it speaks of
    // may be lost as well, and a message not in new/ is fetched again.
    std::string lines;
    for (std::size_t i = 0; i < uids.size(); ++i) {
        lines.append(uids[i]);
        lines += ' ';
        lines += written_[i].name;
        lines += '\n';
    }
    if (journal_name_.empty()) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        journal_name_ = maildir_unique_name(now.tv_sec, now.tv_nsec / 1000, ::getpid(),
                                            message_counter.fetch_add(1) + 1, host_part_) +
                        std::string(kJournalMark);
    }
    platform::FileDescriptor journal(
        ::openat(tmp_.get(), journal_name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!journal.is_open() || !journal.write_all(lines.data(), lines.size()))
        return set_failure("cannot write maildir journal", folder_ + "tmp/" + journal_name_, errno);
    return true;
}

void MaildirStore::batch_recorded()
{
    if (!journal_name_.empty()) ::unlinkat(tmp_.get(), journal_name_.c_str(), 0);
}

void MaildirStore::read_journal(const char* name)
{
    platform::FileDescriptor journal(::openat(tmp_.get(), name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!journal.is_open()) return;
    std::string text;
    char chunk[kIoPiece];
    for (long n; (n = journal.read_some(chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    std::string_view rest(text);
    for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1)) {
        const std::string_view line = rest.substr(0, lf);
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        const std::string file(line.substr(blank + 1));
        if (file.empty() || file.find('/') != std::string::npos) continue;
        if (::faccessat(new_.get(), file.c_str(), F_OK, 0) != 0) continue;
        left_uids_.emplace_back(line.substr(0, blank));
        // Its rename may not have reached the disk when that run ended.
        unsynced_ = true;
    }
    left_journals_.emplace_back(name);
}

void MaildirStore::ended_runs_recorded()
{
    for (const std::string& name : left_journals_) ::unlinkat(tmp_.get(), name.c_str(), 0);
    left_journals_.clear();
    left_uids_.clear();
}

bool MaildirStore::move_into_new(const Written& file)
{
    int moved = ::renameat2(tmp_.get(), file.temporary_name.c_str(), new_.get(), file.name.c_str(),
                            RENAME_NOREPLACE);
    // Some file systems cannot refuse to replace; the name is unique anyway.
    if (moved < 0 && errno == EINVAL)
        moved = ::renameat(tmp_.get(), file.temporary_name.c_str(), new_.get(), file.name.c_str());
    if (moved < 0) return set_failure("cannot move maildir message into", folder_ + "new/" + file.name, errno);
    unsynced_ = true;
    return true;
}

void MaildirStore::remove_written()
{
    for (const Written& file : written_) ::unlinkat(tmp_.get(), file.temporary_name.c_str(), 0);
    written_.clear();
}

void MaildirStore::abandon_message()
{
    if (temporary_name_.empty()) return;
    // Run for its side effect: it clears a held CR that would otherwise come out at the front of
    // the next message. The byte it may write is dropped with the buffer or goes with the file.
    sink_.finish();
    file_.discard_buffer();
    remove_temporary_file();
}

bool MaildirStore::make_batch_durable(const std::vector<std::string_view>& uids)
{
    if (!settle_written(uids)) return false;
    if (!unsynced_) return true;
    // The messages' bytes were synced one by one; one sync of new/ makes
    // all their names in it durable at once.
    if (sync_(new_.get()) < 0)
        return set_failure("cannot sync maildir folder", folder_ + "new", errno);
    unsynced_ = false;
    return true;
}

}  // namespace velkox
