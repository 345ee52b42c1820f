// The functions that VELKOREGISTER makes known to the interpreter.
#pragma once

#include "platform/rexx_api.h"

namespace velkox {

struct FunctionEntry {
    const char* name;
    RexxFunctionHandler* entry;
};

// In registration order, ended by an entry whose name is null.
extern const FunctionEntry kFunctionTable[];

}  // namespace velkox
