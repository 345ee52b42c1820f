/*
 * Rewrites CR LF as LF in a byte stream, with one held CR as the only state between calls.
 */
#include "mailfiles/line_ends.h"

namespace velkox {

std::size_t CrlfToLf::convert(const char* in, std::size_t size, char* out)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = in[i];
        // The held CR is settled before c is looked at: CR CR LF gives CR LF.
        if (held_cr_) {
            held_cr_ = false;
            if (c != '\n') out[n++] = '\r';  // line text after all
        }
        if (c == '\r') {
            held_cr_ = true;
        } else {
            out[n++] = c;
        }
    }
    return n;
}

std::size_t CrlfToLf::finish(char* out)
{
    if (!held_cr_) return 0;
    held_cr_ = false;
    out[0] = '\r';
    return 1;
}

}  // namespace velkox
