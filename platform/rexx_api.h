// The REXX interpreter's side of the platform layer: function registration
// and the memory that result strings larger than the caller's buffer live in.
#pragma once

#include <cstddef>

#define INCL_RXFUNC
#include <rexxsaa.h>

namespace velkox::platform {

// Memory that the interpreter takes over and frees; null on failure.
using ResultAllocator = void* (*)(std::size_t size);
void* allocate_result_memory(std::size_t size);

void register_function(const char* name, RexxFunctionHandler* entry);
void deregister_function(const char* name);

}  // namespace velkox::platform
