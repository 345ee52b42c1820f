// The byte logic of delivery to an MDA: the command of a "|command"
// target split into words as a shell would not (blanks separate, double
// quotes group, nothing else is special), the sender put into them, and
// the sender found in a message's header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkox {

// Splits command into words: spaces and tabs separate them; a double
// quote opens a part, blanks included, that the next one closes, and both
// quotes are dropped ("" is an empty word, a"b c"d the word ab cd). Null,
// or why the command cannot be split.
const char* split_command_words(std::string_view command, std::vector<std::string>& words);

// The words with %F replaced by sender and %% by %, inside any word; the
// sender never adds a word nor splits one, whatever it holds. Any other %
// stays as it is.
std::vector<std::string> put_sender_into(const std::vector<std::string>& words, std::string_view sender);

// The sender of a message, from its header (the lines up to the empty
// one, with CR LF or LF ends; folded lines joined): the address of the
// first Return-Path field, or, without one, of the first From field.
// Empty when there is none, and for an address no MDA should be handed:
// one that holds a control character, or begins with "-" (it would be
// read as an option).
std::string message_sender(std::string_view header);

}  // namespace velkox
