// The one owner of a file descriptor: closes it exactly once, and holds the
// EINTR-safe read and write loops that files and sockets share.
#pragma once

#include <cstddef>

namespace velkox::platform {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release();
    // Closes without looking at the outcome (destructors, replaced sockets).
    void reset();
    // Closes and reports the outcome: 0, or the system's error number.
    int close();

    // Writes every byte, retrying partial and interrupted writes.
    bool write_all(const char* data, std::size_t size) const { return write_all(data, size, nullptr, 0); }
    // The same for two pieces, in one system call when it takes them whole.
    bool write_all(const char* first, std::size_t first_size, const char* second, std::size_t second_size) const;
    // One read, retried when interrupted: the byte count, 0 at the end, -1 on error.
    long read_some(char* data, std::size_t size) const;

private:
    int fd_ = -1;
};

// What an opened path may turn out to be.
enum class FileKind { regular, regular_or_device };

// Opens path without ever blocking in open() (a FIFO without a writer or a
// reader would wait there for good), then keeps it only when it is of the
// kind asked for, in blocking mode again. Not open on any failure. A file
// made by the call gets mode (less the umask).
FileDescriptor open_file(const char* path, int flags, FileKind kind, unsigned mode = 0666);

}  // namespace velkox::platform

namespace velkox::platform {

// Opens a folder for reading its entries or syncing them, without ever
// blocking: anything else at the path (a FIFO, a file) is refused at once
// with ENOTDIR. Not open on any failure, errno says why.
FileDescriptor open_directory(const char* path);

}  // namespace velkox::platform
