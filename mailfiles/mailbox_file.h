// A mailbox file opened for one retrieval: buffered writes, every failure
// remembered, closed by its destructor at the latest.
#pragma once

#include <cstddef>
#include <memory>

#include "mailfiles/retrieval_scanner.h"

namespace velkox {

class MailboxFile final : public ByteSink {
public:
    MailboxFile() = default;
    ~MailboxFile() override;
    MailboxFile(const MailboxFile&) = delete;
    MailboxFile& operator=(const MailboxFile&) = delete;

    // Creates or truncates the file, or opens it for appending.
    bool open(const char* path, bool append);
    // Never refuses bytes: after a failed write the rest is dropped, so that
    // the reply is still read to its end and the connection stays in step
    // with the server. close() reports the failure.
    bool write(const char* data, std::size_t size) override;
    // Writes what is buffered and closes; false if any write or the close failed.
    bool close();

private:
    bool flush();

    static constexpr std::size_t kBufferSize = 128 * 1024;
    int fd_ = -1;
    bool failed_ = false;
    std::size_t used_ = 0;
    std::unique_ptr<char[]> buffer_;
};

}  // namespace velkox
