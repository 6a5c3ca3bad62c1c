// FormatDouble.cpp - "%.*g" of a double
#include "library/FormatDouble.h"

#include <charconv>

namespace Qor {

int FormatDouble(char* out, double value, int precision) noexcept
{
    if (precision == 6) {
        if (const int length = SixDigits::FormatFraction(out, value)) return length;
    }
    const auto result = std::to_chars(out, out + 32, value, std::chars_format::general, precision);
    return static_cast<int>(result.ptr - out);
}

}  // namespace Qor
