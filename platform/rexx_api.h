// The REXX interpreter's side of the platform layer: function registration,
// the memory that result strings larger than the caller's buffer live in,
// and the caller's variables.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#define INCL_RXFUNC
#define INCL_RXSHV
#include <rexxsaa.h>

namespace velkox::platform {

// Memory that the interpreter takes over and frees; null on failure.
using ResultAllocator = void* (*)(std::size_t size);
void* allocate_result_memory(std::size_t size);

void register_function(const char* name, RexxFunctionHandler* entry);
void deregister_function(const char* name);

// The variables of the script that called the function (inside a
// PROCEDURE, its local ones).
class VariablePool {
public:
    virtual ~VariablePool() = default;
    // Drops the whole stem ("NAME.", in upper case).
    virtual bool drop_stem(std::string_view stem) = 0;
    // Sets stem.1 ... stem.n to the values, then stem.0 to n.
    virtual bool set_stem(std::string_view stem, std::span<const std::string_view> values) = 0;
    // The value of a variable (a compound name such as "RCPT.1" is taken as
    // it is, without substitution); nothing when it has none or the pool
    // cannot be asked.
    virtual std::optional<std::string> get(std::string_view name) = 0;
};

VariablePool& interpreter_variables();

}  // namespace velkox::platform
