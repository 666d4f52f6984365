#include "director_install/DirectorPackExecutablePayloadPolicy.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "platform/Text.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern::DirectorPackExecutablePayloadPolicy {

namespace {

namespace fs = std::filesystem;

DesktopBridgeFailure executablePayloadFailure(const std::string& path) {
    return DesktopBridgeFailure("archive_entry_path_invalid",
                                "Director pack path cannot point to executable payload types",
                                JSONValue(JSONValue::Object{{"path", path}}));
}

bool isForbiddenComponent(std::string_view component) {
    const std::string lower = lowercased(component);
    const std::size_t dot = lower.rfind('.');
    if (dot == std::string::npos || dot + 1 == lower.size()) return false;
    return forbiddenExtensions().contains(lower.substr(dot + 1));
}

void check(const std::optional<std::string>& path) {
    if (path && containsForbiddenExecutableComponent(*path)) throw executablePayloadFailure(*path);
}

// Only folders and plain files that nobody may execute are data.
bool isPlainData(const fs::file_status& status) {
    switch (status.type()) {
        case fs::file_type::directory:
            return true;
        case fs::file_type::regular: {
            constexpr fs::perms executable = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
            return (status.permissions() & executable) == fs::perms::none;
        }
        default:
            return false;  // links, devices, FIFOs, sockets, anything unknown
    }
}

// The tree's own name, for a failure that concerns the tree as a whole.
std::string rootName(const fs::path& directory) {
    fs::path normal = directory.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();
    return normal.filename().string();
}

}  // namespace

const std::unordered_set<std::string>& forbiddenExtensions() {
    static const std::unordered_set<std::string> extensions{
        // application bundles and plug-ins
        "app", "appex", "framework", "plugin", "xpc",
        // native programs, libraries and installers
        "exe", "dll", "dylib", "so", "msi",
        // shell and command scripts
        "sh", "bash", "zsh", "fish", "command", "bat", "cmd", "ps1", "scpt",
        // script languages and runtimes
        "py", "rb", "pl", "php", "js", "cjs", "mjs", "jsx", "ts", "tsx", "node", "wasm",
        // compiled languages, source and headers
        "c", "cc", "cpp", "cxx", "h", "hh", "hpp", "m", "mm", "swift",
        // JVM programs and build scripts
        "jar", "class", "gradle", "kts"};
    return extensions;
}

bool containsForbiddenExecutableComponent(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start && isForbiddenComponent(path.substr(start, slash - start))) return true;
        start = slash + 1;
    }
    return false;
}

void validateManifest(const DirectorPackManifestPayload& manifest) {
    for (const auto& action : manifest.actions) check(action.artifact);
    check(manifest.rules);
    check(manifest.screenEffects);
    for (const auto& asset : manifest.screenEffectAssets) check(asset.path);
    check(manifest.motionTimelines);
    if (manifest.signature) check(manifest.signature->signaturePath);
}

void validateExtractedDirectory(const fs::path& directory) {
    std::error_code error;
    const fs::file_status rootStatus = fs::symlink_status(directory, error);
    // A tree that cannot be looked at has not been shown to hold data only. A link in place of the tree
    // would have us judge somewhere else entirely.
    if (error || !fs::is_directory(rootStatus)) throw executablePayloadFailure(rootName(directory));

    // Folders still to read: their path and their path relative to the root ("" for the root).
    std::vector<std::pair<fs::path, std::string>> pending{{directory, std::string()}};
    while (!pending.empty()) {
        auto [folder, relativeFolder] = std::move(pending.back());
        pending.pop_back();
        fs::directory_iterator entries(folder, error);
        if (error) throw executablePayloadFailure(relativeFolder.empty() ? rootName(directory) : relativeFolder);
        const fs::directory_iterator end;
        while (entries != end) {
            const fs::directory_entry& entry = *entries;
            const std::string name = entry.path().filename().string();
            std::string relative = relativeFolder.empty() ? name : relativeFolder + "/" + name;
            // The folders above have passed already: the entry's own name decides.
            if (isForbiddenComponent(name)) throw executablePayloadFailure(relative);
            std::error_code statusError;
            const fs::file_status status = entry.symlink_status(statusError);
            if (statusError || !isPlainData(status)) throw executablePayloadFailure(relative);
            if (fs::is_directory(status)) pending.emplace_back(entry.path(), std::move(relative));
            entries.increment(error);
            // A listing that broke off may have hidden what came after.
            if (error) throw executablePayloadFailure(relativeFolder.empty() ? rootName(directory) : relativeFolder);
        }
    }
}

}  // namespace plovtern::DirectorPackExecutablePayloadPolicy
