#include "platform/LocalizedText.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace plovtern {

namespace {

icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// One collator for the process; ICU collators are not safe to share between threads without a lock.
struct SharedCollator {
    std::mutex lock;
    std::unique_ptr<icu::Collator> collator;

    SharedCollator() {
        UErrorCode status = U_ZERO_ERROR;
        // The C and POSIX locales map to ICU's "en_US_POSIX", whose collation is code-point order; a user
        // without a language setting gets the root collation instead, as a file browser would.
        const auto& user = icu::Locale::getDefault();
        const bool posix = std::string_view(user.getVariant()) == "POSIX";
        collator.reset(icu::Collator::createInstance(posix ? icu::Locale::getRoot() : user, status));
        if (U_FAILURE(status) || !collator) {
            status = U_ZERO_ERROR;
            collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        }
        if (!collator) return;
        status = U_ZERO_ERROR;
        // Secondary strength tells accents apart but not case.
        collator->setStrength(icu::Collator::SECONDARY);
        collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
};

SharedCollator& sharedCollator() {
    static SharedCollator shared;
    return shared;
}

}  // namespace

int localizedStandardCompare(std::string_view a, std::string_view b) {
    auto& shared = sharedCollator();
    if (shared.collator) {
        std::lock_guard guard(shared.lock);
        UErrorCode status = U_ZERO_ERROR;
        const auto result = shared.collator->compare(fromUTF8(a), fromUTF8(b), status);
        if (U_SUCCESS(status)) return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
    }
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

std::string capitalizingFirstCharacter(std::string_view text) {
    if (text.empty()) return std::string(text);
    int32_t offset = 0;
    UChar32 first = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, static_cast<int32_t>(text.size()), first);
    if (first < 0) return std::string(text);
    auto head = fromUTF8(text.substr(0, static_cast<std::size_t>(offset)));
    head.toUpper(icu::Locale::getRoot());
    std::string result;
    head.toUTF8String(result);
    result.append(text.substr(static_cast<std::size_t>(offset)));
    return result;
}

}  // namespace plovtern
