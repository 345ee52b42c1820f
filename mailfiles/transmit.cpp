/*
 * Sends a stored mail file to the server with XTND XMIT. The file is opened before the command
 * goes out, so a missing file costs no exchange with the server. File bytes then pass through the
 * chunker and the converter into conn.buffer, and the converter's ending follows the last chunk
 * before the reply is read.
 */
#include "mailfiles/transmit.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "connection/reply_reader.h"
#include "mailfiles/mail_converter.h"

namespace velkox {

namespace {

class MailFile {
public:
    explicit MailFile(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ~MailFile()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    MailFile(const MailFile&) = delete;
    MailFile& operator=(const MailFile&) = delete;

    bool is_open() const { return fd_ >= 0; }

    // Fills the chunker with the next chunk; false on a read error.
    bool next_chunk(MailChunker& chunker)
    {
        chunker.start_next_chunk();
        while (!chunker.chunk_ended()) {
            if (pos_ == end_ && !refill()) return false;
            // Still nothing after a refill means end of file. A last, partly filled chunk is still
            // sent; the call after it yields an empty one, which ends send_body's loop.
            if (pos_ == end_) return true;  // end of file
            // take may use fewer bytes than offered; the rest stay in buffer_ for the next chunk.
            pos_ += chunker.take(buffer_ + pos_, end_ - pos_);
        }
        return true;
    }

private:
    bool refill()
    {
        if (at_end_) return true;
        ssize_t n;
        do {
            n = ::read(fd_, buffer_, sizeof buffer_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return false;
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
        at_end_ = n == 0;
        return true;
    }

    int fd_;
    char buffer_[64 * 1024];
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
};

// Streams the file's chunks; false with a message on a read or send error.
bool send_body(Connection& conn, MailFile& file)
{
    MailChunker chunker;
    // One converter serves the whole file, because ending() is asked for after the last chunk.
    MailConverter converter;
    for (;;) {
        if (!file.next_chunk(chunker)) {
            conn.set_message("-err File I/O error when sending mail");
            return false;
        }
        if (chunker.chunk().empty()) break;
        std::size_t size = converter.convert(chunker.chunk(), conn.buffer);
        conn.length = static_cast<int>(size);
        if (!send_raw(conn, static_cast<long>(size))) return false;
    }
    std::string_view ending = converter.ending();
    std::memcpy(conn.buffer, ending.data(), ending.size());
    return send_raw(conn, static_cast<long>(ending.size()));
}

}  // namespace

bool transmit_mail_file(Connection& conn, const char* path)
{
    if (!conn.buffer_allocated) return false;
    conn.clear_message();
    // 27 is the length of "-err cannot open mail file ", the text put before path in the message
    // below.
    if (!Connection::fits(std::strlen(path) + 27)) {
        conn.set_message("-err path too long");
        return false;
    }
    auto file = std::make_unique<MailFile>(path);
    if (!file->is_open()) {
        conn.set_message("-err cannot open mail file %s", path);
        return false;
    }
    if (!send_command(conn, "XTND XMIT")) return false;
    if (!send_body(conn, *file)) return false;
    file.reset();
    if (read_reply_line(conn, true)) return true;
    std::size_t length = std::strlen(conn.message());
    std::strcpy(conn.message() + length, "(Mail XMIT FAILED)");
    // 18 characters of "(Mail XMIT FAILED)" plus the NUL: a 30-character reply gives 49.
    conn.length = static_cast<int>(length + 18 + 1);
    return false;
}

}  // namespace velkox
