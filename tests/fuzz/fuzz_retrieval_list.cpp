// Reads any text as an entry of a retrieval list: an accepted entry must
// be made of a number in range and maybe a valid UID, and written back in
// its plain form it must read the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mailfiles/retrieval_list.h"
#include "tests/fuzz/fuzz_support.h"

using velkox::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    velkox::ListEntry entry;
    const char* reason = velkox::parse_list_entry(text, entry);
    if (reason != nullptr) {
        check(*reason != '\0');
        return 0;
    }
    check(entry.number >= 1 && entry.number <= velkox::kMaxMessageNumber);
    check(entry.uid.empty() || velkox::is_valid_uid(entry.uid));
    // The UID is a part of the text itself.
    if (!entry.uid.empty()) {
        const std::size_t offset = static_cast<std::size_t>(entry.uid.data() - text.data());
        check(offset < text.size() && entry.uid.size() <= text.size() - offset);
    }

    std::string plain = std::to_string(entry.number);
    if (!entry.uid.empty()) {
        plain += ' ';
        plain.append(entry.uid);
    }
    velkox::ListEntry again;
    check(velkox::parse_list_entry(plain, again) == nullptr);
    check(again.number == entry.number && again.uid == entry.uid);
    return 0;
}
