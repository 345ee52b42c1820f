// A mailbox file opened for one retrieval: buffered writes, every failure
// remembered, closed by its destructor at the latest.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/byte_sink.h"
#include "platform/file_descriptor.h"

namespace velkox {

class MailboxFile final : public ByteSink {
public:
    // Creates or truncates the file, or opens it for appending.
    bool open(const char* path, bool append);
    // Never refuses bytes: after a failed write the rest is dropped, so that
    // the reply is still read to its end and the connection stays in step
    // with the server. close() reports the failure.
    void write(const char* data, std::size_t size) override;
    // Writes what is buffered and closes; false if any write or the close failed.
    bool close();

private:
    void flush();

    static constexpr std::size_t kBufferSize = 128 * 1024;
    static constexpr std::size_t kDirectWrite = 16 * 1024;
    platform::FileDescriptor fd_;
    bool failed_ = false;
    std::size_t used_ = 0;
    std::unique_ptr<char[]> buffer_;
};

}  // namespace velkox
