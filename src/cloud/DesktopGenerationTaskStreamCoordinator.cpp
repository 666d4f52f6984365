/*
 * Runs one coroutine loop that opens the stream, pulls messages one at a time and hands each to
 * the handler for its kind, passing in the resume id and taking back the next one. Handlers that
 * change a task combine the payload with the stored record, wait for the store write and only then
 * call onTaskChanged. Cancellation is checked between that write and the callback, so a stopped
 * loop reports nothing more. A UUID tells the running loop from one started later, so an old loop
 * cannot clear the newer one's slot.
 */
#include "cloud/DesktopGenerationTaskStreamCoordinator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <typeinfo>

#include "cloud/DesktopRemoteTaskRecordMapping.hpp"
#include "platform/HTTPTransport.hpp"
#include "platform/ISO8601.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

using Kind = DesktopGenerationTaskStreamMessage::Kind;
using LastEventId = std::optional<std::string>;

// The result points into the payload, so it must not outlive it. Null lets callers chain fallbacks
// without telling a missing key from a payload that is not an object.
const std::string* payloadText(const JSONValue& payload, const char* key) {
    const auto* object = payload.object();
    if (object == nullptr) return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : found->second.string();
}

// Checking the kind here is what lets callers dereference number() or array() on the result
// without a second test.
const JSONValue* payloadMember(const JSONValue& payload, const char* key, JSONValue::Kind kind) {
    const auto* object = payload.object();
    if (object == nullptr) return nullptr;
    const auto found = object->find(key);
    return found == object->end() || found->second.kind() != kind ? nullptr : &found->second;
}

// Payload "lastEventId", else the message's own id, else the current one.
LastEventId messageId(const DesktopGenerationTaskStreamMessage& message, const LastEventId& current) {
    if (const auto* id = payloadText(message.payload, "lastEventId")) return *id;
    if (message.eventId) return message.eventId;
    return current;
}

// Returns a copy because callers pass a temporary snapshot: a pointer into it would dangle as soon
// as the calling statement ends.
std::optional<DesktopRemoteTaskRecord> storedTask(const std::vector<DesktopRemoteTaskRecord>& tasks,
                                                  const std::string& taskId) {
    const auto found =
        std::find_if(tasks.begin(), tasks.end(), [&](const DesktopRemoteTaskRecord& task) { return task.taskId == taskId; });
    if (found == tasks.end()) return std::nullopt;
    return *found;
}

// Only these fields make a snapshot's task a change worth reporting; time stamps and event ids do not.
bool differsVisibly(const DesktopRemoteTaskRecord& a, const DesktopRemoteTaskRecord& b) {
    return a.taskId != b.taskId || a.kind != b.kind || a.status != b.status || a.progressPercent != b.progressPercent ||
           a.petId != b.petId || a.actionIds != b.actionIds || a.latestError != b.latestError;
}

// Rethrowing is the way to get the type back out of an exception_ptr. The first matching handler
// wins, so the specific types stand before std::exception.
std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DesktopBridgeFailure& failure) {
        return failure.description();
    } catch (const HTTPTransportError& transportError) {
        return transportError.localizedDescription();
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return "unknown error";
    }
}

// A cancellation of the loop's own task, from stop().
async::Task<void> failIfCancelled() { co_await async::checkCancellation(); }

}  // namespace

// Each apply handler takes the id reached so far and returns the id to resume after. Only run()
// carries that id from message to message. The message parameters are references into run()'s
// frame, which stays alive because run() awaits the handler.
struct DesktopGenerationTaskStreamCoordinator::Context {
    std::shared_ptr<const DesktopGenerationTaskEventStreaming> streamer;
    std::shared_ptr<DesktopLocalSyncStoring> localSyncStore;
    TaskChanged onTaskChanged;
    Now clock;

    // Ends quietly when the loop's task is cancelled.
    async::Task<void> run();
    async::Task<LastEventId> initialLastEventId();
    async::Task<LastEventId> apply(const DesktopGenerationTaskStreamMessage& message, LastEventId current);
    async::Task<LastEventId> applyTasksSnapshot(const DesktopGenerationTaskStreamMessage& message, LastEventId current);
    async::Task<LastEventId> applyTaskSnapshot(const DesktopGenerationTaskStreamMessage& message, LastEventId current);
    async::Task<LastEventId> applyGenerationEventMessage(const DesktopGenerationTaskStreamMessage& message,
                                                         LastEventId current);
    async::Task<LastEventId> applyDeleted(const DesktopGenerationTaskStreamMessage& message, LastEventId current);
    async::Task<LastEventId> applyClosed(const DesktopGenerationTaskStreamMessage& message, LastEventId current);
    async::Task<void> removeLocalRemoteTask(DesktopRemoteTaskRecord record, std::string source,
                                            LastEventId lastEventId);
    std::string nowText() const;
};

std::shared_ptr<DesktopGenerationTaskStreamCoordinator> DesktopGenerationTaskStreamCoordinator::make(
    std::shared_ptr<async::Executor> main, std::shared_ptr<const DesktopGenerationTaskEventStreaming> streamer,
    std::shared_ptr<DesktopLocalSyncStoring> localSyncStore, TaskChanged onTaskChanged, Now now) {
    // The constructor is private, so make_shared cannot reach it. Shared ownership is required:
    // start() uses weak_from_this(), which would be empty otherwise, and finishLoop() would not be
    // called.
    return std::shared_ptr<DesktopGenerationTaskStreamCoordinator>(new DesktopGenerationTaskStreamCoordinator(
        std::move(main), std::move(streamer), std::move(localSyncStore), std::move(onTaskChanged), std::move(now)));
}

DesktopGenerationTaskStreamCoordinator::DesktopGenerationTaskStreamCoordinator(
    std::shared_ptr<async::Executor> main, std::shared_ptr<const DesktopGenerationTaskEventStreaming> streamer,
    std::shared_ptr<DesktopLocalSyncStoring> localSyncStore, TaskChanged onTaskChanged, Now now)
    : main_(std::move(main)),
      context_(std::make_shared<Context>(
          Context{std::move(streamer), std::move(localSyncStore), std::move(onTaskChanged), std::move(now)})) {}

DesktopGenerationTaskStreamCoordinator::~DesktopGenerationTaskStreamCoordinator() { stop(); }

void DesktopGenerationTaskStreamCoordinator::start() {
    if (!streamTask_.isEmpty()) return;
    const UUID taskId = UUID::random();
    // Set before the loop is created, so that finishLoop() finds a matching id however soon the
    // loop ends.
    streamTaskId_ = taskId;
    // The lambda captures nothing on purpose: a coroutine's parameters are kept in its frame, but
    // captures live in the lambda object, which is gone when start() returns.
    auto loop = [](std::shared_ptr<Context> context, std::weak_ptr<DesktopGenerationTaskStreamCoordinator> owner,
                   UUID taskId) -> async::Task<void> {
        co_await context->run();
        // Taken once the loop is over, never across its waits.
        if (const auto self = owner.lock()) self->finishLoop(taskId);
    };
    auto task = loop(context_, weak_from_this(), taskId);
    streamTask_.replace(*main_, std::move(task));
}

void DesktopGenerationTaskStreamCoordinator::stop() {
    streamTask_.cancel();
    // With the id cleared, a late finishLoop() from the cancelled loop no longer matches and
    // returns without touching the slot.
    streamTaskId_.reset();
}

void DesktopGenerationTaskStreamCoordinator::finishLoop(const UUID& taskId) {
    // A loop that was stopped and replaced leaves the newer loop's fields alone.
    if (streamTaskId_ != taskId) return;
    (void)streamTask_.take();  // it is finishing: nothing to cancel
    streamTaskId_.reset();
}

std::string DesktopGenerationTaskStreamCoordinator::streamFailureFingerprint(const std::exception_ptr& error) {
    try {
        // Only the kind of failure goes into the text, not its message, so repeats with varying
        // wording still count as the same failure in run().
        std::rethrow_exception(error);
    } catch (const DesktopBridgeFailure& failure) {
        if (failure.details) {
            if (const auto* status = payloadMember(*failure.details, "status", JSONValue::Kind::number)) {
                const double value = *status->number();
                // A status that is no whole 64-bit number is named by its code alone.
                if (std::isfinite(value) && value >= -9.2e18 && value <= 9.2e18) {
                    // The range test keeps the value below 2^63 (about 9.22e18), outside which
                    // this cast is undefined. A code "x" with status 503 gives "x:503".
                    return failure.code + ":" + std::to_string(static_cast<std::int64_t>(value));
                }
            }
        }
        return failure.code;
    } catch (const HTTPTransportError& transportError) {
        return std::string(HTTPTransportError::domain) + ":" + std::to_string(transportError.code());
    } catch (const std::exception& other) {
        // typeid on a reference to a polymorphic type names the thrown type, so different
        // exception classes get different fingerprints.
        return std::string(typeid(other).name()) + ":0";
    } catch (...) {
        return "unknown:0";
    }
}

std::string DesktopGenerationTaskStreamCoordinator::Context::nowText() const { return formatISO8601(clock()); }

async::Task<LastEventId> DesktopGenerationTaskStreamCoordinator::Context::initialLastEventId() {
    auto stored = co_await async::attempt(localSyncStore->generationTaskStreamLastEventId());
    // A failed read counts as having no stored id: the stream then opens without a resume point
    // instead of not at all.
    if (!stored) co_return std::nullopt;
    co_return std::move(*stored.value);
}

async::Task<void> DesktopGenerationTaskStreamCoordinator::Context::run() {
    LastEventId current;
    // Waits between connections that deliver nothing run 2, 4, 8, 16, 30 and then 30 seconds. One
    // applied message puts the next wait back to 2.
    std::uint64_t delay = reconnectBaseDelayNanoseconds;
    int failureCount = 0;
    std::optional<std::string> lastFingerprint;
    try {
        current = co_await initialLastEventId();
        for (;;) {
            co_await async::checkCancellation();
            std::exception_ptr failure;
            try {
                // Every pass opens a new connection from the latest applied id. The stream is
                // local to this try block, so it is dropped, and the connection closed, before the
                // backoff sleep.
                auto stream = streamer->streamGenerationTaskEvents(current);
                while (auto message = co_await stream->next()) {
                    // A stop may arrive during any wait, so the check is repeated after the pull,
                    // the handler and the store write. Without it a stopped loop could still write
                    // or report.
                    co_await failIfCancelled();
                    const LastEventId next = co_await apply(*message, current);
                    co_await failIfCancelled();
                    // Covers handlers that return a new id without writing a record, such as an
                    // event for an unknown task. An unchanged id costs no write.
                    if (next != current) {
                        co_await localSyncStore->updateGenerationTaskStreamLastEventId(next);
                        co_await failIfCancelled();
                    }
                    // Reached only when the handler and the store write have succeeded. If either
                    // throws, the reconnect asks again from the older id.
                    current = next;
                    delay = reconnectBaseDelayNanoseconds;
                    failureCount = 0;
                    lastFingerprint.reset();
                    // Leaves only the message loop: the connection is given up, and a new one is
                    // opened after the base delay.
                    if (message->kind == Kind::tasksClosed) break;
                }
            } catch (const async::TaskCancelled&) {
                // Passed on to the outer handler; the catch-all below would otherwise count a stop
                // as a stream failure and go on to retry.
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                // A stop can also surface as an ordinary failure from the interrupted call, so the
                // request itself is checked before anything is counted or logged.
                if (co_await async::cancellationRequested()) break;
                const std::string fingerprint = streamFailureFingerprint(failure);
                // Only an unbroken run of the same failure adds up. A different one starts again
                // at 1 and is therefore logged at once, while the delay keeps growing regardless.
                if (fingerprint == lastFingerprint) {
                    ++failureCount;
                } else {
                    failureCount = 1;
                    lastFingerprint = fingerprint;
                }
                // Logs attempts 1, 10, 20 and so on of one repeated failure.
                if (failureCount == 1 || failureCount % 10 == 0) {
                    const std::uint64_t seconds = (delay + 999'999'999) / 1'000'000'000;
                    log("Plovtern generation task user SSE failed (attempt " + std::to_string(failureCount) +
                        ", retry in " + std::to_string(seconds) + "s): " + errorText(failure));
                }
            }
            // Also waits after a normal end, so a server that closes connections straight away is
            // not called in a tight loop.
            co_await async::sleepFor(static_cast<double>(delay) / 1e9);
            delay = std::min(delay * 2, reconnectMaxDelayNanoseconds);
        }
    } catch (const async::TaskCancelled&) {
        // stop(): end quietly.
    }
}

async::Task<LastEventId> DesktopGenerationTaskStreamCoordinator::Context::apply(
    const DesktopGenerationTaskStreamMessage& message, LastEventId current) {
    switch (message.kind) {
        case Kind::snapshot:
        case Kind::changed: co_return co_await applyTaskSnapshot(message, current);
        case Kind::tasksSnapshot: co_return co_await applyTasksSnapshot(message, current);
        case Kind::event: co_return co_await applyGenerationEventMessage(message, current);
        case Kind::deleted: co_return co_await applyDeleted(message, current);
        case Kind::closed: co_return co_await applyClosed(message, current);
        case Kind::tasksClosed: co_return messageId(message, current);
    }
    // Every enumerator returns above; this keeps a value outside the enum from running off the end
    // of the coroutine.
    co_return current;
}

async::Task<LastEventId> DesktopGenerationTaskStreamCoordinator::Context::applyTasksSnapshot(
    const DesktopGenerationTaskStreamMessage& message, LastEventId current) {
    const JSONValue* tasks = payloadMember(message.payload, "tasks", JSONValue::Kind::array);
    // Without a task list the message is ignored entirely, including any id it carries.
    if (tasks == nullptr) co_return current;
    const LastEventId lastEventId = messageId(message, current);

    std::map<std::string, DesktopRemoteTaskRecord> stored;
    // The pair copies the key before the record is moved into it, so the id is still intact when
    // read. The map also spares a scan of the stored tasks for each incoming one.
    for (auto& record : localSyncStore->remoteTasksSnapshot()) stored.emplace(record.taskId, std::move(record));

    std::vector<DesktopRemoteTaskRecord> writes;
    std::vector<DesktopRemoteTaskRecord> changes;
    for (const JSONValue& task : *tasks->array()) {
        if (task.object() == nullptr) continue;
        const std::string* taskId = payloadText(task, "taskId");
        const auto existingEntry = stored.find(taskId ? *taskId : std::string());
        const std::optional<DesktopRemoteTaskRecord> existing =
            existingEntry == stored.end() ? std::nullopt : std::optional(existingEntry->second);
        auto record = DesktopRemoteTaskRecordMapping::remoteTaskRecord(task, existing);
        // A task the mapping turns down is skipped alone; the rest of the list is still applied.
        if (!record) continue;
        if (lastEventId) record->lastEventId = lastEventId;
        const auto before = stored.find(record->taskId);
        // Compared under the id of the mapped record and copied here, before the next line moves
        // it away. A list that repeats known tasks unchanged thus writes them all but reports
        // none.
        if (before == stored.end() || differsVisibly(before->second, *record)) changes.push_back(*record);
        writes.push_back(std::move(*record));
    }
    // Runs even with no records, because it also sets the last event id. Stored tasks missing from
    // the list are not removed here.
    co_await localSyncStore->upsertRemoteTasks(std::move(writes), lastEventId);
    co_await failIfCancelled();
    for (const auto& record : changes) onTaskChanged(record);
    co_return lastEventId;
}

async::Task<LastEventId> DesktopGenerationTaskStreamCoordinator::Context::applyTaskSnapshot(
    const DesktopGenerationTaskStreamMessage& message, LastEventId current) {
    const JSONValue* task = payloadMember(message.payload, "task", JSONValue::Kind::object);
    if (task == nullptr) co_return current;
    // The id inside the task wins over the one beside it in the payload; it serves to find the
    // stored record the mapping builds on.
    std::string taskId;
    if (const auto* id = payloadText(*task, "taskId")) {
        taskId = *id;
    } else if (const auto* payloadId = payloadText(message.payload, "taskId")) {
        taskId = *payloadId;
    }
    const auto existing = storedTask(localSyncStore->remoteTasksSnapshot(), taskId);
    auto record = DesktopRemoteTaskRecordMapping::remoteTaskRecord(*task, existing);
    // Nothing is written, but the id still moves on, so a reconnect does not resume before this
    // message.
    if (!record) co_return messageId(message, current);

    if (const auto* id = payloadText(message.payload, "lastEventId")) {
        record->lastEventId = *id;
    } else if (message.eventId) {
        record->lastEventId = message.eventId;
    } else if (existing && existing->lastEventId) {
        record->lastEventId = existing->lastEventId;
    } else {
        record->lastEventId = current;
    }
    std::vector<DesktopRemoteTaskRecord> writes{*record};
    co_await localSyncStore->upsertRemoteTasks(std::move(writes), record->lastEventId);
    co_await failIfCancelled();
    // Unlike the list handler, this reports the task even when no visible field differs from the
    // stored one.
    onTaskChanged(*record);
    co_return record->lastEventId;
}

async::Task<LastEventId> DesktopGenerationTaskStreamCoordinator::Context::applyGenerationEventMessage(
    const DesktopGenerationTaskStreamMessage& message, LastEventId current) {
    const std::string* taskId = payloadText(message.payload, "taskId");
    if (taskId == nullptr) co_return current;
    LastEventId eventId = current;
    if (const auto* id = payloadText(message.payload, "eventId")) {
        eventId = *id;
    } else if (message.eventId) {
        eventId = message.eventId;
    }
    auto record = storedTask(localSyncStore->remoteTasksSnapshot(), *taskId);
    // An event only changes a task already stored and cannot create one. For an unknown task just
    // the id moves on.
    if (!record) co_return eventId;
    record->lastEventId = eventId;
    const std::string* createdAt = payloadText(message.payload, "createdAt");
    // The event's own time is preferred, so one delivered late does not look like a fresh update.
    record->updatedAt = createdAt ? *createdAt : nowText();
    DesktopRemoteTaskRecordMapping::applyGenerationEvent(message.payload, *record);
    std::vector<DesktopRemoteTaskRecord> writes{*record};
    co_await localSyncStore->upsertRemoteTasks(std::move(writes), eventId);
    co_await failIfCancelled();
    onTaskChanged(*record);
    co_return eventId;
}

async::Task<LastEventId> DesktopGenerationTaskStreamCoordinator::Context::applyDeleted(
    const DesktopGenerationTaskStreamMessage& message, LastEventId current) {
    const std::string* taskId = payloadText(message.payload, "taskId");
    if (taskId == nullptr) co_return current;
    // Looks in order at the payload's "lastEventId", the nested event's "eventId", the message's
    // id and the current id. The nested step is why messageId() is not used.
    LastEventId lastEventId;
    if (const auto* id = payloadText(message.payload, "lastEventId")) {
        lastEventId = *id;
    } else if (const JSONValue* event = payloadMember(message.payload, "event", JSONValue::Kind::object);
               event != nullptr && payloadText(*event, "eventId") != nullptr) {
        lastEventId = *payloadText(*event, "eventId");
    } else if (message.eventId) {
        lastEventId = message.eventId;
    } else {
        lastEventId = current;
    }
    auto record = storedTask(localSyncStore->remoteTasksSnapshot(), *taskId);
    if (!record) co_return lastEventId;
    co_await removeLocalRemoteTask(std::move(*record), "generation_task_deleted", lastEventId);
    co_return lastEventId;
}

async::Task<void> DesktopGenerationTaskStreamCoordinator::Context::removeLocalRemoteTask(DesktopRemoteTaskRecord record,
                                                                                         std::string source,
                                                                                         LastEventId lastEventId) {
    co_await localSyncStore->removeRemoteTask(record.taskId, lastEventId);
    co_await failIfCancelled();
    // The listener takes only records, so a removal is reported as a cancelled copy of the task
    // after the store has dropped it. A finish time already set is kept, and any earlier error is
    // cleared.
    DesktopRemoteTaskRecord removed = record;
    const std::string now = nowText();
    removed.status = "cancelled";
    removed.updatedAt = now;
    if (!removed.finishedAt) removed.finishedAt = now;
    removed.latestError.reset();
    onTaskChanged(removed);
    log("Plovtern generation task user SSE removed local remote task " + record.taskId + " from " + source);
}

async::Task<LastEventId> DesktopGenerationTaskStreamCoordinator::Context::applyClosed(
    const DesktopGenerationTaskStreamMessage& message, LastEventId current) {
    const std::string* taskId = payloadText(message.payload, "taskId");
    if (taskId == nullptr) co_return current;
    const LastEventId lastEventId = messageId(message, current);
    auto record = storedTask(localSyncStore->remoteTasksSnapshot(), *taskId);
    if (!record) co_return lastEventId;
    const std::string* status = payloadText(message.payload, "status");
    // Without a status in the payload the stored one goes through the same mapping, so the
    // comparisons below see mapped words in both cases.
    record->status = DesktopRemoteTaskRecordMapping::remoteTaskStatus(status ? *status : record->status);
    // A completed task may have stopped short in its last progress report, say at 97; closing it
    // sets 100.
    if (record->status == "completed") record->progressPercent = 100;
    const std::string now = nowText();
    record->updatedAt = now;
    // Only a final status gets a finish time, and an earlier one is not overwritten. A close with
    // any other status leaves it unset.
    if ((record->status == "completed" || record->status == "failed" || record->status == "cancelled") &&
        !record->finishedAt) {
        record->finishedAt = now;
    }
    record->lastEventId = lastEventId;
    std::vector<DesktopRemoteTaskRecord> writes{*record};
    co_await localSyncStore->upsertRemoteTasks(std::move(writes), lastEventId);
    co_await failIfCancelled();
    onTaskChanged(*record);
    co_return lastEventId;
}

}  // namespace plovtern
