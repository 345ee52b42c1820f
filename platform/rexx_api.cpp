#include "platform/rexx_api.h"

#include <algorithm>
#include <memory>
#include <cstdio>
#include <string>

namespace velkox::platform {

void* allocate_result_memory(std::size_t size)
{
    // Regina frees replaced result strings with free(); RexxAllocateMemory
    // is the allocator it pairs with.
    return RexxAllocateMemory(static_cast<ULONG>(size));
}

void register_function(const char* name, RexxFunctionHandler* entry)
{
    RexxRegisterFunctionExe(name, entry);
}

void deregister_function(const char* name)
{
    RexxDeregisterFunction(name);
}

namespace {

// Requests go to the pool in batches: one call per batch, not per line.
constexpr std::size_t kBatch = 1024;
// "<stem><index>": the stem is checked to be short enough by the caller.
constexpr std::size_t kNameRoom = 272;

RXSTRING view_of(std::string_view text)
{
    static char empty[] = "";
    RXSTRING s;
    MAKERXSTRING(s, text.empty() ? empty : const_cast<char*>(text.data()), text.size());
    return s;
}

// Flags that mean a request failed; RXSHV_NEWV (a new variable) does not.
bool pool_failed(ULONG rc)
{
    return (rc & ~static_cast<ULONG>(RXSHV_NEWV)) != 0;
}

class InterpreterVariables final : public VariablePool {
public:
    bool drop_stem(std::string_view stem) override
    {
        SHVBLOCK block{};
        block.shvname = view_of(stem);
        block.shvcode = RXSHV_DROPV;
        return !pool_failed(RexxVariablePool(&block));
    }

    bool set_stem(std::string_view stem, std::span<const std::string_view> values) override
    {
        if (stem.size() + 20 > kNameRoom) return false;
        for (std::size_t from = 0; from < values.size(); from += kBatch) {
            std::size_t count = std::min(kBatch, values.size() - from);
            if (!set_batch(stem, values.subspan(from, count), from + 1)) return false;
        }
        std::string count = std::to_string(values.size());
        std::string_view count_value = count;
        return set_batch(stem, {&count_value, 1}, 0);
    }

    std::optional<std::string> get(std::string_view name) override
    {
        if (name.size() > kNameRoom) return std::nullopt;
        SHVBLOCK block{};
        block.shvname = view_of(name);
        // The pool allocates the value (RexxAllocateMemory) when it is given
        // no room of its own; it is freed here.
        block.shvvalue.strptr = nullptr;
        block.shvvalue.strlength = 0;
        block.shvcode = RXSHV_FETCH;
        ULONG rc = RexxVariablePool(&block);
        std::unique_ptr<char, void (*)(char*)> value(block.shvvalue.strptr,
                                                     [](char* p) { if (p) RexxFreeMemory(p); });
        if (rc != RXSHV_OK || !value) return std::nullopt;
        return std::string(value.get(), block.shvvalue.strlength);
    }

private:
    // Sets stem.first ... for the values in one call.
    bool set_batch(std::string_view stem, std::span<const std::string_view> values, std::size_t first)
    {
        // The scratch space is made on first use: a library that never
        // fills a stem carries none of it.
        if (!blocks_) {
            blocks_ = std::make_unique<SHVBLOCK[]>(kBatch);
            names_ = std::make_unique<char[]>(kBatch * kNameRoom);
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            char* name = names_.get() + i * kNameRoom;
            std::copy(stem.begin(), stem.end(), name);
            int digits = std::snprintf(name + stem.size(), kNameRoom - stem.size(), "%zu", first + i);
            SHVBLOCK& block = blocks_[i];
            block = SHVBLOCK{};
            MAKERXSTRING(block.shvname, name, stem.size() + static_cast<std::size_t>(digits));
            block.shvvalue = view_of(values[i]);
            block.shvcode = RXSHV_SET;
            block.shvnext = i + 1 < values.size() ? &blocks_[i + 1] : nullptr;
        }
        return !pool_failed(RexxVariablePool(blocks_.get()));
    }

    std::unique_ptr<SHVBLOCK[]> blocks_;
    std::unique_ptr<char[]> names_;
};

}  // namespace

VariablePool& interpreter_variables()
{
    static InterpreterVariables variables;
    return variables;
}

}  // namespace velkox::platform
