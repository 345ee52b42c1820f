// The token file: what a sign-in must remember between VelkoOAuthStart and
// VelkoOAuthFinish, then the tokens. It holds secrets, so it is made 0600,
// replaced whole (written beside it, synced, renamed, its folder synced),
// and refused, as ssh refuses a key, when group or others may use it or
// another user owns it. Writers take an advisory lock on PATH.lock first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"
#include "platform/platform.h"

namespace velkox::oauth {

enum class Flow { none, device, browser };

struct TokenRecord {
    // the provider, as VelkoOAuthStart was given it
    std::string provider;  // "google", "microsoft:common", or the stem's name
    std::string token_endpoint;
    std::string device_endpoint;
    std::string authorize_endpoint;
    std::string client_id;
    std::string client_secret;
    std::string scope;
    // a sign-in begun and not finished
    Flow pending = Flow::none;
    std::string device_code;
    long interval_s = 0;
    std::int64_t pending_expires_at = 0;  // Unix seconds; 0: no end of its own
    std::string redirect_uri;
    int redirect_port = 0;
    std::string state;
    std::string code_verifier;
    // the tokens
    std::string refresh_token;
    std::string access_token;
    std::int64_t access_expires_at = 0;  // Unix seconds
};

// The file's text: one JSON object, described in docs/reference.md.
std::string format_token_record(const TokenRecord& record);
// Nothing when the text is not a token file of this format.
std::optional<TokenRecord> parse_token_record(std::string_view text);

// Whether the access token must be renewed before use: it has less than
// kRenewBefore_s left at now (Unix seconds).
constexpr std::int64_t kRenewBefore_s = 300;
bool access_token_fresh(const TokenRecord& record, std::int64_t now);

enum class FileStatus { ok, missing, unsafe, unreadable, malformed };

struct FileRead {
    FileStatus status = FileStatus::unreadable;
    int error = 0;  // the system's error number (missing, unreadable)
    TokenRecord record;
};

FileRead read_token_file(const std::string& path);

// Writes the record in place of the file; the system's error number, or 0.
int write_token_file(const std::string& path, const TokenRecord& record);

// An exclusive advisory lock on PATH.lock (made 0600 when missing), held
// while the object lives. The wait for it ends at the deadline or a signal.
class TokenFileLock {
public:
    enum Status { held, timed_out, interrupted, failed };
    Status acquire(const std::string& path, platform::Clock& clock, platform::Deadline deadline);
    int error() const { return error_; }

private:
    platform::FileDescriptor fd_;
    int error_ = 0;
};

// The Unix time now, in seconds.
std::int64_t unix_now();

}  // namespace velkox::oauth
