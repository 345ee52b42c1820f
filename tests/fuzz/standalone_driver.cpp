// Runs a fuzz target without libFuzzer: calls LLVMFuzzerTestOneInput once
// for every file named on the command line and for every file inside the
// folders named there (with their subfolders), in name order. A failed check
// in the target aborts the process; the input that did it is the last one
// printed. Exits non-zero when it found no input at all, so that a missing
// or empty seed folder does not pass unnoticed.
//   fuzz_target_replay FILE_OR_FOLDER...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional in a target, as with libFuzzer.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

namespace {

bool add_inputs(const fs::path& where, std::vector<fs::path>& inputs)
{
    std::error_code error;
    if (fs::is_directory(where, error)) {
        for (fs::recursive_directory_iterator it(where, error), end; !error && it != end;
             it.increment(error))
            if (it->is_regular_file(error)) inputs.push_back(it->path());
    } else if (fs::is_regular_file(where, error)) {
        inputs.push_back(where);
    } else if (!error) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (error) std::fprintf(stderr, "%s: %s\n", where.c_str(), error.message().c_str());
    return !error;
}

}  // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> inputs;
    bool all_read = true;
    for (int i = 1; i < argc; ++i) all_read = add_inputs(argv[i], inputs) && all_read;
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "no input files\n");
        return 1;
    }

    for (const fs::path& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "%s: cannot read\n", path.c_str());
            all_read = false;
            continue;
        }
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
        // A copy of exactly the input's size, as libFuzzer passes it, so that
        // the sanitizers see a read past its end.
        const std::size_t size = bytes.size();
        const std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[size]);
        std::copy(bytes.begin(), bytes.end(), data.get());
        std::printf("%s (%zu bytes)\n", path.c_str(), size);
        std::fflush(stdout);
        LLVMFuzzerTestOneInput(data.get(), size);
    }
    std::printf("%zu inputs run\n", inputs.size());
    return all_read ? 0 : 1;
}
