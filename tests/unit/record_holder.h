// A run in another process that holds a UID record's lock until told to
// let go: the lock is a process's, so a second run must be another process.
#pragma once

#include <csignal>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "mailfiles/uid_record.h"

namespace velkox::testing {

class RecordHolder {
public:
    explicit RecordHolder(const std::string& path)
    {
        if (pipe(to_child_) != 0 || pipe(from_child_) != 0) return;
        child_ = fork();
        if (child_ == 0) {
            UidRecord record;
            char c = record.open(path.c_str()) ? 'L' : 'F';
            if (write(from_child_[1], &c, 1) != 1 || read(to_child_[0], &c, 1) < 0) _exit(1);
            _exit(0);
        }
        char c = 0;
        locked_ = read(from_child_[0], &c, 1) == 1 && c == 'L';
    }
    ~RecordHolder()
    {
        let_go();
        for (int fd : {to_child_[0], to_child_[1], from_child_[0], from_child_[1]})
            if (fd >= 0) close(fd);
    }
    RecordHolder(const RecordHolder&) = delete;
    RecordHolder& operator=(const RecordHolder&) = delete;

    bool locked() const { return locked_; }
    void let_go()
    {
        if (child_ <= 0) return;
        char c = 'x';
        if (write(to_child_[1], &c, 1) != 1) kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
        child_ = -1;
    }

private:
    int to_child_[2] = {-1, -1};
    int from_child_[2] = {-1, -1};
    pid_t child_ = -1;
    bool locked_ = false;
};

}  // namespace velkox::testing
