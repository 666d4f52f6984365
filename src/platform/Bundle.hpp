#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/JSONValue.hpp"

namespace plovtern {

// A macOS-style bundle on disk: <X>.app/Contents/{MacOS, Frameworks, Resources, Info.plist}.
// Info.plist is read once, when the Bundle is made; copies share what was read.
class Bundle {
public:
    explicit Bundle(std::filesystem::path bundlePath);

    // The bundle the running executable lives in, or nullopt when it is not in one
    // (tests, tools, a bare build).
    static std::optional<Bundle> main();
    // The bundle for an executable at "<X>.app/Contents/MacOS/<name>", else nullopt.
    static std::optional<Bundle> containingExecutable(const std::filesystem::path& executable);

    const std::filesystem::path& bundlePath() const { return bundlePath_; }
    std::filesystem::path contentsPath() const;
    // Contents/MacOS/<CFBundleExecutable>, or the bundle's stem when Info.plist does not say.
    std::filesystem::path executablePath() const;
    std::filesystem::path privateFrameworksPath() const;
    std::filesystem::path resourcePath() const;
    std::filesystem::path infoPlistPath() const;

    // Always an object; an empty one when Info.plist is missing or unreadable.
    const JSONValue& infoDictionary() const;
    // The Info.plist value, when it is a string.
    std::optional<std::string> infoString(std::string_view key) const;
    std::optional<std::string> bundleIdentifier() const;
    std::optional<std::string> shortVersionString() const;
    std::optional<std::string> bundleVersion() const;

    // Resources/<subdirectory>/<name>.<extension> (no dot when extension is empty), when it exists.
    std::optional<std::filesystem::path> urlForResource(std::string_view name, std::string_view extension,
                                                        std::string_view subdirectory = {}) const;

private:
    std::filesystem::path bundlePath_;
    std::shared_ptr<const JSONValue> info_;
};

}  // namespace plovtern
