// The SMTP commands of a submission, composed as text without their CR LF
// (the line engine adds it), and the checks an address passes before it is
// put into one. Knows nothing of sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "smtp/capabilities.h"
#include "connection/outcome.h"
#include "mailfiles/mail_encoder.h"

namespace velkox::smtp {

enum class AddressRole { sender, recipient };

// Why address cannot go between "<" and ">": it holds CR, LF, NUL or
// another control character, "<" or ">", a blank outside a quoted part, or
// an unclosed quote; a recipient must not be empty. No fault when it can.
// The empty sender is the null reverse-path ("MAIL FROM:<>").
Fault address_problem(std::string_view address, AddressRole role);

// A byte above 127 occurs: the address needs SMTPUTF8.
bool needs_smtputf8(std::string_view address);

struct MailParameters {
    std::uint64_t size = 0;  // SIZE=, left out when 0
    bool body_8bitmime = false;
    bool smtputf8 = false;
};

// What MAIL needs for this message and these addresses on this server, or
// in error why the server cannot take the message.
struct MailPlan {
    MailParameters parameters;
    Fault error;
};
MailPlan plan_mail(const Capabilities& caps, const MessageSurvey& survey, bool addresses_need_utf8);

// "EHLO domain".
std::string ehlo_command(std::string_view domain);
// "MAIL FROM:<address>" with " SIZE=n", " BODY=8BITMIME", " SMTPUTF8" as asked.
std::string mail_from_command(std::string_view address, const MailParameters& parameters);
// "RCPT TO:<address>".
std::string rcpt_to_command(std::string_view address);
// "BDAT n", or "BDAT n LAST" for the last chunk.
std::string bdat_command(std::uint64_t octets, bool last);
// "AUTH mechanism response", the response sent with the command (base64 of
// it; "=" when it is empty, so the server does not ask for it).
std::string auth_command(std::string_view mechanism, std::string_view response);

}  // namespace velkox::smtp
