/*
 * Turns a TokenRecord into JSON text and back, and moves that text to and from the disk.
 * read_token_file checks the opened file's type, permissions, owner and size before
 * parse_token_record sees its text; write_token_file formats the record into a sibling file and
 * renames that over the target. Neither of them takes the lock, so a caller that reads, changes
 * and writes back acquires a TokenFileLock first and keeps the object alive until the write is
 * done. Failures come back as error numbers or a FileStatus.
 */
#include "oauth/token_file.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace velkox::oauth {

namespace {

using nlohmann::json;

// What marks the file as velkox's, and the version of its layout.
constexpr const char* kMark = "velkox_oauth";
// parse_token_record refuses every other number, so raising this makes the files already on disk
// read as malformed.
constexpr int kFormat = 1;
// A token file is a few KB; anything far larger is not one.
constexpr std::size_t kLargestFile = 1 << 20;

const char* flow_name(Flow flow)
{
    switch (flow) {
    case Flow::device:
        return "device";
    case Flow::browser:
        return "browser";
    case Flow::none:
        break;
    }
    return "";
}

// The inverse of flow_name. An unknown name gives nothing, which the parser treats as malformed;
// an empty one, which is also what a pending object without a flow field yields, gives Flow::none.
std::optional<Flow> flow_of(std::string_view name)
{
    if (name.empty()) return Flow::none;
    if (name == "device") return Flow::device;
    if (name == "browser") return Flow::browser;
    return std::nullopt;
}

// Empty strings, and zeros in the overload below, are left out of the JSON. take leaves a field at
// its default when the name is absent, so both survive the round trip.
void put(json& object, const char* name, const std::string& value)
{
    if (!value.empty()) object[name] = value;
}

void put(json& object, const char* name, std::int64_t value)
{
    if (value != 0) object[name] = value;
}

// A field of the right type, or its absence; false for a field of another type.
bool take(const json& object, const char* name, std::string& value)
{
    auto it = object.find(name);
    if (it == object.end()) return true;
    if (!it->is_string()) return false;
    value = it->get<std::string>();
    return true;
}

// Serves the long, int and 64-bit fields alike. A number written with a fraction, even 3.0, is not
// an integer to the JSON library and makes the whole file malformed.
template <typename Number>
bool take(const json& object, const char* name, Number& value)
{
    auto it = object.find(name);
    if (it == object.end()) return true;
    if (!it->is_number_integer()) return false;
    value = static_cast<Number>(it->get<std::int64_t>());
    return true;
}

// "tokens/a" gives "tokens", "/a" gives "/", and a bare "a" gives ".", so there is always a folder
// to sync.
std::string folder_of(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int write_whole(const std::string& path, std::string_view text)
{
    ::unlink(path.c_str());  // a leftover of a write that was cut short
    // O_EXCL makes the open fail, instead of writing into whatever took the name after the unlink.
    platform::FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!fd.is_open()) return errno;
    int error = 0;
    // The umask can only take bits from the mode given to open, so fchmod sets exactly 0600. The
    // sync comes before the caller's rename, so that the final name does not come to stand for
    // contents still unwritten. errno is saved here because the close may change it.
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0 || !fd.write_all(text.data(), text.size()) ||
        ::fsync(fd.get()) != 0)
        error = errno;
    // A failed close counts as a failed write, but an earlier error is the one reported.
    int closed = fd.close();
    if (error == 0) error = closed;
    if (error != 0) ::unlink(path.c_str());
    return error;
}

}  // namespace

std::string format_token_record(const TokenRecord& r)
{
    json object;
    object[kMark] = kFormat;
    put(object, "provider", r.provider);
    put(object, "token_endpoint", r.token_endpoint);
    put(object, "device_endpoint", r.device_endpoint);
    put(object, "authorize_endpoint", r.authorize_endpoint);
    put(object, "client_id", r.client_id);
    put(object, "client_secret", r.client_secret);
    put(object, "scope", r.scope);
    // Only an unfinished sign-in gets this object. With Flow::none, a device code or verifier
    // still in the record is not written, so finishing a sign-in needs no clearing of those fields
    // for the file's sake.
    if (r.pending != Flow::none) {
        json pending;
        pending["flow"] = flow_name(r.pending);
        put(pending, "device_code", r.device_code);
        put(pending, "interval", static_cast<std::int64_t>(r.interval_s));
        put(pending, "expires_at", r.pending_expires_at);
        put(pending, "redirect_uri", r.redirect_uri);
        put(pending, "port", static_cast<std::int64_t>(r.redirect_port));
        put(pending, "state", r.state);
        put(pending, "code_verifier", r.code_verifier);
        object["pending"] = pending;
    }
    put(object, "refresh_token", r.refresh_token);
    put(object, "access_token", r.access_token);
    put(object, "access_expires_at", r.access_expires_at);
    // dump throws when a string is not valid UTF-8. write_token_file formats before it touches the
    // disk, so the old file is then still whole.
    return object.dump(2) + "\n";
}

std::optional<TokenRecord> parse_token_record(std::string_view text)
{
    // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
    // fails the next check.
    json object = json::parse(text.begin(), text.end(), nullptr, false);
    if (!object.is_object()) return std::nullopt;
    auto mark = object.find(kMark);
    if (mark == object.end() || !mark->is_number_integer() || mark->get<int>() != kFormat) return std::nullopt;
    TokenRecord r;
    bool fine = take(object, "provider", r.provider) && take(object, "token_endpoint", r.token_endpoint) &&
                take(object, "device_endpoint", r.device_endpoint) &&
                take(object, "authorize_endpoint", r.authorize_endpoint) &&
                take(object, "client_id", r.client_id) && take(object, "client_secret", r.client_secret) &&
                take(object, "scope", r.scope) && take(object, "refresh_token", r.refresh_token) &&
                take(object, "access_token", r.access_token) &&
                take(object, "access_expires_at", r.access_expires_at);
    if (!fine || r.token_endpoint.empty() || r.client_id.empty()) return std::nullopt;
    auto pending = object.find("pending");
    if (pending == object.end()) return r;
    if (!pending->is_object()) return std::nullopt;
    std::string flow;
    if (!take(*pending, "flow", flow)) return std::nullopt;
    std::optional<Flow> kind = flow_of(flow);
    if (!kind) return std::nullopt;
    r.pending = *kind;
    fine = take(*pending, "device_code", r.device_code) && take(*pending, "interval", r.interval_s) &&
           take(*pending, "expires_at", r.pending_expires_at) &&
           take(*pending, "redirect_uri", r.redirect_uri) && take(*pending, "port", r.redirect_port) &&
           take(*pending, "state", r.state) && take(*pending, "code_verifier", r.code_verifier);
    if (!fine) return std::nullopt;
    // Each flow must have what its second half cannot do without; a port outside 1 to 65535 is
    // refused here, before anything uses it.
    if (r.pending == Flow::device && r.device_code.empty()) return std::nullopt;
    if (r.pending == Flow::browser && (r.state.empty() || r.code_verifier.empty() || r.redirect_port <= 0 ||
                                       r.redirect_port > 65535))
        return std::nullopt;
    return r;
}

// True means usable as it is. With an expiry of 1000, a now of 700 leaves 300 seconds and is
// fresh, while 701 leaves 299 and is not. An expiry of 0, the default, counts as long past.
bool access_token_fresh(const TokenRecord& record, std::int64_t now)
{
    return !record.access_token.empty() && record.access_expires_at - now >= kRenewBefore_s;
}

FileRead read_token_file(const std::string& path)
{
    FileRead read;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW refuses a
    // symbolic link as the last part of the path.
    platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.is_open()) {
        read.error = errno;
        read.status = errno == ENOENT ? FileStatus::missing : FileStatus::unreadable;
        return read;
    }
    // The checks ask the open descriptor, not the path, so they hold for the very file that is
    // read below. Returns that set no status leave it at unreadable, the default.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        read.error = errno;
        return read;
    }
    if (!S_ISREG(st.st_mode)) {
        read.error = EINVAL;
        return read;
    }
    // As ssh with a private key: a secret that others may see is no secret.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 || st.st_uid != ::geteuid()) {
        read.status = FileStatus::unsafe;
        return read;
    }
    if (static_cast<std::size_t>(st.st_size) > kLargestFile) {
        read.status = FileStatus::malformed;
        return read;
    }
    std::string text;
    char chunk[4096];
    for (long n; (n = fd.read_some(chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            read.error = errno;
            return read;
        }
        text.append(chunk, static_cast<std::size_t>(n));
        // The file may have grown since fstat, so the limit is kept while reading too.
        if (text.size() > kLargestFile) break;
    }
    std::optional<TokenRecord> record = parse_token_record(text);
    if (!record) {
        read.status = FileStatus::malformed;
        return read;
    }
    read.status = FileStatus::ok;
    read.record = std::move(*record);
    return read;
}

int write_token_file(const std::string& path, const TokenRecord& record)
{
    const std::string beside = path + ".new";
    if (int error = write_whole(beside, format_token_record(record)); error != 0) return error;
    if (::rename(beside.c_str(), path.c_str()) != 0) {
        // Saved before the unlink can overwrite errno.
        int error = errno;
        ::unlink(beside.c_str());
        return error;
    }
    // The rename lasts only once the folder's entry is on the disk too.
    platform::FileDescriptor folder = platform::open_directory(folder_of(path).c_str());
    // From here on the new contents are already in place, so an error number returned now does not
    // mean that the old file is still there.
    if (!folder.is_open()) return errno;
    return ::fsync(folder.get()) == 0 ? 0 : errno;
}

TokenFileLock::Status TokenFileLock::acquire(const std::string& path, platform::Clock& clock,
                                             platform::Deadline deadline)
{
    const std::string lock_path = path + ".lock";
    fd_ = platform::FileDescriptor(
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!fd_.is_open()) {
        error_ = errno;
        return failed;
    }
    // Without blocking in flock, so that the deadline and a signal end the wait.
    constexpr int kRetry_ms = 50;
    // The lock is tried once even when the deadline has already passed. A negative remaining time
    // means no deadline; with 20 ms left the sleep is 20 ms, not 50. The lock belongs to the
    // descriptor in fd_ and goes when that is closed; the .lock file itself stays.
    for (;;) {
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return held;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error_ = errno;
            fd_.reset();
            return failed;
        }
        int left = deadline.remaining_ms(clock);
        if (left == 0) return timed_out;
        if (!clock.sleep_ms(left < 0 ? kRetry_ms : std::min(left, kRetry_ms))) return interrupted;
    }
}

std::int64_t unix_now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace velkox::oauth
