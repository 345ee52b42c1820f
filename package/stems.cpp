#include "package/stems.h"

#include "pop3/reply_lines.h"

namespace velkox {

bool run_command_into_stem(Connection& conn, platform::VariablePool& variables,
                           std::string_view command, std::string_view stem)
{
    bool dropped = variables.drop_stem(stem);
    ReplyLines lines;
    bool read = read_reply_lines(conn, command, lines);
    if (dropped && variables.set_stem(stem, lines.complete_lines())) return read;
    conn.fail(Failure::stem_unsettable, {.subject = std::string(stem)});
    return false;
}

}  // namespace velkox
