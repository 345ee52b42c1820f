#include "pop3/transmit.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "pop3/reply_reader.h"
#include "connection/sending.h"
#include "mailfiles/mail_converter.h"
#include "mailfiles/mail_file_reader.h"

namespace velkox {

namespace {

constexpr char kCannotOpen[] = "-err cannot open mail file %s";

// Streams the file's chunks; false with a message on a read or send error.
bool send_body(Connection& conn, MailFileReader& file)
{
    MailChunker chunker;
    MailConverter converter;
    auto converted = std::make_unique<char[]>(kMaxConvertedChunk);
    std::size_t lines = 0;
    std::size_t bytes = 0;
    for (;;) {
        if (!file.next_chunk(chunker)) {
            conn.set_message("-err File I/O error when sending mail");
            return false;
        }
        if (chunker.chunk().empty()) break;
        std::size_t size = converter.convert(chunker.chunk(), converted.get());
        if (!send_bytes(conn, {converted.get(), size})) return false;
        if (conn.trace) {
            lines += static_cast<std::size_t>(std::count(converted.get(), converted.get() + size, '\n'));
            bytes += size;
        }
    }
    if (conn.trace) conn.trace->body('C', "mail file", lines, bytes);
    return send_bytes(conn, converter.ending());
}

}  // namespace

bool transmit_mail_file(Connection& conn, const char* path)
{
    conn.clear_message();
    if (!Connection::fits_with(kCannotOpen, std::strlen(path))) {
        conn.set_message("-err path too long");
        return false;
    }
    auto file = std::make_unique<MailFileReader>(path);
    if (!file->is_open()) {
        conn.set_message(kCannotOpen, path);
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
