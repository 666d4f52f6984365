/*
 * Turns a double into text by letting std::to_chars pick the shortest digits, then moving the
 * decimal point by hand when the magnitude suits plain decimal form. NaN, infinities and zeros
 * leave first, so the code after them can rely on a finite, non-zero value.
 */
#include "platform/DoubleFormat.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace plovtern {

std::string formatDouble(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    if (value == 0) {
        // -0.0 compares equal to 0, so only the sign bit tells the two apart.
        return std::signbit(value) ? "-0.0" : "0.0";
    }

    // Shortest round-trip digits in scientific form, "-d.ddde+XX"; exponents have two digits
    // at least, which is the style we want when staying exponential.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));

    const double magnitude = std::fabs(value);
    if (magnitude < 1e-4 || magnitude > 9007199254740992.0) {
        return std::string(scientific);
    }

    const bool negative = scientific.front() == '-';
    const std::size_t exponentMark = scientific.find('e');
    std::string digits;
    for (const char character : scientific.substr(negative ? 1 : 0, exponentMark - (negative ? 1 : 0))) {
        if (character != '.') {
            digits.push_back(character);
        }
    }
    // to_chars writes no terminator, hence the string copy; atoi accepts the leading plus, so
    // "+03" gives 3.
    const int exponent = std::atoi(std::string(scientific.substr(exponentMark + 1)).c_str());

    std::string text = negative ? "-" : "";
    if (exponent < 0) {
        text += "0.";
        // 0.00123 arrives as digits "123" with exponent -3, so two zeros go in: "0.00123".
        text.append(static_cast<std::size_t>(-exponent - 1), '0');
        text += digits;
        return text;
    }
    // 1234.5 has digits "12345" and exponent 3, so four digits precede the point; 1200 has just
    // "12" and is padded to "1200.0".
    const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integerDigits) {
        text += digits;
        text.append(integerDigits - digits.size(), '0');
        text += ".0";
    } else {
        text += digits.substr(0, integerDigits);
        text += '.';
        text += digits.substr(integerDigits);
    }
    return text;
}

}  // namespace plovtern
