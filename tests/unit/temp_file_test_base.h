// A fixture base for tests that work on one file in a temporary folder,
// removed with the file afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace velkox::testing {

class TempFileTest : public ::testing::Test {
protected:
    explicit TempFileTest(std::string file_name) : file_name_(std::move(file_name)) {}

    void SetUp() override
    {
        char pattern[] = "/tmp/velkox-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/" + file_name_;
    }
    void TearDown() override
    {
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }

    std::string read_file() const
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void write_file(const std::string& bytes) const { std::ofstream(path, std::ios::binary) << bytes; }

    std::string dir, path;

private:
    std::string file_name_;
};

}  // namespace velkox::testing
