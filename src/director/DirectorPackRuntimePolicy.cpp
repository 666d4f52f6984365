#include "director/DirectorPackRuntimePolicy.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/Text.hpp"

namespace plovtern {

namespace {

// One setting: a variable that is set decides alone, even when its text means nothing, so a typo in the
// environment switches the setting off rather than letting the Info.plist value through.
std::optional<bool> boolValue(const std::optional<std::string>& environmentValue, const nlohmann::json* fallback) {
    if (environmentValue) return DirectorPackRuntimePolicy::parseBool(*environmentValue);
    if (fallback == nullptr) return std::nullopt;
    if (fallback->is_boolean()) return fallback->get<bool>();
    if (fallback->is_string()) return DirectorPackRuntimePolicy::parseBool(fallback->get_ref<const std::string&>());
    if (fallback->is_number_unsigned()) return fallback->get<std::uint64_t>() != 0;
    if (fallback->is_number_integer()) return fallback->get<std::int64_t>() != 0;
    if (fallback->is_number_float()) return fallback->get<double>() != 0;
    return std::nullopt;
}

const nlohmann::json* infoValue(const std::optional<Bundle>& bundle, std::string_view key) {
    if (!bundle) return nullptr;
    const auto& info = bundle->infoDictionary();
    if (!info.is_object()) return nullptr;
    const auto it = info.find(std::string(key));
    return it == info.end() ? nullptr : &*it;
}

}  // namespace

DirectorPackRuntimePolicy DirectorPackRuntimePolicy::resolve(const Environment& environment,
                                                             const std::optional<Bundle>& bundle) {
    const bool autoplay =
        boolValue(environment.value(autoplayEnvironmentVariable), infoValue(bundle, autoplayInfoKey)).value_or(false);
    const bool force =
        boolValue(environment.value(forceEnvironmentVariable), infoValue(bundle, forceInfoKey)).value_or(false);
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
