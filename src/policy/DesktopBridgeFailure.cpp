/*
 * Builds the texts of a failure. The short text is fixed at construction for what(), while
 * description() adds the details as JSON when they can be written, and failureDescription picks
 * the fullest text for an exception of unknown type.
 */
#include "policy/DesktopBridgeFailure.hpp"

#include <cmath>

#include "platform/JSONTextWriter.hpp"

namespace plovtern {

namespace {

// Recurses through objects and arrays; text, booleans and null pass, so a single NaN or infinity
// at any depth is what makes it false.
bool allNumbersFinite(const JSONValue& value) {
    if (const double* n = value.number()) return std::isfinite(*n);
    if (const auto* object = value.object()) {
        for (const auto& [key, member] : *object)
            if (!allNumbersFinite(member)) return false;
    }
    if (const auto* array = value.array()) {
        for (const auto& element : *array)
            if (!allNumbersFinite(element)) return false;
    }
    return true;
}

}  // namespace

DesktopBridgeFailure::DesktopBridgeFailure(std::string code, std::string message, std::optional<JSONValue> details)
    : code(std::move(code)), message(std::move(message)), details(std::move(details)) {
    // Stored because what() is noexcept and returns a pointer that must outlive the call. Later
    // changes to code or message do not reach it.
    what_ = errorDescription();
}

std::string DesktopBridgeFailure::errorDescription() const { return code + ": " + message; }

std::string DesktopBridgeFailure::description() const {
    std::string text = errorDescription();
    if (!details) return text;
    // Only an object or an array with finite numbers throughout is a valid document.
    if (!details->object() && !details->array()) return text;
    // JSON has no spelling for NaN or infinity.
    if (!allNumbersFinite(*details)) return text;
    try {
        return text + " details=" + jsontext::text(*details);
    } catch (const JSONTextUnwritable&) {
        return text;  // text that is not UTF-8: the description never fails
    }
}

// The pointer must hold an exception, since rethrowing a null one is undefined. The derived
// handler must stay before std::exception, or the details would be lost.
std::string failureDescription(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DesktopBridgeFailure& bridgeFailure) {
        return bridgeFailure.description();
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace plovtern
