#include "mailfiles/uid_record.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mailfiles/retrieval_list.h"
#include "mailfiles/store_file.h"
#include "platform/sizes.h"

namespace velkox {

UidRecord::UidRecord(SyncCall sync) : sync_(sync != nullptr ? sync : ::fsync) {}

bool UidRecord::set_failure(const char* what, int error)
{
    failure_ = std::string(what) + " " + path_ + ": " + error_text(error);
    return false;
}

void UidRecord::take_line(std::string_view line)
{
    // A record edited elsewhere may have CR LF line ends.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (is_valid_uid(line)) uids_.emplace(line);
}

bool UidRecord::read_lines(bool& ends_in_lf)
{
    constexpr std::size_t kChunk = kIoPiece;
    auto chunk = std::make_unique<char[]>(kChunk);
    std::string partial;  // the line that runs on into the next chunk
    ends_in_lf = true;
    for (;;) {
        const long n = fd_.read_some(chunk.get(), kChunk);
        if (n < 0) return set_failure("cannot read UID record", errno);
        if (n == 0) break;
        std::string_view bytes(chunk.get(), static_cast<std::size_t>(n));
        ends_in_lf = bytes.back() == '\n';
        for (std::size_t lf; (lf = bytes.find('\n')) != std::string_view::npos;) {
            // A line longer than any UID is of no use; keep only enough of
            // it to know that.
            if (partial.size() <= kMaxUidLength + 1) {
                partial.append(bytes.substr(0, std::min(lf, kMaxUidLength + 2)));
                take_line(partial);
            }
            partial.clear();
            bytes.remove_prefix(lf + 1);
        }
        if (partial.size() <= kMaxUidLength + 1)
            partial.append(bytes.substr(0, std::min(bytes.size(), kMaxUidLength + 2)));
    }
    if (!partial.empty()) take_line(partial);
    return true;
}

bool UidRecord::lock(const WaitForLock& wait)
{
    // A POSIX record lock over the whole file: held by this process, so
    // that another process's run waits; released when the record closes,
    // or when the process ends however it ends.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(fd_.get(), F_SETLK, &whole) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EACCES && errno != EAGAIN) return set_failure("cannot lock UID record", errno);
        if (!wait || !wait()) {
            failure_ = "UID record " + path_ + " is in use by another run";
            fd_.reset();
            return false;
        }
    }
}

bool UidRecord::open(const char* path, const WaitForLock& wait)
{
    path_ = path;
    uids_.clear();
    needs_lf_ = false;
    errno = 0;
    fd_ = platform::open_file(path, O_RDWR | O_CREAT | O_APPEND, platform::FileKind::regular);
    if (!fd_.is_open()) {
        int error = errno;
        struct stat info {};
        if (::stat(path, &info) == 0 && !S_ISREG(info.st_mode)) error = kNotRegularFile;
        return set_failure("cannot open UID record", error != 0 ? error : EIO);
    }
    // Locked before it is read: a run that waited reads what the other added.
    if (!lock(wait)) return false;
    bool ends_in_lf = true;
    if (!read_lines(ends_in_lf)) return false;
    needs_lf_ = !ends_in_lf;
    return true;
}

bool UidRecord::contains(std::string_view uid) const
{
    return uids_.contains(std::string(uid));
}

bool UidRecord::add(std::string_view uid)
{
    return add(std::vector<std::string_view>{uid});
}

bool UidRecord::add(const std::vector<std::string_view>& uids)
{
    for (std::string_view uid : uids) {
        if (!is_valid_uid(uid)) {
            failure_ = "not a UID: 1 to 70 characters from 0x21 to 0x7E";
            return false;
        }
    }
    if (!fd_.is_open()) return set_failure("cannot write UID record", EBADF);
    if (uids.empty()) return true;
    std::string lines;
    for (std::string_view uid : uids) {
        lines.append(uid);
        lines += '\n';
    }
    if (!append(lines)) return false;
    for (std::string_view uid : uids) {
        uids_.emplace(uid);
    }
    return true;
}

bool UidRecord::append(const std::string& text)
{
    if (text.empty()) return true;
    const std::string lines = needs_lf_ ? "\n" + text : text;
    // One write() hands the kernel every line or, when it fails, maybe a
    // part: a part is cut off again, and the UIDs count as missing.
    ssize_t n;
    do {
        n = ::write(fd_.get(), lines.data(), lines.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return set_failure("cannot write UID record", errno);
    if (static_cast<std::size_t>(n) != lines.size()) {
        // Part of a line: cut it off again, or write no more, so that the
        // next line cannot run on from it into a UID nobody stored.
        struct stat info {};
        if (::fstat(fd_.get(), &info) < 0 || ::ftruncate(fd_.get(), info.st_size - n) < 0)
            fd_.reset();
        return set_failure("cannot write UID record", ENOSPC);
    }
    needs_lf_ = false;
    return true;
}

bool UidRecord::make_durable()
{
    if (!fd_.is_open()) return set_failure("cannot sync UID record", EBADF);
    if (sync_(fd_.get()) < 0) return set_failure("cannot sync UID record", errno);
    return true;
}

}  // namespace velkox
