/*
 * Keeps one JSON file with an install record per pet and survives that file being damaged or lost.
 * Each mark goes through update, which loads the index, changes or adds the pet's record, sorts
 * and saves, all while holding turn_. Loading decodes the text through strict field readers; a
 * decoding failure there sends loadIndex into recovery, which keeps a copy, writes the marker file
 * and carries on from an empty index. The marker and recoveredEmpty_ then report the recovery
 * until clearRecoveredEmptyNow removes both. The task methods at the end wrap the blocking ones
 * and add no state of their own.
 */
#include "director_install/DirectorPackInstallStateStore.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "director_install/DirectorPackCachePaths.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"
#include "platform/JSONFields.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/JSONTextWriter.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view writeFailedLogPrefix = "Plovtern Director install state write failed: ";

// The noreturn mark lets the cases of fieldFailure end in a call to this without a break: control
// cannot fall into the next case.
[[noreturn]] void failDecoding(std::string_view key, const char* problem) {
    throw DirectorPackInstallStateDecodingError("install state key \"" + std::string(key) + "\" " + problem);
}

// The file's own words for each problem; a required member that is null is named as such, whatever it should
// have held.
void fieldFailure(const JSONFieldProblem& problem) {
    if (problem.kind == JSONFieldProblem::Kind::missing) failDecoding(problem.key, "is missing");
    if (problem.value && problem.value->isNull()) failDecoding(problem.key, "is null");
    switch (problem.expected) {
        // Three messages come out of this case. 1e19 lies between 2^63 and 2^64, so it "does not
        // fit an integer"; 1e20 and -1e19 fail that test but still hold a number, so each "is not
        // an integer"; a string holds none and "is not a number".
        case JSONFieldType::integer:
            // Whole numbers beyond 64 bits and below 2^64 are written as integers; further out they are not.
            if (problem.kind == JSONFieldProblem::Kind::outOfRange && *problem.value->number() > 0 &&
                *problem.value->number() < 18446744073709551616.0) {
                failDecoding(problem.key, "does not fit an integer");
            }
            // A whole number written with a fraction (2.0) still reads as that integer; 2.5 does not.
            failDecoding(problem.key, problem.value->number() ? "is not an integer" : "is not a number");
        case JSONFieldType::array:
            failDecoding(problem.key, "is not an array");
        // Every expected type without a case above is reported as text, so a new kind of field
        // read here needs its own case to get a fitting message.
        default:
            failDecoding(problem.key, "is not text");
    }
}

// Handing fieldFailure to JSONFields turns a bad member into the same exception type as a value
// that is no object, so loadIndex needs only one handler.
JSONFields fieldsOf(const JSONValue& value, const std::string& what) {
    if (const auto* object = value.object()) return JSONFields(*object, fieldFailure);
    throw DirectorPackInstallStateDecodingError(what + " is not an object");
}

// The first bad member throws and nothing on the way up to loadIndex catches it, so one bad
// version makes the whole file count as damaged, not just its own pet.
DirectorPackInstalledVersionRecord decodeInstalledVersion(const JSONValue& value) {
    const auto object = fieldsOf(value, "an installed version");
    DirectorPackInstalledVersionRecord record;
    record.versionId = object.requiredString("versionId");
    record.bindingId = object.requiredString("bindingId");
    record.projectId = object.requiredString("projectId");
    record.packId = object.requiredString("packId");
    record.versionNo = object.requiredInteger("versionNo");
    record.packSizeBytes = object.optionalInteger("packSizeBytes");
    record.packSha256 = object.requiredString("packSha256");
    record.manifestSha256 = object.optionalString("manifestSha256");
    record.installedAt = object.requiredString("installedAt");
    record.lastVerifiedAt = object.requiredString("lastVerifiedAt");
    return record;
}

DirectorPackInstallStateRecord decodeRecord(const JSONValue& value) {
    const auto object = fieldsOf(value, "a pet record");
    DirectorPackInstallStateRecord record;
    record.petId = object.requiredString("petId");
    record.bindingId = object.requiredString("bindingId");
    record.projectId = object.requiredString("projectId");
    record.packId = object.requiredString("packId");
    record.activeVersionId = object.optionalString("activeVersionId");
    record.desiredVersionId = object.requiredString("desiredVersionId");
    record.previousVersionId = object.optionalString("previousVersionId");
    record.status = object.requiredString("status");
    record.stage = object.requiredString("stage");
    record.packSha256 = object.requiredString("packSha256");
    record.manifestSha256 = object.optionalString("manifestSha256");
    record.latestErrorCode = object.optionalString("latestErrorCode");
    record.latestErrorMessage = object.optionalString("latestErrorMessage");
    record.installedAt = object.optionalString("installedAt");
    record.updatedAt = object.requiredString("updatedAt");
    // The key must be there even for a pet with nothing installed, which is written as an empty
    // array. The order in the file is kept.
    for (const auto& version : object.requiredArray("installedVersions")) {
        record.installedVersions.push_back(decodeInstalledVersion(version));
    }
    return record;
}

// Members in key order, as the file has always had them.
void writeInstalledVersion(JSONTextStreamWriter& writer, const DirectorPackInstalledVersionRecord& record) {
    writer.beginObject();
    writer.stringMember("bindingId", record.bindingId);
    writer.stringMember("installedAt", record.installedAt);
    writer.stringMember("lastVerifiedAt", record.lastVerifiedAt);
    writer.optionalStringMember("manifestSha256", record.manifestSha256);
    writer.stringMember("packId", record.packId);
    writer.stringMember("packSha256", record.packSha256);
    // An unset size leaves the key out, which decodeInstalledVersion reads back as unset; writing
    // 0 would claim a known size.
    if (record.packSizeBytes) writer.integerMember("packSizeBytes", *record.packSizeBytes);
    writer.stringMember("projectId", record.projectId);
    writer.stringMember("versionId", record.versionId);
    writer.integerMember("versionNo", record.versionNo);
    writer.endObject();
}

// Must stay in step with decodeRecord: a key that is required there but not written here would
// make the next load treat the store's own file as damaged.
void writeRecord(JSONTextStreamWriter& writer, const DirectorPackInstallStateRecord& record) {
    writer.beginObject();
    writer.optionalStringMember("activeVersionId", record.activeVersionId);
    writer.stringMember("bindingId", record.bindingId);
    writer.stringMember("desiredVersionId", record.desiredVersionId);
    writer.optionalStringMember("installedAt", record.installedAt);
    writer.key("installedVersions");
    writer.beginArray();
    for (const auto& version : record.installedVersions) {
        writer.element();
        writeInstalledVersion(writer, version);
    }
    writer.endArray();
    writer.optionalStringMember("latestErrorCode", record.latestErrorCode);
    writer.optionalStringMember("latestErrorMessage", record.latestErrorMessage);
    writer.optionalStringMember("manifestSha256", record.manifestSha256);
    writer.stringMember("packId", record.packId);
    writer.stringMember("packSha256", record.packSha256);
    writer.stringMember("petId", record.petId);
    writer.optionalStringMember("previousVersionId", record.previousVersionId);
    writer.stringMember("projectId", record.projectId);
    writer.stringMember("stage", record.stage);
    writer.stringMember("status", record.status);
    writer.stringMember("updatedAt", record.updatedAt);
    writer.endObject();
}

// "/" is never escaped; text that is not UTF-8 (an error's own description) is mended rather than failing the
// whole write.
JSONTextStreamWriter stateFileWriter() {
    return JSONTextStreamWriter(JSONTextStreamWriter::Layout::indented, 0, JSONInvalidUTF8::replace);
}

// The first `limit` user-perceived characters (extended grapheme clusters) of the text.
std::string prefixCharacters(const std::string& text, std::size_t limit) {
    // Every character takes at least one byte.
    if (text.size() <= limit) return text;
    // ICU calls do nothing when handed a status that already holds a failure, so one check after
    // both the text and the iterator are opened is enough. The fallback cuts at a byte and may
    // split a character; the replace mode of stateFileWriter mends that when the record is
    // written.
    UErrorCode status = U_ZERO_ERROR;
    // Declared before the iterator so that it is closed after it: the iterator reads through this
    // text.
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !utext || !characters) return text.substr(0, limit);
    characters->setText(utext.get(), status);
    if (U_FAILURE(status)) return text.substr(0, limit);
    std::size_t count = 0;
    // With a limit of 2 and the text "e", a two-byte combining accent, "a", "b", the size of 5
    // bytes passes the early return. The boundaries are 3 and 4, the count reaches 2 at offset 4,
    // and the first 4 bytes are returned with the accent still on its letter.
    for (auto boundary = characters->next(); boundary != icu::BreakIterator::DONE; boundary = characters->next()) {
        // Over UTF-8 text the boundaries are byte offsets.
        if (++count == limit) return text.substr(0, static_cast<std::size_t>(boundary));
    }
    // Reached when the text has more bytes than the limit but fewer characters, as text in a
    // multi-byte script can.
    return text;
}

// A binding without a signature gives no hash, and the writers then leave the key out.
std::optional<std::string> manifestSha256Of(const DesktopDirectorPackBindingPayload& binding) {
    if (!binding.manifest.signature) return std::nullopt;
    return binding.manifest.signature->manifestSha256;
}

std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }

}  // namespace

// Bad JSON is rethrown as a decoding error, so that text that cannot be parsed and JSON of the
// wrong shape take the same recovery path in loadIndex.
DirectorPackInstallStateIndex DirectorPackInstallStateIndex::decode(std::string_view bytes) {
    JSONValue document;
    try {
        document = readJSONText(bytes);
    } catch (const std::exception& error) {
        throw DirectorPackInstallStateDecodingError(std::string("install state is not JSON: ") + error.what());
    }
    const auto fields = fieldsOf(document, "the install state");
    DirectorPackInstallStateIndex index;
    // The number is carried along and written back by encoded; nothing here branches on it.
    index.schemaVersion = fields.requiredInteger("schemaVersion");
    index.pets.clear();
    for (const auto& record : fields.requiredArray("pets")) index.pets.push_back(decodeRecord(record));
    return index;
}

std::string DirectorPackInstallStateIndex::encoded() const {
    auto writer = stateFileWriter();
    writer.beginObject();
    writer.key("pets");
    writer.beginArray();
    for (const auto& record : pets) {
        writer.element();
        writeRecord(writer, record);
    }
    writer.endArray();
    writer.integerMember("schemaVersion", schemaVersion);
    writer.endObject();
    return writer.take();
}

// An empty clock is replaced here once, because calling an empty std::function throws
// std::bad_function_call at the first time stamp.
DirectorPackInstallStateStore::DirectorPackInstallStateStore(fs::path fileURL, Clock clock)
    : fileURL_(std::move(fileURL)), clock_(clock ? std::move(clock) : Clock(systemNow)) {}

// Rethrows the stored exception to sort it by type. Handlers are tried in order, so
// DesktopBridgeFailure stands first to keep its own code whatever it derives from.
std::pair<std::string, std::string> DirectorPackInstallStateStore::recordedError(const std::exception_ptr& error) {
    std::string code = "native_error";
    std::string message;
    try {
        // Rethrowing a null pointer is undefined behaviour, so a null error is recorded as
        // "native_error" with "unknown error" instead.
        if (error) std::rethrow_exception(error);
        message = "unknown error";
    } catch (const DesktopBridgeFailure& failure) {
        code = failure.code;
        message = failure.message;
    } catch (const std::exception& other) {
        message = other.what();
    } catch (...) {
        message = "unknown error";
    }
    return {std::move(code), prefixCharacters(message, maximumErrorMessageCharacters)};
}

// The caller must hold turn_, since this changes the recovery fields and may write files. It
// returns the decoded index, or an empty one when the file is missing or damaged; failures to
// read, to keep the copy or to write the marker are thrown.
DirectorPackInstallStateIndex DirectorPackInstallStateStore::loadIndex() {
    if (!abandonedTemporariesSwept_) {
        // Set before the sweep, so the sweep is tried once per store object even if it throws.
        // Both files are written through hidden temporaries, hence both are swept; with turn_
        // held, no save of this store is under way whose temporary could be taken.
        abandonedTemporariesSwept_ = true;
        for (const auto& file : {fileURL_, recoveredMarkerURL()}) {
            sweepAbandonedAtomicTemporaries(file, AtomicTemporaryName::hidden, "Director install state");
        }
    }
    const auto bytes = readFileIfExists(fileURL_);
    if (!bytes) {
        // Judged once while the file stays missing: a state that has gone while packs remain is not an empty one.
        if (!judgedUnusableFile_ || judgedUnusableFile_->damagedBytes) {
            if (packFilesRemain()) {
                // The marker is written before any field is set. If that throws, the missing file
                // stays unjudged and the next load tries again.
                recordRecovery(std::nullopt);
                recoveredEmpty_ = true;
                log("Plovtern Director install state file is missing while installed pack files remain; recovered "
                    "empty");
            }
            // A value without bytes stands for a missing file. It is set even where no packs
            // remain, so a first run scans the folders once and not at every load. A file that was
            // damaged and then disappears is judged afresh.
            judgedUnusableFile_ = UnusableFile{};
        }
        return {};
    }
    try {
        auto index = DirectorPackInstallStateIndex::decode(*bytes);
        // A good read ends the earlier judgement, so the same damage turning up later is again
        // kept aside and recorded.
        judgedUnusableFile_.reset();
        return index;
    } catch (const DirectorPackInstallStateDecodingError& error) {
        // The same damage read again was kept aside, recorded and logged the first time.
        if (judgedUnusableFile_ && judgedUnusableFile_->damagedBytes == *bytes) return {};
        // The next save replaces the file: keep what it held first, and refuse to go on when that fails.
        const auto copy = keepCorruptStoreFileAside(fileURL_, *bytes);
        // Thrown from inside the handler, this leaves loadIndex: update logs it and gives up its
        // save, while removePetNow and snapshotNow pass it to their caller. In each case the
        // damaged file stays where it is.
        if (copy.failure)
            throw fs::filesystem_error(*copy.failure, copy.aside, std::make_error_code(std::errc::io_error));
        // Before any save replaces the damaged file: a later run must still know this state was rebuilt.
        recordRecovery(copy.aside);
        recoveredEmpty_ = true;
        // Comes after the copy and the marker have both succeeded, so a failure in either makes
        // the next load go through the whole recovery again. The bytes are kept to compare:
        // different damage counts as a new recovery.
        judgedUnusableFile_ = UnusableFile{*bytes};
        log("Plovtern Director install state file did not decode (" + std::string(error.what()) + "); kept a copy at " +
            copy.aside.string() + " and recovered empty");
        return {};
    }
}

// Leans towards yes: a folder that does not exist holds nothing, but any other error counts as
// packs present. A wrong yes records a recovery that was not needed; a wrong no would pass lost
// records off as an empty state.
bool DirectorPackInstallStateStore::packFilesRemain() const {
    const DirectorPackCachePaths paths{fileURL_.parent_path(), DesktopPolicyProvider::fallback()};
    const auto holdsAnything = [](const fs::path& directory) {
        std::error_code error;
        const fs::directory_iterator entries(directory, error);
        if (error) return error != std::errc::no_such_file_or_directory;  // what cannot be listed may hold packs
        // One entry of any kind is enough here, hidden ones included, unlike the scan of the root
        // below.
        return entries != fs::directory_iterator();
    };
    if (holdsAnything(paths.objectsDirectory()) || holdsAnything(paths.extractedActionsDirectory())) return true;
    // A pack folder is a pet folder: any visible folder of the root other than the shared stores' own.
    std::set<fs::path> sharedStores;
    for (const auto& store : {paths.objectsDirectory(), paths.extractedActionsDirectory()}) {
        const auto relative = store.lexically_relative(paths.rootDirectory);
        // Only the first step below the root is kept, since that is what listing the root yields:
        // a store at root/a/b has the relative path a/b and adds root/a. Two stores under one
        // folder collapse into a single entry.
        if (!relative.empty()) sharedStores.insert(paths.rootDirectory / *relative.begin());
    }
    std::error_code error;
    fs::directory_iterator entries(paths.rootDirectory, error);
    if (error) return error != std::errc::no_such_file_or_directory;
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        const auto& entry = *entries;
        // Skipping dot names also passes over the hidden temporaries of a save.
        if (entry.path().filename().string().starts_with('.') || sharedStores.contains(entry.path())) continue;
        std::error_code statusError;
        const auto status = entry.symlink_status(statusError);
        // The link itself is examined, not its target, so a symbolic link to a folder does not
        // count. Plain files such as the marker are passed over too.
        if (statusError || fs::is_directory(status)) return true;
    }
    // A failed increment turns the iterator into the end iterator and stops the loop, so a listing
    // cut short has to be told from a finished one here.
    return static_cast<bool>(error);
}

fs::path DirectorPackInstallStateStore::recoveredMarkerURL() const {
    // Appending with += adds no separator, so state.json becomes state.json.recovered in the same
    // folder; /= would name a file inside it.
    fs::path marker = fileURL_;
    marker += std::string(recoveredMarkerSuffix);
    return marker;
}

// A later recovery replaces the marker, which then names the latest copy only.
void DirectorPackInstallStateStore::recordRecovery(const std::optional<fs::path>& corruptCopy) const {
    auto writer = stateFileWriter();
    writer.beginObject();
    // A file that went missing leaves no copy to name.
    if (corruptCopy) writer.stringMember("corruptCopy", corruptCopy->filename().string());
    writer.stringMember("recoveredAt", formatISO8601(clock_()));
    writer.endObject();
    writeAtomically(recoveredMarkerURL(), writer.take(), AtomicTemporaryName::hidden);
}

void DirectorPackInstallStateStore::saveIndex(const DirectorPackInstallStateIndex& index) {
    // Needed for the first save, when the folder may not exist yet; does nothing when it does.
    fs::create_directories(fileURL_.parent_path());
    // writeAtomically swaps a hidden ".<name>.<UUID>.tmp" sibling in with one rename, so the old file
    // stays whole until the new one is complete.
    writeAtomically(fileURL_, index.encoded(), AtomicTemporaryName::hidden);
    // Reached only once the write has succeeded. The marker and recoveredEmpty_ stay untouched: a
    // saved index may still lack the records that were lost.
    judgedUnusableFile_.reset();
}

// The one path by which marks change the file. The binding is applied before mutate runs, so
// mutate sees the new fields and may override them. It runs with turn_ held, and std::mutex is not
// recursive, so mutate must not call back into the store.
void DirectorPackInstallStateStore::update(const std::string& petId, const DesktopDirectorPackBindingPayload& binding,
                                           const std::string& status, const std::string& stage,
                                           const Mutation& mutate) {
    std::lock_guard turn(turn_);
    try {
        auto index = loadIndex();
        // Read once, so that updatedAt and the stamps set by mutate are equal within one
        // operation.
        const auto now = formatISO8601(clock_());
        // Leaves the active and previous versions, the error fields, installedAt and the installed
        // versions alone. A pet that failed therefore keeps its last error through later stages
        // until markInstalledNow clears it.
        const auto applyBinding = [&](DirectorPackInstallStateRecord& record) {
            record.bindingId = binding.bindingId;
            record.projectId = binding.projectId;
            record.packId = binding.packId;
            record.desiredVersionId = binding.versionId;
            record.status = status;
            record.stage = stage;
            record.packSha256 = binding.packObject.sha256;
            record.manifestSha256 = manifestSha256Of(binding);
            record.updatedAt = now;
        };
        const auto found =
            std::find_if(index.pets.begin(), index.pets.end(),
                         [&](const DirectorPackInstallStateRecord& record) { return record.petId == petId; });
        if (found != index.pets.end()) {
            applyBinding(*found);
            if (mutate) mutate(*found, now);
        } else {
            DirectorPackInstallStateRecord record;
            record.petId = petId;
            applyBinding(record);
            if (mutate) mutate(record, now);
            index.pets.push_back(std::move(record));
        }
        // Newest first, comparing stamps as text, which follows time as long as they share one
        // format and zone. Records with equal stamps keep their order, so a new pet, appended
        // last, lands behind others of the same instant.
        std::stable_sort(index.pets.begin(), index.pets.end(),
                         [](const DirectorPackInstallStateRecord& left, const DirectorPackInstallStateRecord& right) {
                             return left.updatedAt > right.updatedAt;
                         });
        saveIndex(index);
    } catch (...) {
        // A report of progress never fails the install it describes.
        log(std::string(writeFailedLogPrefix) + failureDescription(std::current_exception()));
    }
}

void DirectorPackInstallStateStore::markDiscoveredNow(const std::string& petId,
                                                      const DesktopDirectorPackBindingPayload& binding) {
    // The empty mutation means only the binding fields, status and stage change: a version already
    // active stays active while a new one is discovered.
    update(petId, binding, "discovered", "discovered", {});
}

void DirectorPackInstallStateStore::markStageNow(const std::string& petId,
                                                 const DesktopDirectorPackBindingPayload& binding,
                                                 const std::string& status, const std::string& stage) {
    update(petId, binding, status, stage, {});
}

void DirectorPackInstallStateStore::markInstalledNow(const std::string& petId,
                                                     const DesktopDirectorPackBindingPayload& binding) {
    // Capturing binding by reference is fine because update runs the mutation before it returns
    // and does not store it.
    update(petId, binding, "installed", "installed",
           [&binding](DirectorPackInstallStateRecord& record, const std::string& now) {
               record.activeVersionId = binding.versionId;
               record.desiredVersionId = binding.versionId;
               record.previousVersionId.reset();
               record.installedAt = now;
               record.latestErrorCode.reset();
               record.latestErrorMessage.reset();
               DirectorPackInstalledVersionRecord version;
               version.versionId = binding.versionId;
               version.bindingId = binding.bindingId;
               version.projectId = binding.projectId;
               version.packId = binding.packId;
               version.versionNo = binding.versionNo;
               version.packSizeBytes = binding.packObject.sizeBytes;
               version.packSha256 = binding.packObject.sha256;
               version.manifestSha256 = manifestSha256Of(binding);
               version.installedAt = now;
               version.lastVerifiedAt = now;
               // Replaces the list rather than adding to it: after version 2 is installed over
               // version 1, only version 2 is recorded. Marking the same version again renews both
               // of its stamps.
               record.installedVersions = {std::move(version)};
           });
}

void DirectorPackInstallStateStore::markFailedNow(const std::string& petId,
                                                  const DesktopDirectorPackBindingPayload& binding,
                                                  const std::string& stage, const std::exception_ptr& error) {
    // The error becomes plain text before update takes the lock. The active version and the
    // installed versions are not touched, so a failed upgrade still shows what was installed
    // before.
    auto [code, message] = recordedError(error);
    update(petId, binding, "failed", stage,
           // Init-captures: clang before 16 cannot capture a structured binding by name.
           [&code = code, &message = message](DirectorPackInstallStateRecord& record, const std::string&) {
               record.latestErrorCode = code;
               record.latestErrorMessage = message;
           });
}

// Unlike update this has no handler, so the caller learns when the record could not be removed.
void DirectorPackInstallStateStore::removePetNow(const std::string& petId) {
    std::lock_guard turn(turn_);
    auto index = loadIndex();
    const auto removed =
        std::erase_if(index.pets, [&](const DirectorPackInstallStateRecord& record) { return record.petId == petId; });
    // Removing an unknown pet writes nothing, and so creates no file where there was none.
    if (removed > 0) saveIndex(index);
}

// A read that can still write: the load may sweep temporaries, keep a damaged copy and record a
// recovery, which is why it takes the lock and may throw.
DirectorPackInstallStateIndex DirectorPackInstallStateStore::snapshotNow() {
    std::lock_guard turn(turn_);
    return loadIndex();
}

// Does not look at the state file itself. It answers from the flag and the marker, so a recovery
// shows here once a load has found it.
bool DirectorPackInstallStateStore::recoveredEmptyNow() const {
    std::lock_guard turn(turn_);
    if (recoveredEmpty_) return true;
    // A record that cannot be examined counts as there.
    std::error_code error;
    const auto status = fs::symlink_status(recoveredMarkerURL(), error);
    // Only a definite not_found means no recovery; an error such as denied access gives another
    // type and falls through to true.
    if (status.type() == fs::file_type::not_found) return false;
    return true;
}

void DirectorPackInstallStateStore::clearRecoveredEmptyNow() {
    std::lock_guard turn(turn_);
    // The marker goes first: if removing it throws, the flag stays set and the recovery is still
    // reported. A marker that is already gone is no error.
    fs::remove(recoveredMarkerURL());
    recoveredEmpty_ = false;
}

// The arguments are taken by value so that they live in the coroutine's frame, however late the
// task runs. The lock is taken and released inside the blocking call, with no co_await in between,
// so it is not held across a suspension.
async::Task<void> DirectorPackInstallStateStore::markDiscovered(std::string petId,
                                                                DesktopDirectorPackBindingPayload binding) {
    markDiscoveredNow(petId, binding);
    co_return;
}

async::Task<void> DirectorPackInstallStateStore::markStage(std::string petId, DesktopDirectorPackBindingPayload binding,
                                                           std::string status, std::string stage) {
    markStageNow(petId, binding, status, stage);
    co_return;
}

async::Task<void> DirectorPackInstallStateStore::markInstalled(std::string petId,
                                                               DesktopDirectorPackBindingPayload binding) {
    markInstalledNow(petId, binding);
    co_return;
}

// Holding the exception_ptr by value keeps the exception alive until it has been turned into text.
async::Task<void> DirectorPackInstallStateStore::markFailed(std::string petId,
                                                            DesktopDirectorPackBindingPayload binding,
                                                            std::string stage, std::exception_ptr error) {
    markFailedNow(petId, binding, stage, error);
    co_return;
}

async::Task<void> DirectorPackInstallStateStore::removePet(std::string petId) {
    removePetNow(petId);
    co_return;
}

// The load, with whatever recovery it brings, runs in the task's body and blocks the thread that
// drives it.
async::Task<DirectorPackInstallStateIndex> DirectorPackInstallStateStore::snapshot() { co_return snapshotNow(); }

async::Task<bool> DirectorPackInstallStateStore::recoveredEmpty() { co_return recoveredEmptyNow(); }

async::Task<void> DirectorPackInstallStateStore::clearRecoveredEmpty() {
    clearRecoveredEmptyNow();
    co_return;
}

}  // namespace plovtern
