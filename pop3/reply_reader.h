// Reading one-line replies, and the commands that are answered by one.
#pragma once

#include <string_view>

#include "connection/receive_loop.h"

namespace velkox {

// How a reply line is judged.
enum class ReplyRule {
    refusal_begins_with_minus,  // a script's command: "-" refuses, anything else accepts
    acceptance_begins_with_plus,  // a login step: only "+" accepts
};

// Reads one reply line: the outcome becomes the line without its line end,
// accepted or refused by the rule. The kind of read (reply_line or
// mail_verdict) sets its limit. Bytes after the reply stay read ahead.
bool read_reply_line(Connection& conn, ReadKind kind = ReadKind::reply_line,
                     ReplyRule rule = ReplyRule::refusal_begins_with_minus);

// Whether a reply line accepts under a rule: the one place that looks at
// a reply's first character.
bool reply_accepts(std::string_view line, ReplyRule rule);

// Sends command CR LF and reads the reply; false also when the reply refuses.
bool send_command(Connection& conn, std::string_view command,
                  ReplyRule rule = ReplyRule::refusal_begins_with_minus);

// Sends command SP argument CR LF and reads the reply.
bool send_command_arg(Connection& conn, std::string_view command, std::string_view argument,
                      ReplyRule rule = ReplyRule::refusal_begins_with_minus);

}  // namespace velkox
