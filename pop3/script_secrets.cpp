#include "pop3/script_secrets.h"

#include "platform/ascii.h"

namespace velkox {

namespace {

bool is_word(std::string_view line, std::string_view word)
{
    if (!starts_with_ignoring_case(line, word)) return false;
    return line.size() == word.size() || line[word.size()] == ' ';
}

// Where the word after the first blank from `from` ends, with its blank.
std::size_t after_next_word(std::string_view line, std::size_t from)
{
    std::size_t blank = line.find(' ', from);
    return blank == std::string_view::npos ? std::string_view::npos : blank + 1;
}

}  // namespace

bool starts_auth_exchange(std::string_view line)
{
    return is_word(line, "AUTH");
}

std::size_t script_secret_shown(std::string_view line)
{
    // PASS <password>, APOP <name> <digest>, AUTH <mechanism> <response>
    if (is_word(line, "PASS") && line.size() > 5) return 5;
    if ((is_word(line, "APOP") || is_word(line, "AUTH")) && line.size() > 5) {
        std::size_t shown = after_next_word(line, 5);
        if (shown != std::string_view::npos && shown < line.size()) return shown;
    }
    return std::string_view::npos;
}

const ScriptSecrets kPop3ScriptSecrets{script_secret_shown, starts_auth_exchange};

}  // namespace velkox
