/*
 * Saves a runtime index as a JSON package in the pet's directory and rebuilds the index from it.
 * Writing goes from index to payload, with paths made relative to the pet directory, then to text
 * and an atomic file write. Reading goes through jsonFileCache to a payload, whose records are
 * checked and whose paths are joined to the pet directory again, while each version's manifest is
 * read from its own directory. Because the store reads through the cache but writes around it, a
 * write has to be followed by invalidating the entry.
 */
#include "localcache/InstalledPetRuntimePackage.hpp"

#include <system_error>
#include <utility>

#include "localcache/JSONFieldReading.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"
#include "platform/JSONTextWriter.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace fs = std::filesystem;

namespace {

// Stamped by fromIndex and required exactly by runtimeIndex, so raising it makes packages already
// on disk fail as invalid until they are written again.
constexpr std::int64_t currentSchemaVersion = 1;

DesktopBridgeFailure pathInvalid() {
    return DesktopBridgeFailure("runtime_package_path_invalid", "Runtime package path is invalid");
}

DesktopBridgeFailure packageInvalid() {
    return DesktopBridgeFailure("runtime_package_invalid", "Runtime package is invalid");
}

// The absolute, lexically standardised form: dot segments resolved, symbolic links left alone.
std::string standardizedAbsolute(const fs::path& location) {
    // A relative location is resolved against the current directory, so both sides of a comparison
    // must be taken under the same one.
    return fs::absolute(location).lexically_normal().string();
}

// location relative to petDirectory; throws when it is not strictly below it.
std::string relativePath(const fs::path& petDirectory, const fs::path& location) {
    auto base = standardizedAbsolute(petDirectory);
    // The closing slash makes the prefix test stop at a whole name: with base "/pets/cat/",
    // "/pets/cat2/f.png" does not match, while "/pets/cat/v1/../v2/f.png" normalises first and
    // gives "v2/f.png".
    if (base.empty() || base.back() != '/') base += '/';
    auto target = standardizedAbsolute(location);
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    // The size test matters when petDirectory is the root: base and target can then both be "/",
    // which passes the prefix test but leaves no relative part.
    if (!target.starts_with(base) || target.size() == base.size()) throw pathInvalid();
    return target.substr(base.size());
}

// petDirectory joined with a relative path read from the file; refuses anything that could leave it.
fs::path safeURL(const fs::path& petDirectory, const std::string& relative) {
    // A leading slash must be refused before joining, because operator/= with an absolute path
    // replaces what is on its left.
    if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string::npos) throw pathInvalid();
    fs::path location = petDirectory;
    std::size_t start = 0;
    while (true) {
        // Takes one piece per turn: for "v1/f.png" the slash at 2 gives "v1" and start 3, then no
        // slash is found and "f.png" is the last piece. A doubled or trailing slash produces an
        // empty piece and is refused, as are dot segments.
        const auto end = relative.find('/', start);
        const auto piece = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (piece.empty() || piece == "." || piece == "..") throw pathInvalid();
        location /= piece;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return location;
}

using Animation = InstalledPetRuntimePackagePayload::Animation;

// Members in key order. fps is written as the double it is (12.0), as the file has always had it.
void writeAnimation(JSONTextStreamWriter& writer, const Animation& animation) {
    writer.beginObject();
    writer.stringMember("actionId", animation.actionId);
    writer.stringMember("actionVersionDirectory", animation.actionVersionDirectory);
    writer.stringMember("actionVersionId", animation.actionVersionId);
    writer.key("fps");
    writer.floatingNumber(animation.fps);
    writer.integerMember("frameCount", animation.frameCount);
    writer.key("framePaths");
    writer.strings(animation.framePaths);
    writer.stringMember("loopType", animation.loopType);
    writer.optionalStringMember("renderTransform", animation.renderTransform);
    writer.optionalStringMember("sourceActionId", animation.sourceActionId);
    writer.optionalStringMember("sourceActionVersionId", animation.sourceActionVersionId);
    writer.endObject();
}

// Reads the fields without comparing them. Whether frameCount fits framePaths, and actionId the
// key it is stored under, is checked later in runtimeIndex.
Animation animationFromJSON(const JSONValue& json) {
    const auto fields = jsonfield::cacheRecordFields(json, "actionId");
    Animation animation;
    animation.actionId = fields.requiredString("actionId");
    animation.actionVersionId = fields.requiredString("actionVersionId");
    animation.sourceActionId = fields.optionalString("sourceActionId");
    animation.sourceActionVersionId = fields.optionalString("sourceActionVersionId");
    animation.renderTransform = fields.optionalString("renderTransform");
    animation.actionVersionDirectory = fields.requiredString("actionVersionDirectory");
    animation.framePaths = fields.requiredStrings("framePaths");
    animation.frameCount = fields.requiredInteger("frameCount");
    animation.fps = fields.requiredNumber("fps");
    animation.loopType = fields.requiredString("loopType");
    return animation;
}

}  // namespace

// Accepts whatever schemaVersion and petId the file holds; runtimeIndex judges them, so a payload
// from here is not yet known to be usable.
InstalledPetRuntimePackagePayload InstalledPetRuntimePackagePayload::fromJSON(const JSONValue& json) {
    const auto fields = jsonfield::cacheRecordFields(json, "schemaVersion");
    InstalledPetRuntimePackagePayload payload;
    payload.schemaVersion = fields.requiredInteger("schemaVersion");
    payload.petId = fields.requiredString("petId");
    payload.generatedAt = fields.requiredString("generatedAt");
    payload.initialActionId = fields.optionalString("initialActionId");
    payload.actionOrder = fields.requiredStrings("actionOrder");
    for (const auto& [id, record] : fields.requiredObject("animations")) {
        payload.animations.emplace(id, animationFromJSON(record));
    }
    return payload;
}

// The writer emits members in the order of these calls, which is ascending by key. A new member
// belongs at its alphabetical place here and in writeAnimation.
std::string InstalledPetRuntimePackagePayload::jsonText() const {
    JSONTextStreamWriter writer(JSONTextStreamWriter::Layout::indented);
    writer.beginObject();
    writer.key("actionOrder");
    writer.strings(actionOrder);
    writer.key("animations");
    writer.beginObject();
    for (const auto& [id, animation] : animations) {
        writer.key(id);
        writeAnimation(writer, animation);
    }
    writer.endObject();
    writer.stringMember("generatedAt", generatedAt);
    writer.optionalStringMember("initialActionId", initialActionId);
    writer.stringMember("petId", petId);
    writer.integerMember("schemaVersion", schemaVersion);
    writer.endObject();
    return writer.take();
}

// Throws when an action's directory or frame is not below petDirectory, so an index built for
// another directory gives no payload at all.
InstalledPetRuntimePackagePayload InstalledPetRuntimePackagePayload::fromIndex(
    const InstalledPetRuntimeIndex& index, const fs::path& petDirectory, std::string generatedAt,
    const DesktopPolicyProvider& policyProvider) {
    InstalledPetRuntimePackagePayload payload;
    for (const auto& id : index.actionOrder) {
        const auto action = index.action(id);
        if (!action) continue;
        Animation animation;
        animation.actionId = action->actionId;
        animation.actionVersionId = action->actionVersionId;
        animation.sourceActionId = action->sourceActionId;
        animation.sourceActionVersionId = action->sourceActionVersionId;
        animation.renderTransform = action->renderTransform;
        animation.actionVersionDirectory = relativePath(petDirectory, action->actionVersionDirectory);
        animation.framePaths.reserve(action->frameURLs.size());
        for (const auto& frame : action->frameURLs) animation.framePaths.push_back(relativePath(petDirectory, frame));
        // Counted from the paths just written, not taken from the manifest, because runtimeIndex
        // requires the two to be equal.
        animation.frameCount = static_cast<std::int64_t>(animation.framePaths.size());
        animation.fps = action->manifest.fps;
        animation.loopType = action->manifest.loopType;
        payload.animations.insert_or_assign(id, std::move(animation));
    }
    // Recorded for readers of the payload; runtimeIndex does not use it, and a rebuilt index works
    // out its initial action from the policy again.
    if (const auto initial = index.initialAction(policyProvider)) payload.initialActionId = initial->actionId;
    // Lists only ids that got an animation, since runtimeIndex throws on an id without a record.
    for (const auto& id : index.actionOrder) {
        if (payload.animations.contains(id)) payload.actionOrder.push_back(id);
    }
    payload.schemaVersion = currentSchemaVersion;
    payload.petId = index.petId;
    payload.generatedAt = std::move(generatedAt);
    return payload;
}

// Rebuilds all or nothing: the first bad record, path, frame or manifest throws. Animations that
// actionOrder does not name are ignored.
InstalledPetRuntimeIndex InstalledPetRuntimePackagePayload::runtimeIndex(const fs::path& petDirectory,
                                                                         LocalJSONFileCache& jsonFileCache,
                                                                         const DesktopPolicyProvider& policyProvider) const {
    if (schemaVersion != currentSchemaVersion || petId.empty()) throw packageInvalid();
    InstalledPetRuntimeIndex index{petId, {}, {}};
    for (const auto& id : actionOrder) {
        const auto record = animations.find(id);
        // The end() test must come first, as the others dereference the record. A record with
        // frameCount 3 and two framePaths fails here, and so does one with no frames.
        if (record == animations.end() || record->second.actionId != id || record->second.frameCount < 1 ||
            record->second.frameCount != static_cast<std::int64_t>(record->second.framePaths.size())) {
            throw DesktopBridgeFailure("runtime_package_invalid", "Runtime package action is invalid");
        }
        const auto& animation = record->second;
        const auto versionDirectory = safeURL(petDirectory, animation.actionVersionDirectory);
        std::vector<fs::path> frameURLs;
        frameURLs.reserve(animation.framePaths.size());
        for (const auto& framePath : animation.framePaths) {
            auto frameURL = safeURL(petDirectory, framePath);
            // With the error_code overload, a frame that cannot be examined counts as missing and
            // does not raise a filesystem_error.
            std::error_code error;
            if (!fs::exists(frameURL, error)) {
                throw DesktopBridgeFailure("runtime_package_frame_missing", "Runtime package frame is missing");
            }
            frameURLs.push_back(std::move(frameURL));
        }
        // The package holds no full manifest, so it is read from the version directory. The
        // rebuilt action's fps and loopType therefore come from that manifest, not from the copies
        // in the package.
        const auto manifestJSON = jsonFileCache.readJSONObject(
            appendingPathComponent(versionDirectory, policyProvider.policy.cache.actionVersionManifestFileName));
        InstalledPetRuntimeAction action{animation.actionId,
                                         animation.actionVersionId,
                                         animation.sourceActionId,
                                         animation.sourceActionVersionId,
                                         animation.renderTransform,
                                         ActionVersionManifestPayload::fromJSON(manifestJSON, policyProvider),
                                         versionDirectory,
                                         std::move(frameURLs)};
        index.actions.insert_or_assign(id, std::move(action));
    }
    // Keeps the order of the file; nothing is sorted again here.
    for (const auto& id : actionOrder) {
        if (index.actions.contains(id)) index.actionOrder.push_back(id);
    }
    return index;
}

// Used by both write and readPayload, so they agree on the path, which also has to match the one
// invalidated in the cache.
fs::path InstalledPetRuntimePackageStore::packageURL(const std::string& petId) const {
    return appendingPathComponent(paths.petDirectory(petId), policyProvider.policy.cache.petRuntimeManifestFileName);
}

fs::path InstalledPetRuntimePackageStore::write(const InstalledPetRuntimeIndex& index) const {
    const auto petDirectory = paths.petDirectory(index.petId);
    // Must precede the file write, as the pet may have no directory yet; an existing one is left
    // as it is.
    fs::create_directories(petDirectory);
    const auto generatedAt = formatISO8601(dateProvider(), /*withMilliseconds=*/true);
    // Built before the target is touched, so a path failure leaves an earlier package in place.
    const auto payload = InstalledPetRuntimePackagePayload::fromIndex(index, petDirectory, generatedAt, policyProvider);
    const auto target = packageURL(index.petId);
    writeAtomically(target, payload.jsonText());
    // Has to come after the write: dropped earlier, the entry could be filled again with the old
    // content by a read in between.
    jsonFileCache->invalidate(target);
    return target;
}

// Returns the payload without the checks of readIndex, neither comparing petId nor looking at
// frames.
InstalledPetRuntimePackagePayload InstalledPetRuntimePackageStore::readPayload(const std::string& petId) const {
    return jsonFileCache->readDecodable<InstalledPetRuntimePackagePayload>(packageURL(petId));
}

InstalledPetRuntimeIndex InstalledPetRuntimePackageStore::readIndex(const std::string& petId) const {
    const auto payload = readPayload(petId);
    // The rebuilt index takes its petId from the file, so without this test a package naming
    // another pet would be returned for the one asked for. The comparison is exact, against the id
    // as write received it in the index.
    if (payload.petId != petId) throw packageInvalid();
    return payload.runtimeIndex(paths.petDirectory(petId), *jsonFileCache, policyProvider);
}

}  // namespace plovtern
