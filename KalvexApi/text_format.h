// printf-style composition into a std::string of exactly the needed size.
#pragma once

#include <string>

namespace kalvex {

std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kalvex
