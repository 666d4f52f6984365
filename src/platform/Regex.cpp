#include "platform/Regex.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>

namespace plovtern {

namespace {

icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

template <class Match>
bool evaluate(std::string_view pattern, std::string_view text, Match match) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(fromUTF8(pattern), 0, status));
    if (U_FAILURE(status)) return false;
    const icu::UnicodeString input = fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
    if (U_FAILURE(status)) return false;
    const bool matched = match(*matcher, status);
    return U_SUCCESS(status) && matched;
}

}  // namespace

bool regexSearch(std::string_view pattern, std::string_view text) {
    return evaluate(pattern, text, [](icu::RegexMatcher& m, UErrorCode& status) { return m.find(0, status); });
}

bool regexMatchesWhole(std::string_view pattern, std::string_view text) {
    return evaluate(pattern, text, [](icu::RegexMatcher& m, UErrorCode& status) { return m.matches(status); });
}

}  // namespace plovtern
