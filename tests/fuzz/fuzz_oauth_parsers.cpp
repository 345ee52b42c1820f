// Feeds the readers of what an authorization server, a browser or a token
// file may hold: the token file, the token and device answers, a form or
// query, a redirect's request head. Whatever the bytes: no fault; a token
// file read back from what its record formats to is that record; a grant
// holds its token; a value taken from a form and encoded again reads back
// the same.
//
// Input: the bytes, given to every reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oauth/encoding.h"
#include "oauth/loopback.h"
#include "oauth/replies.h"
#include "oauth/token_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace velkox::oauth;
using velkox::fuzzing::check;

void token_file(std::string_view text)
{
    std::optional<TokenRecord> record = parse_token_record(text);
    if (!record) return;
    const std::string formatted = format_token_record(*record);
    std::optional<TokenRecord> again = parse_token_record(formatted);
    check(again.has_value());
    check(format_token_record(*again) == formatted);
}

void answers(std::string_view body)
{
    TokenReply token = read_token_reply(body);
    if (token.shape == ReplyShape::grant) check(!token.grant.access_token.empty());
    if (token.shape == ReplyShape::error) check(!token.error.code.empty());
    DeviceReply device = read_device_reply(body);
    if (device.shape == ReplyShape::grant) {
        check(!device.grant.device_code.empty() && !device.grant.user_code.empty());
        check(device.grant.interval >= 1 && device.grant.expires_in > 0);
    }
    (void)meaning_of(token.error.code);
}

void forms(std::string_view query)
{
    for (const char* name : {"code", "state", "error", ""}) {
        std::optional<std::string> value = form_value(query, name);
        if (!value) continue;
        const std::string encoded = form_encode({{name, *value}});
        check(form_value(encoded, name) == value);
    }
    std::optional<std::string> redirect = redirect_query(query);
    if (redirect) check(redirect->find(' ') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    token_file(bytes);
    answers(bytes);
    forms(bytes);
    return 0;
}
