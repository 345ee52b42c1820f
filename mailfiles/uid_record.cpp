#include "mailfiles/uid_record.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mailfiles/retrieval_list.h"
#include "mailfiles/store_file.h"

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

bool UidRecord::read_lines(off_t& complete_end)
{
    constexpr std::size_t kChunk = 64 * 1024;
    auto chunk = std::make_unique<char[]>(kChunk);
    std::string partial;  // the line that runs on into the next chunk
    off_t offset = 0;
    complete_end = 0;
    for (;;) {
        const long n = fd_.read_some(chunk.get(), kChunk);
        if (n < 0) return set_failure("cannot read UID record", errno);
        if (n == 0) return true;
        std::string_view bytes(chunk.get(), static_cast<std::size_t>(n));
        for (std::size_t lf; (lf = bytes.find('\n')) != std::string_view::npos;) {
            // A line longer than any UID is of no use; keep only enough of
            // it to know that.
            if (partial.size() <= kMaxUidLength + 1) {
                partial.append(bytes.substr(0, std::min(lf, kMaxUidLength + 2)));
                take_line(partial);
            }
            partial.clear();
            bytes.remove_prefix(lf + 1);
            complete_end = offset + static_cast<off_t>(static_cast<std::size_t>(n) - bytes.size());
        }
        if (partial.size() <= kMaxUidLength + 1)
            partial.append(bytes.substr(0, std::min(bytes.size(), kMaxUidLength + 2)));
        offset += n;
    }
}

bool UidRecord::open(const char* path)
{
    path_ = path;
    uids_.clear();
    errno = 0;
    fd_ = platform::open_file(path, O_RDWR | O_CREAT | O_APPEND, platform::FileKind::regular);
    if (!fd_.is_open()) {
        int error = errno;
        struct stat info {};
        if (::stat(path, &info) == 0 && !S_ISREG(info.st_mode)) error = kNotRegularFile;
        return set_failure("cannot open UID record", error != 0 ? error : EIO);
    }
    off_t complete_end = 0;
    if (!read_lines(complete_end)) return false;
    struct stat info {};
    if (::fstat(fd_.get(), &info) < 0) return set_failure("cannot read UID record", errno);
    if (info.st_size > complete_end && ::ftruncate(fd_.get(), complete_end) < 0)
        return set_failure("cannot cut the unfinished last line of UID record", errno);
    return true;
}

bool UidRecord::contains(std::string_view uid) const
{
    return uids_.contains(std::string(uid));
}

bool UidRecord::add(std::string_view uid)
{
    if (!is_valid_uid(uid)) {
        failure_ = "not a UID: 1 to 70 characters from 0x21 to 0x7E";
        return false;
    }
    if (!fd_.is_open()) return set_failure("cannot write UID record", EBADF);
    char line[kMaxUidLength + 1];
    uid.copy(line, uid.size());
    line[uid.size()] = '\n';
    const std::size_t size = uid.size() + 1;
    // One write() hands the kernel the whole line or, when it fails, maybe
    // a part: a part is cut at the next open, and the UID counts as missing.
    ssize_t n;
    do {
        n = ::write(fd_.get(), line, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return set_failure("cannot write UID record", errno);
    if (static_cast<std::size_t>(n) != size) {
        // Part of a line: cut it off again, or write no more, so that the
        // next line cannot run on from it into a UID nobody stored.
        struct stat info {};
        if (::fstat(fd_.get(), &info) < 0 || ::ftruncate(fd_.get(), info.st_size - n) < 0)
            fd_.reset();
        return set_failure("cannot write UID record", ENOSPC);
    }
    uids_.emplace(uid);
    return true;
}

bool UidRecord::make_durable()
{
    if (!fd_.is_open()) return set_failure("cannot sync UID record", EBADF);
    if (sync_(fd_.get()) < 0) return set_failure("cannot sync UID record", errno);
    return true;
}

}  // namespace velkox
