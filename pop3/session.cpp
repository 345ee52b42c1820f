/*
 * Asks a POP3 server for its capabilities and keeps the answer in a Pop3Session that later calls
 * consult first. ask_capabilities sends CAPA and hands the reply lines to parse_capa, which fills
 * a fresh Pop3Capabilities; offers_sasl then searches its upper-case mechanism names. A refusal
 * settles the question too, as an empty set.
 */
#include "pop3/session.h"

#include <algorithm>
#include <cctype>

#include "platform/ascii.h"

namespace velkox {

bool Pop3Capabilities::offers_sasl(std::string_view mechanism) const
{
    return std::find(sasl.begin(), sasl.end(), ascii_upper(mechanism)) != sasl.end();
}

Pop3Capabilities parse_capa(const ReplyLines& lines)
{
    Pop3Capabilities offered;
    for (std::string_view line : lines.complete_lines()) {
        std::string keyword = ascii_upper(line.substr(0, line.find(' ')));
        if (keyword == "PIPELINING") offered.pipelining = true;
        if (keyword == "USER") offered.user = true;
        if (keyword != "SASL") continue;
        // Starts at the blank after the keyword, or is empty for a bare "SASL". "SASL PLAIN login"
        // leaves " PLAIN login", which the loop turns into PLAIN and LOGIN.
        std::string_view rest = line.substr(std::min(line.size(), keyword.size()));
        while (!rest.empty()) {
            std::size_t start = rest.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            std::size_t end = std::min(rest.find(' '), rest.size());
            offered.sasl.push_back(ascii_upper(rest.substr(0, end)));
            rest.remove_prefix(end);
        }
    }
    return offered;
}

bool ask_capabilities(Connection& conn, Pop3Session& session, bool logged_in)
{
    // A server that refused CAPA once has none; one that listed PIPELINING
    // keeps it after the login.
    const bool known = session.capa_asked && (!logged_in || session.asked_logged_in || !session.listed ||
                                              session.offered.pipelining);
    if (known) return true;
    session.capa_asked = true;
    session.asked_logged_in = logged_in;
    ReplyLines lines;
    if (read_reply_lines(conn, "CAPA", lines)) {
        session.listed = true;
        session.offered = parse_capa(lines);
        return true;
    }
    session.listed = false;
    // Drops what an earlier CAPA listed, so a failed second question leaves no stale capabilities
    // behind.
    session.offered = Pop3Capabilities{};
    // A server without CAPA answers -ERR: it lists nothing.
    if (conn.outcome.verdict != Verdict::refused) return false;
    conn.clear_message();
    return true;
}

}  // namespace velkox
