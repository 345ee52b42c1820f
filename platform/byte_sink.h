// Where converted bytes go: a mailbox file, or a test's string.
#pragma once

#include <cstddef>

namespace velkox {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Takes the bytes. A sink that cannot store them remembers it and says
    // so when it is closed, so that the reply is still read to its end.
    virtual void write(const char* data, std::size_t size) = 0;
};

}  // namespace velkox
