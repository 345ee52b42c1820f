// The byte work of OAuth 2.0 apart from any I/O: form and query encoding
// (RFC 6749 appendix B), base64url, and PKCE's S256 challenge (RFC 7636).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkox::oauth {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: name=value&..., every byte but the
// unreserved ones percent-encoded (a space as %20).
std::string form_encode(const FormFields& fields);

// The value of name in a query or form ("a=1&b=2"), percent-decoded ("+"
// as a space); nothing when it is missing or badly encoded.
std::optional<std::string> form_value(std::string_view query, std::string_view name);

// base64url without padding (RFC 4648 section 5).
std::string base64url(std::string_view bytes);

// BASE64URL(SHA256(verifier)): the code_challenge of method S256.
std::string s256_challenge(std::string_view verifier);

// bytes random bytes from the system's generator, in base64url: a PKCE
// verifier (32 bytes: 43 characters) or a state value. Empty when the
// generator fails.
std::string random_token(std::size_t bytes);

}  // namespace velkox::oauth
