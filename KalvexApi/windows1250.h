// The Windows-1250 code page: which Unicode character each byte stands for.
#pragma once

#include <cstdint>

namespace kalvex {

// The Unicode code point of Windows-1250 byte `byte`, or 0 for the five bytes
// the code page leaves unassigned (0x81, 0x83, 0x88, 0x90, 0x98).
std::uint16_t Windows1250CodePoint(unsigned char byte);

}  // namespace kalvex
