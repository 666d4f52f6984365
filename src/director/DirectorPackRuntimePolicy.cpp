/*
 * Works out two on/off settings, each from an environment variable first and an Info.plist entry
 * second. resolve looks up both sources, boolValue picks the one that counts, and parseBool turns
 * text into a flag. Along the way nullopt means that there is no usable answer, and resolve takes
 * that as off.
 */
#include "director/DirectorPackRuntimePolicy.hpp"

#include <string>

#include "platform/JSONValue.hpp"
#include "platform/Text.hpp"

namespace plovtern {

namespace {

// One setting: a variable that is set decides alone, even when its text means nothing, so a typo in the
// environment switches the setting off rather than letting the Info.plist value through.
std::optional<bool> boolValue(const std::optional<std::string>& environmentValue, const JSONValue* fallback) {
    if (environmentValue) return DirectorPackRuntimePolicy::parseBool(*environmentValue);
    if (fallback == nullptr) return std::nullopt;
    // An Info.plist value may be a boolean, text or a number. A number is on unless it is zero, so
    // the number 2 switches the setting on while the text "2" means nothing to parseBool.
    if (const bool* flag = fallback->boolean()) return *flag;
    if (const std::string* text = fallback->string()) return DirectorPackRuntimePolicy::parseBool(*text);
    if (const double* number = fallback->number()) return *number != 0;
    return std::nullopt;
}

// Null stands for no bundle, an info dictionary that is no object, or an absent key; boolValue
// treats all three as unset.
const JSONValue* infoValue(const std::optional<Bundle>& bundle, std::string_view key) {
    if (!bundle) return nullptr;
    const JSONValue::Object* info = bundle->infoDictionary().object();
    if (info == nullptr) return nullptr;
    const auto it = info->find(std::string(key));
    return it == info->end() ? nullptr : &it->second;
}

}  // namespace

DirectorPackRuntimePolicy DirectorPackRuntimePolicy::resolve(const Environment& environment,
                                                             const std::optional<Bundle>& bundle) {
    const bool autoplay =
        boolValue(environment.value(autoplayEnvironmentVariable), infoValue(bundle, autoplayInfoKey)).value_or(false);
    const bool force =
        boolValue(environment.value(forceEnvironmentVariable), infoValue(bundle, forceInfoKey)).value_or(false);
    // Force counts only together with autoplay: autoplay off and force on give two false flags.
    return {.autoplayFirstActionOnBootstrap = autoplay, .forceAutoplayFirstAction = autoplay && force};
}

std::optional<bool> DirectorPackRuntimePolicy::parseBool(std::string_view text) {
    const auto normalized = lowercased(trimmingWhitespaceAndNewlines(text));
    if (normalized == "1" || normalized == "true" || normalized == "yes" || normalized == "y" || normalized == "on") {
        return true;
    }
    if (normalized == "0" || normalized == "false" || normalized == "no" || normalized == "n" || normalized == "off") {
        return false;
    }
    return std::nullopt;
}

}  // namespace plovtern
