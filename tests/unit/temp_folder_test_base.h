// A fixture base for tests that make files and folders in a temporary
// folder, removed with everything in it afterwards; and a way to run a
// piece of a test in a child process as an ordinary user with limits, for
// the failures that root would not see.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velkox::testing {

class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velkox-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        // Folders a test made read-only must be writable again to empty them.
        std::error_code ignored;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ignored)) {
            if (entry.is_directory(ignored)) chmod(entry.path().c_str(), 0700);
        }
        std::filesystem::remove_all(dir, ignored);
    }

    std::string in_dir(const std::string& name) const { return dir + "/" + name; }

public:
    // File helpers that need no fixture, for helpers outside a test class too.
    static std::string read_file(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void write_file(const std::string& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // The names in a folder, sorted.
    static std::vector<std::string> names_in(const std::string& folder)
    {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

protected:
    // Runs body in a child process as the user nobody when the tests run as
    // root, who may write anywhere. Returns the text body hands back.
    std::string as_ordinary_user(const std::function<std::string()>& body) const
    {
        // The child must reach the temporary folder.
        chmod(dir.c_str(), 0755);
        return in_child(body, true, 0);
    }
    // Runs body in a child process whose files may not grow past
    // max_file_size bytes, as on a full disk.
    std::string with_file_size_limit(rlim_t max_file_size,
                                     const std::function<std::string()>& body) const
    {
        return in_child(body, false, max_file_size);
    }

    std::string dir;

private:
    static std::string in_child(const std::function<std::string()>& body, bool ordinary_user,
                                rlim_t max_file_size)
    {
        int pipe_ends[2];
        if (pipe(pipe_ends) < 0) return "no pipe";
        const pid_t child = fork();
        if (child == 0) {
            close(pipe_ends[0]);
            if (ordinary_user && geteuid() == 0 && (setgid(65534) < 0 || setuid(65534) < 0))
                _exit(2);
            if (max_file_size != 0) {
                signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
                rlimit limit{max_file_size, max_file_size};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            const std::string text = body();
            if (write(pipe_ends[1], text.data(), text.size()) < 0) _exit(3);
            _exit(0);
        }
        close(pipe_ends[1]);
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, n);
        close(pipe_ends[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
        return text;
    }
};

}  // namespace velkox::testing
