// One file a message store writes: buffered writes, the first failure
// remembered with its error number, the byte count kept for the size a
// Maildir name carries.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/byte_sink.h"
#include "platform/file_descriptor.h"
#include "platform/sizes.h"

namespace velkox {

// The error a store reports when the path holds something other than a
// regular file (a FIFO, a folder, a device).
inline constexpr int kNotRegularFile = -1;
// The words for an error number or kNotRegularFile, for failure texts.
const char* error_text(int error);

class StoreFile final : public ByteSink {
public:
    // Opens path without blocking and keeps it only when it is a regular
    // file. False with error() set otherwise.
    bool open(const char* path, int flags);
    bool is_open() const { return fd_.is_open(); }
    int fd() const { return fd_.get(); }

    // Never refuses bytes; after a failure the rest is dropped.
    void write(const char* data, std::size_t size) override;
    // Hands what is buffered to the kernel; false once anything failed.
    bool write_out();
    // Drops what is buffered, as when a message is abandoned.
    void discard_buffer() { used_ = 0; }
    // Bytes taken since the count was last restarted.
    std::size_t taken() const { return taken_; }

    bool failed() const { return error_ != 0; }
    int error() const { return error_; }
    void fail(int error)
    {
        if (error_ == 0) error_ = error;
    }
    // Lets a store go on after a failure it has undone.
    void clear_failure() { error_ = 0; }
    // Closes; false when the close or anything before it failed.
    bool close();

private:
    static constexpr std::size_t kBufferSize = kIoPiece;
    platform::FileDescriptor fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    std::size_t taken_ = 0;
    int error_ = 0;
};

}  // namespace velkox
