#include "mailfiles/mail_encoder.h"

#include <algorithm>
#include <cstring>

namespace velkox {
namespace {

// Finds the next CR or LF of a piece. memchr is far faster than looking at
// each byte, but finds one character; keeping the position of the next of
// each means each is searched for once per occurrence, not once per line.
class LineEndFinder {
public:
    LineEndFinder(const char* begin, const char* end)
        : end_(end), cr_(find(begin, '\r')), lf_(find(begin, '\n'))
    {
    }

    // The first CR or LF at or after p, or the end of the piece.
    const char* next(const char* p)
    {
        if (cr_ < p) cr_ = find(p, '\r');
        if (lf_ < p) lf_ = find(p, '\n');
        return std::min(cr_, lf_);
    }

private:
    const char* find(const char* p, char c) const
    {
        const void* found = std::memchr(p, c, static_cast<std::size_t>(end_ - p));
        return found != nullptr ? static_cast<const char*>(found) : end_;
    }

    const char* end_;
    const char* cr_;
    const char* lf_;
};

// Eight bytes at a time: the piece is scanned for its high bits at memory
// speed.
bool any_8bit(const char* data, std::size_t size)
{
    constexpr std::uint64_t kHighBits = 0x8080808080808080u;
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        std::uint64_t words[4];
        std::memcpy(words, data + i, sizeof words);
        seen |= words[0] | words[1] | words[2] | words[3];
        if ((seen & kHighBits) != 0) return true;
    }
    for (; i < size; ++i) seen |= static_cast<unsigned char>(data[i]);
    return (seen & kHighBits) != 0;
}

// Where the line that ends at e continues: past a CR LF pair, past the
// single CR or LF otherwise. A CR that ends the piece may be half of a CR LF
// whose LF comes with the next piece; after_cr says so.
const char* past_line_end(const char* e, const char* end, bool& after_cr)
{
    if (*e == '\r') {
        if (e + 1 == end)
            after_cr = true;
        else if (e[1] == '\n')
            ++e;
    }
    return e + 1;
}

}  // namespace

void MessageSurvey::end_line()
{
    if (column_ > kMaxLineOctets && first_long_ == 0) {
        first_long_ = line_ends_ + 1;
        first_long_octets_ = column_;
    }
    longest_ = std::max(longest_, column_);
    ++line_ends_;
    column_ = 0;
}

void MessageSurvey::add(const char* data, std::size_t size)
{
    if (size == 0) return;
    if (!eight_bit_) eight_bit_ = any_8bit(data, size);
    const char* p = data;
    const char* const end = data + size;
    if (after_cr_ && *p == '\n') ++p;
    after_cr_ = false;
    LineEndFinder finder(p, end);
    while (p < end) {
        const char* e = finder.next(p);
        const auto octets = static_cast<std::uint64_t>(e - p);
        column_ += octets;
        content_ += octets;
        if (e == end) break;
        end_line();
        p = past_line_end(e, end, after_cr_);
    }
}

std::uint64_t MessageSurvey::longest_line() const
{
    return std::max(longest_, column_);
}

std::uint64_t MessageSurvey::first_long_line() const
{
    if (first_long_ != 0) return first_long_;
    return column_ > kMaxLineOctets ? line_ends_ + 1 : 0;
}

std::uint64_t MessageSurvey::first_long_line_octets() const
{
    if (first_long_ != 0) return first_long_octets_;
    return column_ > kMaxLineOctets ? column_ : 0;
}

std::uint64_t MessageSurvey::wire_size() const
{
    // The last line is sent with a CR LF even when the file has none.
    return content_ + 2 * line_ends_ + (column_ > 0 ? 2 : 0);
}

std::size_t MailEncoder::encode_xmit(const char* data, std::size_t size, char* out, std::size_t& taken)
{
    constexpr char kCtrlZ = 0x1A;
    const bool stuff = framing_ == Framing::data;
    char* o = out;
    std::size_t i = 0;
    while (i < size && !chunk_ended_ && !mail_ended_) {
        const char c = data[i++];
        if (c == '\r') continue;
        if (c == kCtrlZ) {
            if (chunk_bytes_ == 0)
                mail_ended_ = true;
            else
                chunk_ended_ = true;
            chunk_bytes_ = 0;
            continue;
        }
        if (c == '\n') {
            *o++ = '\r';
            *o++ = '\n';
            line_start_ = true;
        } else {
            if (line_start_ && stuff && c == '.') *o++ = '.';
            *o++ = c;
            line_start_ = false;
        }
        if (++chunk_bytes_ == kXmitChunkSize) {
            chunk_bytes_ = 0;
            chunk_ended_ = true;
        }
    }
    taken = i;
    return static_cast<std::size_t>(o - out);
}

std::size_t MailEncoder::encode(const char* data, std::size_t size, char* out, std::size_t* taken)
{
    std::size_t took = size;
    if (taken) *taken = size;
    chunk_ended_ = false;
    if (ends_ == LineEnds::xtnd_xmit) {
        const std::size_t written = encode_xmit(data, size, out, took);
        if (taken) *taken = took;
        return written;
    }
    if (size == 0) return 0;
    const char* p = data;
    const char* const end = data + size;
    if (after_cr_ && *p == '\n') ++p;
    after_cr_ = false;
    const bool stuff = framing_ == Framing::data;
    char* o = out;
    LineEndFinder finder(p, end);
    while (p < end) {
        if (line_start_ && stuff && *p == '.') *o++ = '.';
        line_start_ = false;
        const char* e = finder.next(p);
        const auto octets = static_cast<std::size_t>(e - p);
        std::memcpy(o, p, octets);
        o += octets;
        if (e == end) break;
        *o++ = '\r';
        *o++ = '\n';
        line_start_ = true;
        p = past_line_end(e, end, after_cr_);
    }
    return static_cast<std::size_t>(o - out);
}

std::size_t MailEncoder::encode(std::string_view piece, std::string& out)
{
    const std::size_t before = out.size();
    std::size_t taken = 0;
    out.resize(before + max_encoded_size(piece.size()));
    out.resize(before + encode(piece.data(), piece.size(), out.data() + before, &taken));
    return taken;
}

std::size_t MailEncoder::finish(char* out)
{
    char* o = out;
    if (!line_start_) {
        *o++ = '\r';
        *o++ = '\n';
        line_start_ = true;
    }
    if (framing_ == Framing::data) {
        std::memcpy(o, ".\r\n", 3);
        o += 3;
    }
    after_cr_ = false;
    return static_cast<std::size_t>(o - out);
}

void MailEncoder::finish(std::string& out)
{
    char ending[kMaxEnding];
    out.append(ending, finish(ending));
}

}  // namespace velkox
