#include "platform/rexx_api.h"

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

}  // namespace velkox::platform
