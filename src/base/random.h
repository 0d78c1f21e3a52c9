// The operating system's secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::random {

// Fills `n` bytes at `p`; a source that fails ends the program (nothing may go on without it).
void fill(std::uint8_t* p, std::size_t n);

// 2n lowercase hexadecimal digits from n bytes of the source.
std::string token(std::size_t n);

}  // namespace corvane::random
