#include "pop3/transmit.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "pop3/reply_reader.h"
#include "connection/sending.h"
#include "mailfiles/mail_encoder.h"
#include "mailfiles/mail_file_reader.h"

namespace velkox {

namespace {

// Sends what the encoder gave for a chunk, as one piece.
bool send_chunk(Connection& conn, std::string& wire, BodyCount& count)
{
    if (wire.empty()) return true;
    if (!send_bytes(conn, wire)) return false;
    count.add(wire);
    wire.clear();
    return true;
}

// Streams the file, one send a chunk; false with a message on a read or
// send error.
bool send_body(Connection& conn, MailFileReader& file)
{
    MailEncoder encoder(Framing::data, LineEnds::xtnd_xmit);
    std::string wire;
    BodyCount count;
    while (!encoder.mail_ended()) {
        std::optional<std::string_view> piece = file.next();
        if (!piece) {
            conn.fail(Failure::mail_file_io_error);
            return false;
        }
        if (piece->empty()) break;
        std::string_view rest = *piece;
        while (!rest.empty() && !encoder.mail_ended()) {
            rest.remove_prefix(encoder.encode(rest, wire));
            if (encoder.chunk_ended() && !send_chunk(conn, wire, count)) return false;
        }
    }
    // The last chunk, which the end of the file ended.
    if (!send_chunk(conn, wire, count)) return false;
    if (conn.trace) conn.trace->body('C', "mail file", count);
    encoder.finish(wire);
    return send_bytes(conn, wire);
}

}  // namespace

bool transmit_mail_file(Connection& conn, const char* path)
{
    conn.clear_message();
    if (!Connection::fits(std::strlen(path) + kWordsBesidePath)) {
        conn.fail(Failure::mail_path_too_long);
        return false;
    }
    auto file = std::make_unique<MailFileReader>(path);
    if (!file->is_open()) {
        conn.fail(Failure::mail_file_unopenable, {.subject = path});
        return false;
    }
    if (!send_command(conn, "XTND XMIT")) return false;
    if (!send_body(conn, *file)) return false;
    file.reset();
    if (read_reply_line(conn, ReadKind::mail_verdict)) return true;
    conn.outcome.context = Context::xmit;
    return false;
}

}  // namespace velkox
