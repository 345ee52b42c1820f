// What a server offers, read from its 250 reply to EHLO: the first line
// names the server, each further line is one keyword and its parameters.
// Keywords are compared without regard to case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/reply.h"

namespace velkox::smtp {

struct Capabilities {
    bool pipelining = false;
    bool chunking = false;  // BDAT
    bool eightbitmime = false;
    bool smtputf8 = false;
    bool starttls = false;
    bool enhanced_status_codes = false;
    bool size = false;             // SIZE was announced
    std::uint64_t size_limit = 0;  // its limit in octets; 0: none announced
    // AUTH mechanisms in upper case, in the server's order, each once; the
    // "AUTH=" lines of older servers are merged in.
    std::vector<std::string> auth_mechanisms;

    bool offers_auth(std::string_view mechanism) const;
    // A message of this many octets is over the announced limit.
    bool too_big(std::uint64_t octets) const { return size_limit != 0 && octets > size_limit; }
};

// Reads the lines of a complete EHLO reply; a reply that is not 250 offers
// nothing.
Capabilities parse_capabilities(const Reply& ehlo_reply);

}  // namespace velkox::smtp
