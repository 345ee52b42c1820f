/*
 * Checks addresses, decides which MAIL parameters a message needs, and composes the SMTP command
 * lines. address_problem has to pass before an address reaches mail_from_command or
 * rcpt_to_command, since both insert it unchanged. needs_smtputf8 supplies the flag plan_mail
 * takes, and the parameters of a plan without an error go on to mail_from_command.
 */
#include "smtp/commands.h"

#include <algorithm>

#include "connection/auth_responses.h"

namespace velkox::smtp {
namespace {

std::string_view role_name(AddressRole role)
{
    return role == AddressRole::sender ? "sender address" : "recipient address";
}

// What is wrong with the byte c of an address, or nothing.
std::string_view byte_problem(char c, bool quoted)
{
    if (c == '\r' || c == '\n') return "holds a line break";
    if (c == '\0') return "holds a NUL";
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
    // character in the comparison with 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return "holds a control character";
    if (c == '<' || c == '>') return "holds \"<\" or \">\"";
    if ((c == ' ' || c == '\t') && !quoted) return "holds a blank outside quotes";
    return {};
}

}  // namespace

namespace {

Fault unfit(AddressRole role, std::string_view problem)
{
    return {Failure::address_unfit, {.subject = std::string(role_name(role)), .reason = std::string(problem)}};
}

}  // namespace

Fault address_problem(std::string_view address, AddressRole role)
{
    // An empty sender skips the loop below and comes out without a fault, as the null
    // reverse-path.
    if (address.empty() && role == AddressRole::recipient) return unfit(role, "is empty");
    bool quoted = false;
    for (std::size_t i = 0; i < address.size(); ++i) {
        const char c = address[i];
        const std::string_view problem = byte_problem(c, quoted);
        if (!problem.empty()) return unfit(role, problem);
        if (c == '"') quoted = !quoted;
        // Inside quotes a backslash lets the next character stand for itself.
        else if (c == '\\' && quoted && i + 1 < address.size()) {
            // The escaped character is still checked, as quoted text: a blank may follow the
            // backslash, a line break or "<" may not. Skipping it afterwards keeps an escaped
            // quote from toggling quoted, so in "a\"b"@x the quote after b is the one that closes.
            const std::string_view escaped = byte_problem(address[i + 1], true);
            if (!escaped.empty()) return unfit(role, escaped);
            ++i;
        }
    }
    if (quoted) return unfit(role, "holds an unclosed quote");
    return {};
}

bool needs_smtputf8(std::string_view address)
{
    return std::any_of(address.begin(), address.end(),
                       [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
}

MailPlan plan_mail(const Capabilities& caps, const MessageSurvey& survey, bool addresses_need_utf8)
{
    MailPlan plan;
    // The checks run in a fixed order and the first that fails is the one reported, with the
    // parameters left at their defaults. A long line comes first because no server capability
    // changes that result.
    if (survey.first_long_line() != 0) {
        plan.error = {Failure::mail_line_too_long,
                      {.limit_ms = static_cast<int>(kMaxLineOctets),
                       .number = survey.first_long_line(), .size = survey.first_long_line_octets()}};
        return plan;
    }
    const std::uint64_t size = survey.wire_size();
    if (caps.too_big(size)) {
        plan.error = {Failure::mail_too_big, {.number = caps.size_limit, .size = size}};
        return plan;
    }
    if (addresses_need_utf8 && !caps.smtputf8) {
        plan.error = {Failure::address_needs_smtputf8};
        return plan;
    }
    if (survey.has_8bit() && !caps.eightbitmime) {
        plan.error = {Failure::mail_needs_8bitmime};
        return plan;
    }
    // Size 0 makes mail_from_command leave out SIZE=, as it must for a server that did not
    // announce the extension. The other two parameters need no such test, as the checks above
    // returned if the server lacked what they ask for.
    plan.parameters.size = caps.size ? size : 0;
    plan.parameters.body_8bitmime = survey.has_8bit();
    plan.parameters.smtputf8 = addresses_need_utf8;
    return plan;
}

std::string ehlo_command(std::string_view domain)
{
    return "EHLO " + std::string(domain);
}

std::string mail_from_command(std::string_view address, const MailParameters& parameters)
{
    std::string command = "MAIL FROM:<" + std::string(address) + ">";
    if (parameters.size != 0) command += " SIZE=" + std::to_string(parameters.size);
    if (parameters.body_8bitmime) command += " BODY=8BITMIME";
    if (parameters.smtputf8) command += " SMTPUTF8";
    return command;
}

std::string rcpt_to_command(std::string_view address)
{
    return "RCPT TO:<" + std::string(address) + ">";
}

std::string bdat_command(std::uint64_t octets, bool last)
{
    return "BDAT " + std::to_string(octets) + (last ? " LAST" : "");
}

std::string auth_command(std::string_view mechanism, std::string_view response)
{
    // An empty response becomes a bare "=", not base64 of nothing, which would leave the command
    // ending in a blank.
    const std::string encoded = response.empty() ? "=" : base64_encode(response);
    return "AUTH " + std::string(mechanism) + " " + encoded;
}

}  // namespace velkox::smtp
