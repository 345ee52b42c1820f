// Drives the pipelined retrieval through the in-memory socket against a
// server that sends fuzzed bytes in fuzzed pieces, into a mailbox file or a
// Maildir, with or without a record, keeping or deleting. Whatever arrives,
// the call must end (no endless wait), count no more entries than it was
// given, record only UIDs of the list, never more than the store holds,
// and with DELETE count only entries whose DELE it sent.
//
// Input: byte 0 picks the mode (bit 0 DELETE, bit 1 Maildir, bit 2 a
// record, bit 3 pipelining on); byte 1 the number of entries (1 to 16);
// byte 2 the number of pieces; then per piece a cut position (2 bytes) and
// a pause in seconds (1 byte); the rest is what the server sends.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "mailfiles/retrieval_list.h"
#include "pop3/retrieve_list.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/unit/fake_platform.h"

namespace {

using velkox::fuzzing::check;

// A folder for the stores, made once per process in /tmp and removed with
// everything in it when the process ends.
struct WorkFolder {
    WorkFolder()
    {
        char pattern[] = "/tmp/velkox-fuzz-XXXXXX";
        check(mkdtemp(pattern) != nullptr);
        path = pattern;
    }
    ~WorkFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    std::string path;
};

const std::string& work_folder()
{
    static const WorkFolder folder;
    return folder.path;
}

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t count_of(const std::string& text, std::string_view what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::size_t stored_messages(const std::string& target, bool maildir)
{
    if (!maildir) return count_of(read_all(target), "\r\n" + std::string(20, '\x01') + "\r\n");
    std::size_t n = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(target + "new", ignored)) {
        (void)entry;
        ++n;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) return 0;
    const bool remove = data[0] & 1, maildir = data[0] & 2, with_record = data[0] & 4, pipelined = data[0] & 8;
    const std::size_t count = 1 + data[1] % 16;
    std::size_t pieces = data[2] % 8, at = 3;
    std::vector<std::pair<std::size_t, int>> cuts;
    for (; pieces > 0 && at + 3 <= size; --pieces, at += 3)
        cuts.emplace_back(static_cast<std::size_t>(data[at]) << 8 | data[at + 1], data[at + 2] % 70);
    const std::string stream(reinterpret_cast<const char*>(data) + at, size - at);

    std::error_code ignored;
    std::filesystem::remove_all(work_folder(), ignored);
    std::filesystem::create_directory(work_folder(), ignored);
    const std::string target = work_folder() + (maildir ? "/md/" : "/mbox");
    const std::string record = work_folder() + "/seen";

    velkox::RetrievalEntries entries;
    velkox::UidListing listing;
    for (std::size_t n = 1; n <= count; ++n) {
        const std::string line = std::to_string(n) + " u" + std::to_string(n);
        check(entries.add(line) == nullptr);
        listing.take_line(line);
    }
    entries.find_repeats();

    velkox::testing::FakeConnection f;
    std::int64_t when = 0;
    std::size_t from = 0;
    for (const auto& [cut, pause] : cuts) {
        const std::size_t to = std::min(stream.size(), std::max(from, cut));
        when += pause * 1000;
        if (to > from) f.server().send(stream.substr(from, to - from), when);
        from = to;
    }
    if (from < stream.size()) f.server().send(stream.substr(from), when);
    f.server().close_at(when + 1);

    velkox::RetrieveRequest request;
    request.entries = &entries;
    request.target = target.c_str();
    request.mode = remove ? velkox::RetrieveMode::remove : velkox::RetrieveMode::keep;
    request.record = with_record ? record.c_str() : nullptr;
    request.pipelining = pipelined ? velkox::Pipelining::on : velkox::Pipelining::off;
    request.uid_listing = &listing;
    const std::size_t k = velkox::retrieve_list(*f.conn, request);

    check(k <= count);
    if (k < count) check(f.conn->outcome.verdict != velkox::Verdict::accepted || !f.conn->outcome.text.empty());
    const std::size_t stored = stored_messages(target, maildir);
    if (with_record) {
        std::size_t lines = 0;
        const std::string text = read_all(record);
        for (std::size_t a = 0, lf; (lf = text.find('\n', a)) != std::string::npos; a = lf + 1, ++lines) {
            const std::string uid = text.substr(a, lf - a);
            check(uid.size() >= 2 && uid[0] == 'u');
            const unsigned long n = std::strtoul(uid.c_str() + 1, nullptr, 10);
            check(n >= 1 && n <= count);
        }
        check(lines <= stored);
    }
    if (!with_record && !remove) check(k <= stored);
    if (remove) check(k <= count_of(f.server().received, "DELE "));
    if (maildir) {
        // Nothing of this run is left in tmp/ but a batch's journal.
        for (const auto& entry : std::filesystem::directory_iterator(target + "tmp", ignored))
            check(entry.path().filename().string().ends_with(",velkox-uids"));
    }
    return 0;
}
