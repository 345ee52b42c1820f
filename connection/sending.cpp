#include "connection/sending.h"

#include <algorithm>

namespace velkox {

namespace {

constexpr char kLineEnd[] = "\r\n";

long compose_line(Connection& conn, std::initializer_list<std::string_view> parts)
{
    std::size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    if (!Connection::fits(size)) {
        conn.set_message("-err command too long");
        return -1;
    }
    // A line break would put a second command on the wire, whose reply
    // would answer the script's next call.
    for (std::string_view part : parts) {
        if (part.find_first_of("\r\n") != std::string_view::npos) {
            conn.set_message("-err command holds a line break");
            return -1;
        }
    }
    char* out = conn.buffer;
    for (std::string_view part : parts) out = std::copy(part.begin(), part.end(), out);
    out = std::copy_n(kLineEnd, 2, out);
    *out = '\0';
    return static_cast<long>(out - conn.buffer);
}

}  // namespace

bool send_raw(Connection& conn, long count)
{
    if (count <= 0) return true;
    if (conn.socket().send_all(conn.buffer, static_cast<std::size_t>(count)).ok()) return true;
    conn.set_message("-err Send failed");
    return false;
}

long compose_command(Connection& conn, std::string_view command)
{
    return compose_line(conn, {command});
}

long compose_command_with_argument(Connection& conn, std::string_view command,
                                   std::string_view argument)
{
    return compose_line(conn, {command, " ", argument});
}

}  // namespace velkox
