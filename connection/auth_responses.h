// The client's side of each login method, as bytes: the SASL responses of
// AUTH PLAIN (RFC 4616), XOAUTH2 and OAUTHBEARER (RFC 7628), the APOP digest
// (RFC 1939), and base64. Knows nothing of sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkox {

std::string base64_encode(std::string_view bytes);
// Nothing when text is not base64 as RFC 4648 has it: the alphabet, "="
// only as the last group's padding, no blanks, no bits set in the padding.
std::optional<std::string> base64_decode(std::string_view text);

// A user name as a SASL saslname (RFC 5801, for OAUTHBEARER's GS2 header
// and SCRAM): "=" and "," escaped as =3D and =2C.
std::string saslname(std::string_view user);

// "\0user\0password", authorisation identity empty.
std::string plain_response(std::string_view user, std::string_view password);
// "user=<user>^Aauth=Bearer <token>^A^A".
std::string xoauth2_response(std::string_view user, std::string_view token);
// "n,a=<user>,^Ahost=<host>^Aport=<port>^Aauth=Bearer <token>^A^A", with
// "," and "=" in the user name escaped as RFC 5801 says.
std::string oauthbearer_response(std::string_view user, std::string_view host, std::uint16_t port,
                                 std::string_view token);

// The greeting's timestamp, "<" to the first ">" after it, if it has one.
std::optional<std::string_view> apop_timestamp(std::string_view greeting);
// MD5 of timestamp and password, as 32 lower-case hex digits.
std::string apop_digest(std::string_view timestamp, std::string_view password);

}  // namespace velkox
