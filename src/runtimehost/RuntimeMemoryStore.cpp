#include "runtimehost/RuntimeMemoryStore.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/FileSystem.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/JSONTextWriter.hpp"
#include "platform/Log.hpp"

namespace plovtern {

namespace fs = std::filesystem;

namespace {

constexpr const char* sleepinessDriveKey = "drive.sleepiness";

double systemNowSeconds() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(sinceEpoch).count();
}

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

// The schema this store writes, and the only one it reads.
constexpr double persistedMemorySchemaVersion = 1;

// The drive keys the runtime reads, all numbers. A number that cannot be written is saved as null, so null is one
// of their values too. Another durable key is kept as it is: a later version may have written it.
bool isNumericDriveKey(const std::string& key) {
    static const std::set<std::string> keys{"drive.sleepiness", "drive.sleepiness.value", "drive.sleepiness.updatedAt",
                                            "drive.sleepiness.nextSleepAllowedAt",
                                            "drive.sleepiness.lastSleepInterruptedAt"};
    return keys.contains(key);
}

// The file's "memory" object; throws when the text is no JSON or the document is not one this store wrote:
// "memory" must be an object, "schemaVersion", when present, the version above, and a drive value the runtime
// writes a number (or null). Unknown members are ignored.
JSONObject decodePersistedMemory(const std::string& text) {
    const auto parsed = readJSONText(text);
    if (!parsed.object()) throw std::runtime_error("the document is not a JSON object");
    const auto& document = *parsed.object();
    // Another version's memory may mean something else; read as empty, the next save would destroy it.
    if (const auto version = document.find("schemaVersion"); version != document.end()) {
        const double* number = version->second.number();
        if (!number || *number != persistedMemorySchemaVersion) {
            throw std::runtime_error("\"schemaVersion\" is not one this version reads");
        }
    }
    const auto memory = document.find("memory");
    if (memory == document.end() || !memory->second.object()) throw std::runtime_error("\"memory\" is not an object");
    // Read past, such a value would be lost to the next save: the runtime starts the drive afresh over it.
    for (const auto& [key, value] : *memory->second.object()) {
        if (isNumericDriveKey(key) && !value.number() && !value.isNull()) {
            throw std::runtime_error("\"" + key + "\" is not a number");
        }
    }
    return *memory->second.object();
}

// What loading found: the durable memory, and whether the file may be saved over.
struct LoadedMemory {
    JSONObject memory;
    // A file is there that could not be read now (no permission, a folder, a disk error): it may hold the
    // pet's memory still, so nothing replaces it in this run.
    bool fileKept = false;
};

// The durable memory of the file at url. A missing file is a first launch; a file that cannot be
// read as memory is moved aside to "<name>.corrupt" (or the next free "<name>.corrupt.N") so the next
// save does not destroy what it held; a file that cannot be read at all, or not be moved aside, is left
// as it is.
LoadedMemory loadPersistedMemory(const fs::path& url) {
    std::optional<std::string> text;
    try {
        text = readFileIfExists(url);
    } catch (const std::exception& error) {
        log("Plovtern runtime memory file could not be read: " + std::string(error.what()) +
            "; it is kept as it is and this run's memory is not saved over it");
        return {{}, true};
    }
    if (!text) return {};
    try {
        return {RuntimeMemoryStore::durableMemory(decodePersistedMemory(*text)), false};
    } catch (...) {
        const auto reason = describe(std::current_exception());
        // Never over an earlier copy, and never a fresh start over the only one.
        const auto copy = keepCorruptStoreFileAside(url, *text);
        if (copy.failure) {
            log("Plovtern runtime memory file was corrupt: " + url.string() + ": " + reason +
                "; it could not be moved aside (" + *copy.failure +
                "), so it is kept as it is and this run's memory is not saved over it");
            return {{}, true};
        }
        std::error_code ignored;
        fs::remove(url, ignored);  // should it stay, the next save replaces it: its bytes are safe in the copy
        log("Plovtern runtime memory file was corrupt: " + url.string() + ": " + reason + "; moved to " +
            copy.aside.string());
        return {};
    }
}

}  // namespace

// The file's side of the store, shared by the strand and the writes. A write job holds only this, never the
// state that holds the executors: a job waiting on an executor that never runs it would otherwise keep that
// executor, and everything the store holds, alive. A save handed over before the store is dropped is still
// written.
struct RuntimeMemoryStore::Disk {
    explicit Disk(std::optional<fs::path> url) : persistenceURL(std::move(url)) {}

    // A durable memory handed to the writer, and the change it holds.
    struct Save {
        JSONObject durable;
        std::uint64_t version = 0;
        double at = 0;
    };

    const std::optional<fs::path> persistenceURL;
    // Set by the load, on the strand, before any save is handed over.
    // Whether the pet's folder was there when the store was made, or at a save since (written by the saves).
    bool folderExisted = false;
    // The file could not be read at launch: it is never replaced in this run (a save stays pending).
    bool fileKept = false;

    std::mutex saving;
    std::uint64_t durableVersion = 0;  // bumped by every change of a durable key
    std::uint64_t savedVersion = 0;    // the change last on disk (or given up with the pet's folder)
    std::optional<double> lastPersistedAt;
    std::optional<Save> queued;          // the latest save not yet taken by the writer
    bool writerScheduled = false;        // a drain is posted or running on the write executor
    std::mutex writing;                  // one drain at a time: a flush's and a posted one
    std::optional<JSONObject> onDisk;    // what this store last wrote to the file

    bool hasPendingDurableMemoryWrite() {
        std::lock_guard lock(saving);
        return savedVersion != durableVersion;
    }

    std::optional<double> persistedAt() {
        std::lock_guard lock(saving);
        return lastPersistedAt;
    }

    // On the write executor: writes the latest save until none is left. A drain that finds another writing
    // waits for it, so a flush returns with the latest drive on disk.
    void drainSaves() {
        std::lock_guard writingLock(writing);
        for (;;) {
            Save next;
            {
                std::lock_guard lock(saving);
                if (!queued) {
                    writerScheduled = false;
                    return;
                }
                next = std::move(*queued);
                queued.reset();
            }
            write(next);
        }
    }

    void write(const Save& save) {
        if (fileKept) return;
        std::error_code error;
        if (persistenceURL && folderExisted && !fs::exists(persistenceURL->parent_path(), error) && !error) {
            // The pet's local copy was removed while it ran: its memory goes with it instead of bringing the
            // folder back as a leftover.
            std::lock_guard lock(saving);
            savedVersion = std::max(savedVersion, save.version);
            onDisk.reset();
            return;
        }
        bool unchanged = false;
        {
            std::lock_guard lock(saving);
            unchanged = onDisk && *onDisk == save.durable;
        }
        if (!unchanged && !savePersistedMemory(save.durable, persistenceURL)) return;
        // The folder is there now, made by this save or by an install meanwhile: should it go later, the pet's
        // copy was removed.
        folderExisted = true;
        std::lock_guard lock(saving);
        savedVersion = std::max(savedVersion, save.version);
        lastPersistedAt = save.at;
        if (!unchanged) onDisk = save.durable;
    }
};

struct RuntimeMemoryStore::State {
    State(std::shared_ptr<async::Executor> target, std::shared_ptr<async::Executor> writeTarget,
          std::optional<fs::path> url, double throttle, NowProvider now)
        : executor(std::move(target)),
          writeExecutor(writeTarget ? std::move(writeTarget) : executor),
          strand(*executor),
          disk(std::make_shared<Disk>(std::move(url))),
          persistenceThrottleSeconds(throttle),
          nowProvider(now ? std::move(now) : NowProvider(systemNowSeconds)) {}

    std::shared_ptr<async::Executor> executor;       // kept alive for the strands
    std::shared_ptr<async::Executor> writeExecutor;  // `executor` unless the maker gave another
    async::SerialExecutor strand;

    // Touched only on the strand once the store is built.
    JSONObject memory;
    std::shared_ptr<const std::string> memoryText;  // `memory` as compact JSON; null until asked for after a change
    // Each member of `memory` as it stands in that text ("key":value), so that a change writes only what it
    // changed; none for a member that cannot be written (a non-finite number, text that is not UTF-8).
    std::map<std::string, std::optional<std::string>> memberTexts;
    std::size_t unwritableMembers = 0;
    std::shared_ptr<Disk> disk;
    double persistenceThrottleSeconds;
    NowProvider nowProvider;

    void setMember(const std::string& key, JSONValue value) {
        const auto found = memory.find(key);
        if (found != memory.end()) {
            // An equal value has the same text: it is kept.
            const bool sameText = found->second == value;
            found->second = std::move(value);
            if (!sameText) updateMemberText(found->first, found->second);
            return;
        }
        const auto member = memory.emplace(key, std::move(value)).first;
        updateMemberText(member->first, member->second);
    }

    // Every member of `memory` has an entry; an entry without text is counted in unwritableMembers.
    void updateMemberText(const std::string& key, const JSONValue& value) {
        memoryText.reset();
        std::optional<std::string> text(std::in_place);
        try {
            jsontext::appendString(*text, key);
            text->push_back(':');
            jsontext::appendValue(*text, value);
        } catch (const JSONTextUnwritable&) {
            text.reset();
        }
        const auto [kept, inserted] = memberTexts.try_emplace(key);
        if (!inserted && !kept->second) --unwritableMembers;
        kept->second = std::move(text);
        if (!kept->second) ++unwritableMembers;
    }

    void rebuildMemberTexts() {
        memberTexts.clear();
        unwritableMembers = 0;
        for (const auto& [key, value] : memory) updateMemberText(key, value);
    }

    // The memory's text from its members' texts; null when a member cannot be written.
    std::shared_ptr<const std::string> currentMemoryText() {
        if (memoryText || unwritableMembers > 0) return memoryText;
        std::size_t length = 2 + memberTexts.size();
        for (const auto& [key, text] : memberTexts) length += text->size();
        std::string text;
        text.reserve(length);
        text.push_back('{');
        for (const auto& [key, member] : memberTexts) {
            if (text.size() > 1) text.push_back(',');
            text.append(*member);
        }
        text.push_back('}');
        memoryText = std::make_shared<const std::string>(std::move(text));
        return memoryText;
    }

    // On the strand: the current drive goes to the writer, replacing one it has not taken yet.
    void requestSave(double now) {
        {
            std::lock_guard lock(disk->saving);
            disk->queued = Disk::Save{durableMemory(memory), disk->durableVersion, now};
            if (disk->writerScheduled) return;
            disk->writerScheduled = true;
        }
        writeExecutor->post([disk = disk] { disk->drainSaves(); });
    }
};

namespace {

const std::set<std::string>& throttledDurableMemoryKeys() {
    static const std::set<std::string> keys{"drive.sleepiness.value", "drive.sleepiness.updatedAt"};
    return keys;
}

}  // namespace

RuntimeMemoryStore::RuntimeMemoryStore(std::optional<fs::path> persistenceURL, double persistenceThrottleSeconds,
                                       std::shared_ptr<async::Executor> executor, NowProvider nowProvider,
                                       std::shared_ptr<async::Executor> writeExecutor)
    : state_(std::make_shared<State>(std::move(executor), std::move(writeExecutor), std::move(persistenceURL),
                                     persistenceThrottleSeconds, std::move(nowProvider))) {
    if (!state_->disk->persistenceURL) return;
    // Read on the store's own strand, ahead of every operation: whoever makes the store (the main thread, for a
    // new pet) does not wait on the disk. The job holds the state weakly: it sits on the state's own strand, and
    // a store dropped before it runs has nobody left to load for.
    state_->strand.post([weakState = std::weak_ptr<State>(state_)] {
        const auto state = weakState.lock();
        if (!state) return;
        auto& disk = *state->disk;
        std::error_code error;
        disk.folderExisted = fs::is_directory(disk.persistenceURL->parent_path(), error);
        // A kill during a save leaves its temporary beside the file; this store hands no save over before this.
        sweepAbandonedAtomicTemporaries(*disk.persistenceURL, AtomicTemporaryName::hidden, "runtime memory");
        auto loaded = loadPersistedMemory(*disk.persistenceURL);
        state->memory = std::move(loaded.memory);
        state->rebuildMemberTexts();
        disk.fileKept = loaded.fileKept;
        // A loaded drive counts as just saved, so the first throttled write after a launch waits.
        if (!state->memory.empty()) {
            std::lock_guard lock(disk.saving);
            disk.lastPersistedAt = state->nowProvider();
        }
    });
}

RuntimeMemoryStore::~RuntimeMemoryStore() = default;

async::Task<JSONObject> RuntimeMemoryStore::snapshot() { return snapshotOn(state_); }
async::Task<RuntimeMemorySnapshot> RuntimeMemoryStore::snapshotWithText(bool textInsteadOfMemory) {
    return snapshotWithTextOn(state_, textInsteadOfMemory);
}
async::Task<void> RuntimeMemoryStore::merge(JSONObject writes) { return mergeOn(state_, std::move(writes)); }
async::Task<void> RuntimeMemoryStore::flush() { return flushOn(state_); }
async::Task<void> RuntimeMemoryStore::finishActivePlayback(std::optional<std::string> actionId) {
    return finishActivePlaybackOn(state_, std::move(actionId));
}

async::Task<JSONObject> RuntimeMemoryStore::snapshotOn(std::shared_ptr<State> state) {
    co_await async::switchTo(state->strand);
    co_return state->memory;
}

async::Task<RuntimeMemorySnapshot> RuntimeMemoryStore::snapshotWithTextOn(std::shared_ptr<State> state,
                                                                         bool textInsteadOfMemory) {
    co_await async::switchTo(state->strand);
    auto text = state->currentMemoryText();
    if (!text || !textInsteadOfMemory) co_return RuntimeMemorySnapshot{state->memory, std::move(text)};
    // The text carries the memory; of the map, only what the event reads before deciding.
    JSONObject read;
    for (const char* key : {"runtime.state", "runtime.currentActionId"}) {
        if (const auto found = state->memory.find(key); found != state->memory.end()) read.insert(*found);
    }
    co_return RuntimeMemorySnapshot{std::move(read), std::move(text)};
}

async::Task<void> RuntimeMemoryStore::mergeOn(std::shared_ptr<State> state, JSONObject writes) {
    co_await async::switchTo(state->strand);
    std::vector<std::string> durableKeys;
    for (auto& [key, value] : writes) {
        if (isDurableKey(key)) {
            // A drive key written with the value it has changes nothing on disk.
            const auto found = state->memory.find(key);
            if (found == state->memory.end() || !(found->second == value)) durableKeys.push_back(key);
        }
        state->setMember(key, std::move(value));
    }
    if (durableKeys.empty()) co_return;
    {
        std::lock_guard lock(state->disk->saving);
        ++state->disk->durableVersion;
    }
    const double now = state->nowProvider();
    const auto lastPersistedAt = state->disk->persistedAt();
    if (!requiresImmediatePersistence(durableKeys) && state->persistenceThrottleSeconds > 0 && lastPersistedAt &&
        now - *lastPersistedAt < state->persistenceThrottleSeconds) {
        co_return;
    }
    state->requestSave(now);
}

async::Task<void> RuntimeMemoryStore::flushOn(std::shared_ptr<State> state) {
    co_await async::switchTo(state->strand);
    if (!state->disk->hasPendingDurableMemoryWrite()) co_return;
    state->requestSave(state->nowProvider());
    // Behind every write handed over so far, this one's included.
    co_await async::switchTo(*state->writeExecutor);
    state->disk->drainSaves();
}

async::Task<void> RuntimeMemoryStore::finishActivePlaybackOn(std::shared_ptr<State> state,
                                                             std::optional<std::string> actionId) {
    co_await async::switchTo(state->strand);
    auto& memory = state->memory;
    const auto found = memory.find("runtime.activePlayback");
    if (found == memory.end()) co_return;
    const auto* record = found->second.object();
    if (!record) co_return;
    const auto recordedAction = record->find("actionId");
    const std::string* recordedActionId =
        recordedAction == record->end() ? nullptr : recordedAction->second.string();
    if (actionId && (!recordedActionId || *recordedActionId != *actionId)) co_return;
    const std::optional<std::string> finished =
        recordedActionId ? std::optional<std::string>(*recordedActionId) : std::nullopt;
    state->setMember("runtime.activePlayback", JSONValue());
    if (finished) state->setMember("runtime.lastFinishedActionId", JSONValue(*finished));
}

bool RuntimeMemoryStore::isDurableKey(const std::string& key) {
    constexpr std::string_view drive = sleepinessDriveKey;
    return key.starts_with(drive) && (key.size() == drive.size() || key[drive.size()] == '.');
}

JSONObject RuntimeMemoryStore::durableMemory(const JSONObject& memory) {
    JSONObject durable;
    for (const auto& [key, value] : memory) {
        if (isDurableKey(key)) durable.emplace(key, value);
    }
    return durable;
}

bool RuntimeMemoryStore::requiresImmediatePersistence(const std::vector<std::string>& durableWriteKeys) {
    const auto& throttled = throttledDurableMemoryKeys();
    for (const auto& key : durableWriteKeys) {
        if (!throttled.contains(key)) return true;
    }
    return false;
}

bool RuntimeMemoryStore::savePersistedMemory(const JSONObject& memory, const std::optional<fs::path>& url) {
    if (!url) return true;
    try {
        const JSONValue payload(JSONObject{{"memory", JSONValue(memory)}, {"schemaVersion", JSONValue(1)}});
        // A number that cannot be written is stored as null, as the file always had it.
        JSONTextStreamWriter writer(JSONTextStreamWriter::Layout::indented, 0, JSONInvalidUTF8::refuse,
                                    JSONNonFinite::writeNull);
        writer.value(payload);
        const auto bytes = writer.take();
        if (url->has_parent_path()) fs::create_directories(url->parent_path());
        writeAtomically(*url, bytes, AtomicTemporaryName::hidden);
        return true;
    } catch (...) {
        log("Plovtern runtime memory persistence failed: " + describe(std::current_exception()));
        return false;
    }
}

}  // namespace plovtern
