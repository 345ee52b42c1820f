// A mail file as it goes to a server: after SMTP's DATA or in its BDAT
// chunks, or after POP3's XTND XMIT. Both classes are fed the file's bytes
// in pieces of any size and know nothing of files or sockets.
//
// Two rules for the file's bytes (LineEnds):
// - smtp: a line ends at LF, at CR LF, or at a CR not followed by LF: a CR
//   that does not end a line must never reach the server bare, and a lone
//   CR that some servers would take as a line end and others not is how
//   mail is smuggled past a filter. So every one of them is sent as CR LF.
//   The other bytes go as they are; there is no Ctrl-Z rule.
// - xtnd_xmit, the rule VelkoMailFile has always had: every CR is dropped
//   and LF ends a line; the file is taken in chunks of at most 8,192 bytes,
//   counted after the CRs are dropped; a Ctrl-Z ends the chunk it stands in
//   and is dropped, and a chunk that comes out empty ends the mail, so a
//   Ctrl-Z where a chunk would start ends the transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkox {

// The longest line SMTP allows, without its CR LF.
constexpr std::size_t kMaxLineOctets = 998;

// Looks at the whole file before anything is sent: the MAIL command needs
// to know whether the body is 8-bit and how big it is, and a line too long
// to send must be refused before the server has taken half the mail.
class MessageSurvey {
public:
    void add(const char* data, std::size_t size);
    void add(std::string_view piece) { add(piece.data(), piece.size()); }

    // A byte above 127 occurs: the mail needs BODY=8BITMIME.
    bool has_8bit() const { return eight_bit_; }
    // The longest line in octets, line end not counted.
    std::uint64_t longest_line() const;
    // The number (from 1) of the first line longer than kMaxLineOctets, and
    // its length; 0 when there is none.
    std::uint64_t first_long_line() const;
    std::uint64_t first_long_line_octets() const;
    // The octets the message has on the wire, every line ended by CR LF,
    // without the dots DATA adds or its closing "." line: SIZE= of MAIL, and
    // the sum of the BDAT chunks.
    std::uint64_t wire_size() const;

private:
    void end_line();

    std::uint64_t column_ = 0;  // octets of the line not yet ended
    std::uint64_t longest_ = 0;
    std::uint64_t content_ = 0;  // octets that are not line ends
    std::uint64_t line_ends_ = 0;
    std::uint64_t first_long_ = 0;
    std::uint64_t first_long_octets_ = 0;
    bool after_cr_ = false;  // the last piece ended in CR: an LF next belongs to it
    bool eight_bit_ = false;
};

enum class LineEnds { smtp, xtnd_xmit };

// XTND XMIT's chunk, in bytes after the CRs are dropped.
constexpr std::size_t kXmitChunkSize = 8192;

enum class Framing {
    data,  // after DATA: lines that start with "." get another, then "." CR LF
    bdat,  // the contents of BDAT chunks: the lines alone, nothing added
};

// Produces the bytes that follow DATA or XTND XMIT (or make up the BDAT
// chunks). Since every line end goes out as CR LF and every "." that starts
// a line is doubled, CR LF "." CR LF appears only at the real end, whatever
// the file holds.
class MailEncoder {
public:
    explicit MailEncoder(Framing framing = Framing::data, LineEnds ends = LineEnds::smtp)
        : framing_(framing), ends_(ends)
    {
    }

    // Room encode() needs for a piece of n bytes: a "." or a line end at
    // most doubles.
    static constexpr std::size_t max_encoded_size(std::size_t n) { return 2 * n; }
    // Room finish() needs.
    static constexpr std::size_t kMaxEnding = 5;

    // Encodes a piece into out (room for max_encoded_size(size) bytes) and
    // returns the bytes written. In bdat framing each call's output may be
    // sent as one "BDAT n" chunk. With the xtnd_xmit rule the encoder stops
    // after the byte that ends a chunk or the mail: taken says how many
    // bytes of the piece it took.
    std::size_t encode(const char* data, std::size_t size, char* out, std::size_t* taken = nullptr);
    // The same, appended to out; returns the bytes taken.
    std::size_t encode(std::string_view piece, std::string& out);

    // xtnd_xmit: the last encode ended a chunk (send what it gave as one
    // piece); a Ctrl-Z where a chunk would start ended the mail (the rest of
    // the file is not sent).
    bool chunk_ended() const { return chunk_ended_; }
    bool mail_ended() const { return mail_ended_; }

    // The end of the mail into out (room for kMaxEnding bytes): CR LF when
    // the file's last line had no line end, then "." CR LF in data framing.
    // In bdat framing these bytes (maybe none) are the "BDAT n LAST" chunk.
    std::size_t finish(char* out);
    void finish(std::string& out);

private:
    std::size_t encode_xmit(const char* data, std::size_t size, char* out, std::size_t& taken);

    Framing framing_;
    LineEnds ends_;
    bool line_start_ = true;
    bool after_cr_ = false;  // the last piece ended in CR: an LF next belongs to it
    std::size_t chunk_bytes_ = 0;  // xtnd_xmit: the bytes of the chunk so far
    bool chunk_ended_ = false;
    bool mail_ended_ = false;
};

}  // namespace velkox
