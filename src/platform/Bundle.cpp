/*
 * Locates an application bundle, builds the paths inside it and answers questions about its
 * Info.plist. The constructor reads the property list through loadInfo, and the later lookups go
 * through that one immutable object, so a change on disk shows only in a newly constructed Bundle.
 * Failures to read are logged and leave an empty dictionary, so construction goes on and the
 * lookups give nullopt. Paths are composed from the bundle path without checking the disk, except
 * for resources, which must exist.
 */
#include "platform/Bundle.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "platform/Log.hpp"
#include "platform/PropertyList.hpp"

namespace plovtern {
namespace {

// Returns a non-null pointer to an object on every path, which infoString relies on when it
// dereferences without a check. A missing file is silent; one that cannot be parsed or is not a
// dictionary is logged.
std::shared_ptr<const JSONValue> loadInfo(const std::filesystem::path& infoPlist) {
    std::error_code error;
    // With an error code, exists reports false instead of throwing, so a path that cannot be
    // examined counts as missing.
    if (!std::filesystem::exists(infoPlist, error)) {
        return std::make_shared<const JSONValue>(JSONValue::Object());
    }
    try {
        const nlohmann::json tree = PropertyList::readFile(infoPlist);
        if (tree.is_object()) {
            // The reader's nesting limit is JSONValue's, and it makes no binary values, so this always converts.
            if (auto info = JSONValue::fromAny(tree)) {
                return std::make_shared<const JSONValue>(std::move(*info));
            }
            log("Plovtern bundle Info.plist unreadable at " + infoPlist.string());
        } else {
            log("Plovtern bundle Info.plist is not a dictionary at " + infoPlist.string());
        }
    } catch (const std::exception& failure) {
        log("Plovtern bundle Info.plist unreadable at " + infoPlist.string() + ": " + failure.what());
    }
    return std::make_shared<const JSONValue>(JSONValue::Object());
}

}  // namespace

// The info is loaded from the member, since the parameter has already been moved from; bundlePath_
// must therefore stay declared before info_.
Bundle::Bundle(std::filesystem::path bundlePath)
    : bundlePath_(std::move(bundlePath)), info_(loadInfo(bundlePath_ / "Contents" / "Info.plist")) {}

std::optional<Bundle> Bundle::main() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    return containingExecutable(executable);
}

// Judges the path's text alone and touches no files. "/opt/Pet.app/Contents/MacOS/pet" yields
// "/opt/Pet.app"; the names must match in case too.
std::optional<Bundle> Bundle::containingExecutable(const std::filesystem::path& executable) {
    const std::filesystem::path macOS = executable.parent_path();
    const std::filesystem::path contents = macOS.parent_path();
    const std::filesystem::path bundle = contents.parent_path();
    if (macOS.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app") {
        return std::nullopt;
    }
    return Bundle(bundle);
}

std::filesystem::path Bundle::contentsPath() const { return bundlePath_ / "Contents"; }

std::filesystem::path Bundle::executablePath() const {
    // An empty name falls back to the stem as well, or the result would be the MacOS directory
    // itself. "Pet.app" gives "Pet".
    const auto name = infoString("CFBundleExecutable");
    return contentsPath() / "MacOS" / (name && !name->empty() ? std::filesystem::path(*name) : bundlePath_.stem());
}

std::filesystem::path Bundle::privateFrameworksPath() const { return contentsPath() / "Frameworks"; }

std::filesystem::path Bundle::resourcePath() const { return contentsPath() / "Resources"; }

std::filesystem::path Bundle::infoPlistPath() const { return contentsPath() / "Info.plist"; }

const JSONValue& Bundle::infoDictionary() const { return *info_; }

std::optional<std::string> Bundle::infoString(std::string_view key) const {
    const JSONValue::Object& info = *info_->object();
    const auto found = info.find(std::string(key));
    // A value of another type is treated like a missing key, so callers need only one check.
    if (found == info.end() || found->second.string() == nullptr) {
        return std::nullopt;
    }
    return *found->second.string();
}

std::optional<std::string> Bundle::bundleIdentifier() const { return infoString("CFBundleIdentifier"); }

std::optional<std::string> Bundle::shortVersionString() const { return infoString("CFBundleShortVersionString"); }

std::optional<std::string> Bundle::bundleVersion() const { return infoString("CFBundleVersion"); }

std::optional<std::filesystem::path> Bundle::urlForResource(std::string_view name, std::string_view extension,
                                                            std::string_view subdirectory) const {
    // Without this, an empty name and extension would find the resource directory itself.
    if (name.empty()) {
        return std::nullopt;
    }
    std::string fileName(name);
    if (!extension.empty()) {
        // Accepts "png" and ".png" alike; one leading dot is dropped before the separator is
        // added.
        if (extension.front() == '.') {
            extension.remove_prefix(1);
        }
        fileName += '.';
        fileName += extension;
    }
    std::filesystem::path candidate = resourcePath();
    if (!subdirectory.empty()) {
        candidate /= subdirectory;
    }
    candidate /= fileName;
    std::error_code error;
    if (!std::filesystem::exists(candidate, error)) {
        return std::nullopt;
    }
    return candidate;
}

}  // namespace plovtern
