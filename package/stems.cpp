#include "package/stems.h"

#include <optional>
#include <string>

#include "pop3/reply_lines.h"

namespace velkox {

std::optional<std::size_t> stem_count(const std::optional<std::string>& text)
{
    constexpr std::size_t kLongestCount = 9;
    if (!text || text->empty() || text->size() > kLongestCount ||
        text->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<std::size_t>(std::stoul(*text));
}

bool run_command_into_stem(Connection& conn, platform::VariablePool& variables,
                           std::string_view command, std::string_view stem,
                           const std::function<void(const ReplyLines&)>& seen)
{
    bool dropped = variables.drop_stem(stem);
    ReplyLines lines;
    bool read = read_reply_lines(conn, command, lines);
    if (read && seen) seen(lines);
    if (dropped && variables.set_stem(stem, lines.complete_lines())) return read;
    conn.fail(Failure::stem_unsettable, {.subject = std::string(stem)});
    return false;
}

bool read_list_entries(Connection& conn, platform::VariablePool& variables, std::string_view stem,
                       std::size_t count, RetrievalEntries& entries)
{
    std::string name(stem);
    for (std::size_t i = 1; i <= count; ++i) {
        name.resize(stem.size());
        name += std::to_string(i);
        std::optional<std::string> text = variables.get(name);
        if (!text) {
            conn.fail(Failure::list_entry_missing, {.number = i});
            return false;
        }
        if (const char* why = entries.add(*text)) {
            conn.fail(Failure::list_entry_invalid, {.number = i, .reason = why});
            return false;
        }
    }
    entries.find_repeats();
    return true;
}

}  // namespace velkox
