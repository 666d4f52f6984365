#pragma once

#include <string>

namespace plovtern {

// The shortest text that reads back as the same double, always with a fraction or an exponent:
// decimal for 1e-4 <= |x| <= 2^53 ("12.0", "0.0001", "9007199254740992.0"), exponential
// otherwise ("1e-05", "1e+16", "5e-324"). Zero is "0.0" / "-0.0"; non-finite values are
// "nan", "inf" and "-inf".
std::string formatDouble(double value);

}  // namespace plovtern
