// The piece bytes move in between files, sockets and memory: big enough
// that a system call's cost vanishes beside the copy, small enough to sit
// in the caches. Every read and write buffer of the package is this size.
#pragma once

#include <cstddef>

namespace velkox {

constexpr std::size_t kIoPiece = 64 * 1024;

}  // namespace velkox
