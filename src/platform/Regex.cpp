#include "platform/Regex.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace plovtern {

namespace {

icu::UnicodeString unicodeFromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// The few patterns a process uses (they come from the policy) are compiled once: a compiled pattern is
// immutable and may be shared between threads, each match gets its own matcher. Null for a pattern that
// does not compile.
std::shared_ptr<const icu::RegexPattern> compiledPattern(std::string_view pattern) {
    static std::mutex lock;
    static std::unordered_map<std::string, std::shared_ptr<const icu::RegexPattern>> compiled;
    constexpr std::size_t kept = 64;
    {
        const std::lock_guard guard(lock);
        if (const auto found = compiled.find(std::string(pattern)); found != compiled.end()) return found->second;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::shared_ptr<const icu::RegexPattern> made(icu::RegexPattern::compile(unicodeFromUTF8(pattern), 0, status));
    if (U_FAILURE(status)) made.reset();
    const std::lock_guard guard(lock);
    if (compiled.size() >= kept) compiled.clear();
    compiled.emplace(std::string(pattern), made);
    return made;
}

template <class Match>
bool evaluate(std::string_view pattern, std::string_view text, Match match) {
    const auto compiled = compiledPattern(pattern);
    if (!compiled) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = unicodeFromUTF8(text);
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
