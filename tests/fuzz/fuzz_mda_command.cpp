// The MDA target's byte logic on any bytes: a command that splits gives
// words that, quoted and joined again, split into the same words; the
// sender fills one word per word, never more; and the sender found in any
// header holds no control character and does not begin with "-".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mailfiles/mda_command.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using velkox::fuzzing::check;

void check_split(std::string_view command)
{
    std::vector<std::string> words;
    if (velkox::split_command_words(command, words) != nullptr) return;
    check(!words.empty());
    std::string joined;
    for (const std::string& word : words) {
        check(word.find('"') == std::string::npos);
        joined += " \"" + word + "\"";
    }
    std::vector<std::string> again;
    check(velkox::split_command_words(joined, again) == nullptr);
    check(again == words);
}

void check_sender(std::string_view header, const std::vector<std::string>& words)
{
    const std::string sender = velkox::message_sender(header);
    check(sender.size() <= header.size());
    check(sender.empty() || sender.front() != '-');
    for (char c : sender) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    const std::vector<std::string> filled = velkox::put_sender_into(words, sender);
    check(filled.size() == words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "%F") check(filled[i] == sender);
        if (words[i].find('%') == std::string::npos) check(filled[i] == words[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The first line is a command, the rest a header.
    const std::size_t lf = bytes.find('\n');
    const std::string_view command = bytes.substr(0, lf);
    const std::string_view header = lf == std::string_view::npos ? std::string_view() : bytes.substr(lf + 1);
    check_split(command);
    std::vector<std::string> words;
    if (velkox::split_command_words(command, words) != nullptr) words = {"mda", "-f", "%F"};
    check_sender(header, words);
    return 0;
}
