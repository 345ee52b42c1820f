// Reads a mail file to be submitted (SMTP, XTND XMIT), piece by piece.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/file_descriptor.h"
#include "platform/sizes.h"

namespace velkox {

// The characters a failure text puts beside a mail file's path ("cannot
// open mail file "): a path that does not fit the reply buffer with them is
// refused before anything is sent.
constexpr std::size_t kWordsBesidePath = 27;

class MailFileReader {
public:
    // The most one piece holds.
    static constexpr std::size_t kPiece = kIoPiece;

    explicit MailFileReader(const char* path);

    bool is_open() const { return fd_.is_open(); }

    // The next piece: empty at the end of the file; nothing on a read error.
    // The piece stays valid until the next call.
    std::optional<std::string_view> next();

private:
    platform::FileDescriptor fd_;
    std::unique_ptr<char[]> buffer_;
};

}  // namespace velkox
