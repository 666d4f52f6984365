/*
 * Builds install receipt records and converts them to and from JSON. The factory gathers the
 * binding, the status, the metadata and, for a failed install, the error into the input body, and
 * uses one idempotency key both inside that body and as the record's local id. Writing and reading
 * mirror each other, so a field added on one side needs its counterpart on the other. Reading is
 * strict: one known member of the wrong type rejects the record instead of falling back to a
 * default.
 */
#include "director_install/DirectorPackInstallReceiptRecord.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "platform/Bundle.hpp"
#include "platform/ISO8601.hpp"
#include "platform/Text.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

// A null result covers both a missing member and one of another type, so fromJSON rejects the two
// cases with one check.
const std::string* stringMember(const JSONValue::Object& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : found->second.string();
}

// False when the member is there with a type other than string; null counts as absent.
bool readOptionalString(const JSONValue::Object& object, const std::string& key, std::optional<std::string>& out) {
    const auto found = object.find(key);
    if (found == object.end() || found->second.isNull()) return true;
    const auto* text = found->second.string();
    if (!text) return false;
    out = *text;
    return true;
}

// Accepts a whole number whichever way it was written: 3.0 gives 3, while 3.5 is refused because
// its floor is 3. The value arrives as a double, which holds each integer exactly only up to 2^53.
std::optional<std::int64_t> integralNumber(const JSONValue& value) {
    const double* number = value.number();
    if (!number || !std::isfinite(*number) || std::floor(*number) != *number) return std::nullopt;
    // 2^63 itself does not fit.
    if (*number < -9223372036854775808.0 || *number >= 9223372036854775808.0) return std::nullopt;
    // The range check has to come first, because casting a double that does not fit the integer
    // type is undefined behaviour.
    return static_cast<std::int64_t>(*number);
}

// The failure's code and message for a "failed" receipt.
std::pair<std::string, std::string> receiptFailure(const std::exception_ptr& error) {
    // std::rethrow_exception requires a non-null pointer, so the case without an error is answered
    // before it.
    if (!error) return {"native_error", "unknown"};
    // Rethrowing recovers the type of the stored exception. The bridge failure is matched first so
    // that its own code is kept; the other branches share "native_error".
    try {
        std::rethrow_exception(error);
    } catch (const DesktopBridgeFailure& failure) {
        return {failure.code, failure.message};
    } catch (const std::exception& other) {
        return {"native_error", other.what()};
    } catch (...) {
        return {"native_error", "unknown error"};
    }
}

}  // namespace

JSONValue DirectorPackInstallReceiptRecord::json() const {
    JSONValue::Object object{
        {"localId", localId},
        {"versionId", versionId},
        {"input", input},
        {"retryCount", static_cast<long long>(retryCount)},
        {"createdAt", createdAt},
        {"updatedAt", updatedAt},
    };
    if (nextRetryAt) object.emplace("nextRetryAt", *nextRetryAt);
    if (latestError) object.emplace("latestError", *latestError);
    return object;
}

std::optional<DirectorPackInstallReceiptRecord> DirectorPackInstallReceiptRecord::fromJSON(const JSONValue& value) {
    const auto* object = value.object();
    if (!object) return std::nullopt;
    DirectorPackInstallReceiptRecord record;
    const auto* localId = stringMember(*object, "localId");
    const auto* versionId = stringMember(*object, "versionId");
    const auto* createdAt = stringMember(*object, "createdAt");
    const auto* updatedAt = stringMember(*object, "updatedAt");
    const auto input = object->find("input");
    const auto retryCount = object->find("retryCount");
    // For the input only presence is checked: a JSON value of whatever type, null included, is
    // taken over as it is.
    if (!localId || !versionId || !createdAt || !updatedAt || input == object->end() ||
        retryCount == object->end()) {
        return std::nullopt;
    }
    // The sign is not checked here; the reporter's retryDelay treats a negative count like zero.
    const auto count = integralNumber(retryCount->second);
    if (!count) return std::nullopt;
    record.localId = *localId;
    record.versionId = *versionId;
    record.input = input->second;
    record.retryCount = *count;
    record.createdAt = *createdAt;
    record.updatedAt = *updatedAt;
    if (!readOptionalString(*object, "nextRetryAt", record.nextRetryAt) ||
        !readOptionalString(*object, "latestError", record.latestError)) {
        return std::nullopt;
    }
    return record;
}

DirectorPackInstallReceiptRecord DirectorPackInstallReceiptFactory::make(
    const DesktopDirectorPackBindingPayload& binding, const std::string& status, const std::string& attemptId,
    const std::string& stage, bool cacheHit, const std::exception_ptr& error, const JSONValue::Object& metadata,
    std::optional<std::string> clientVersion, std::chrono::system_clock::time_point now) {
    // Version "v1", attempt "a7" and status "failed" give "director-install:v1:a7:failed". The
    // stage is not part of the key, so two receipts that differ only in stage count as the same
    // one when the reporter looks for duplicates.
    const std::string idempotencyKey = "director-install:" + binding.versionId + ":" + attemptId + ":" + status;
    JSONValue::Object input{
        {"bindingId", binding.bindingId},
        {"status", status},
        {"clientVersion", clientVersion ? std::move(*clientVersion) : defaultClientVersion()},
        {"idempotencyKey", idempotencyKey},
        {"metadata", receiptMetadata(binding, stage, cacheHit, metadata)},
    };
    if (status == "failed") {
        auto [code, message] = receiptFailure(error);
        input.emplace("errorCode", std::move(code));
        // The limit counts grapheme clusters, so the stored message can take more than 1000 bytes.
        input.emplace("errorMessage", prefixOfCharacters(message, maximumErrorMessageLength));
    }
    const std::string timestamp = formatISO8601(now);
    DirectorPackInstallReceiptRecord record;
    record.localId = idempotencyKey;
    record.versionId = binding.versionId;
    record.input = std::move(input);
    record.createdAt = timestamp;
    record.updatedAt = timestamp;
    return record;
}

JSONValue::Object DirectorPackInstallReceiptFactory::receiptMetadata(const DesktopDirectorPackBindingPayload& binding,
                                                                     const std::string& stage, bool cacheHit,
                                                                     const JSONValue::Object& metadata) {
    JSONValue::Object result{
        {"stage", stage},
        {"cacheHit", cacheHit},
        {"projectId", binding.projectId},
        {"packId", binding.packId},
        {"versionNo", static_cast<long long>(binding.versionNo)},
        {"runtimeMode", binding.runtimeMode},
        {"packObjectId", binding.packObject.objectId},
        {"packSha256", binding.packObject.sha256},
    };
    // insert_or_assign lets the caller win: metadata holding its own "stage" replaces the one set
    // above, where a plain insert would keep the first value.
    for (const auto& [key, value] : metadata) result.insert_or_assign(key, value);
    return result;
}

std::string DirectorPackInstallReceiptFactory::defaultClientVersion() {
    if (const auto bundle = Bundle::main()) {
        if (auto version = bundle->shortVersionString()) return *version;
    }
    return "0.1.0";
}

// Walks grapheme cluster boundaries and cuts at the last one reached. For "e", a combining acute
// accent and "a" (1 + 2 + 1 bytes) with a count of 1, the first boundary is at byte 3, so the
// letter keeps its accent.
std::string prefixOfCharacters(const std::string& text, std::size_t count) {
    const std::string valid = replacingInvalidUTF8(text);
    if (valid.size() <= count) return valid;  // never more characters than bytes
    UErrorCode status = U_ZERO_ERROR;
    // The UText reads the bytes of `valid` in place, so that string must stay alive and unchanged
    // while the iterator is in use.
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, valid.data(), static_cast<std::int64_t>(valid.size()), &status), &utext_close);
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // ICU calls do nothing once the status holds a failure, so one check covers both opening the
    // text and creating the iterator. On failure the text is returned uncut.
    if (U_FAILURE(status) || !characters) return valid;
    characters->setText(utext.get(), status);
    if (U_FAILURE(status)) return valid;
    // The first boundary is 0, so a count of zero skips the loop and yields an empty string.
    std::int32_t end = characters->first();
    for (std::size_t taken = 0; taken < count; ++taken) {
        const std::int32_t next = characters->next();
        // The text ran out of characters before the count did, as happens when characters take
        // several bytes each, so it is returned whole.
        if (next == icu::BreakIterator::DONE) return valid;
        end = next;
    }
    // UText over UTF-8 counts its native indices in bytes.
    return valid.substr(0, static_cast<std::size_t>(end));
}

}  // namespace plovtern
