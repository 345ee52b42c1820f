// What the fuzz targets share: a check that stops the run, and a sink that
// keeps what it is given.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>

#include "platform/byte_sink.h"

namespace velkox::fuzzing {

inline void check(bool ok)
{
    if (!ok) std::abort();
}

struct StringSink final : ByteSink {
    void write(const char* data, std::size_t size) override
    {
        check(size > 0 || data != nullptr);
        text.append(data, size);
    }
    std::string text;
};

}  // namespace velkox::fuzzing
