// The one table of the bridge methods the host's handlers answer, and the handlers themselves. A method
// without an entry takes the host's change path (DesktopBridgeDispatcher.cpp).
#include "bridge/DesktopBridgeMethodTable.hpp"

#include <type_traits>
#include <utility>
#include <vector>

#include "bridge/DesktopBridgeAccountMethods.hpp"
#include "bridge/DesktopBridgeCloudCalls.hpp"
#include "bridge/DesktopBridgeContext.hpp"
#include "bridge/DesktopBridgeGenerationTasks.hpp"
#include "bridge/DesktopBridgeInstalls.hpp"
#include "bridge/DesktopBridgeLocalMutations.hpp"
#include "bridge/DesktopBridgeLocalReads.hpp"
#include "bridge/DesktopBridgeNativeMethods.hpp"
#include "bridge/DesktopBridgeOutbox.hpp"
#include "bridge/DesktopBridgePreviews.hpp"
#include "bridge/DesktopBridgeUpdateMethods.hpp"
#include "bridge/DesktopBridgeUploads.hpp"

namespace plovtern {

namespace {

using Entry = async::Task<std::optional<DesktopBridgeReply>>;
using NativeAnswer = DesktopBridgeNativeAnswer;

// Tells answerWith at compile time whether a handler has to be awaited. This general case says no:
// getLaunchAtLoginStatus, for example, returns a native answer directly and lands here.
template <class T>
struct IsTask : std::false_type {};
// Matches a plain async::Task of whatever result type, so a handler returning Task<JSONValue>,
// such as listDirectorManualTriggers, counts as awaited. A handler that returned a reference to a
// task would miss this specialization and be treated as a finished result.
template <class T>
struct IsTask<async::Task<T>> : std::true_type {};

// The overload for a handler that returns a bare JSON result. Such a result can't carry events, so
// the ones given with the table entry go out with the reply.
DesktopBridgeReply replyOf(const DesktopBridgeContext& context, const DesktopBridgeRequest& request, JSONValue result,
                           std::vector<DesktopBridgeEvent> events) {
    return context.answer(request, std::move(result), std::move(events));
}

// The overload for a handler that returns a native answer. The last parameter is there so
// answerWith can call both overloads alike, and it is ignored: events given to answering() for
// such a handler are dropped, and those in the answer are sent.
DesktopBridgeReply replyOf(const DesktopBridgeContext& context, const DesktopBridgeRequest& request,
                           NativeAnswer answer, const std::vector<DesktopBridgeEvent>&) {
    return context.answer(request, std::move(answer.result), std::move(answer.events));
}

// The handler's answer (a result, or a native answer with its own events), plain or awaited, as the reply.
template <class Call>
Entry answerWith(std::shared_ptr<const DesktopBridgeContext> context, Call call, std::vector<DesktopBridgeEvent> events,
                 DesktopBridgeRequest request) {
    using Result = std::invoke_result_t<Call&, const DesktopBridgeRequest&>;
    // The choice has to be made at compile time, because co_await on a finished result would not
    // compile; the branch not taken is never instantiated. Both branches end in co_return, so the
    // function is a coroutine for either kind of handler.
    if constexpr (IsTask<Result>::value) {
        // The handler may suspend here. The call object, with the handler pointer it captured, and
        // the request are by-value parameters of this coroutine, so they stay in its frame until
        // the answer arrives. Taking them by reference would leave them dangling once the entry's
        // lambda has returned.
        auto answered = co_await call(request);
        co_return replyOf(*context, request, std::move(answered), std::move(events));
    } else {
        // The handler runs to its end inside the coroutine body. If it throws, replyOf is not
        // reached, so neither a reply nor its events are built.
        co_return replyOf(*context, request, call(request), std::move(events));
    }
}

// An entry that answers with `call(request)`, the reply followed by `events` (a native answer brings its own).
template <class Call>
DesktopBridgeMethod answering(const std::shared_ptr<DesktopBridgeContext>& context, Call call,
                              std::vector<DesktopBridgeEvent> events = {}) {
    // The lambda is no coroutine itself: it starts answerWith and returns the task. It is not
    // mutable, so each request gets copies of the call and the events, and the same entry can
    // serve many requests, also overlapping ones.
    return [context = std::shared_ptr<const DesktopBridgeContext>(context), call = std::move(call),
            events = std::move(events)](DesktopBridgeRequest request) {
        return answerWith(context, call, events, std::move(request));
    };
}

// Passes on the reply of the local reads unchanged, without going through answer() as most entries
// do. An empty result hands the request to the change path.
Entry readLocally(std::shared_ptr<const DesktopBridgeContext> context, std::shared_ptr<DesktopBridgeLocalReads> reads,
                  DesktopBridgeRequest request) {
    // Local-first reads answer as they stand.
    auto local = co_await reads->handleLocalRead(request);
    // Success is logged just for a reply made here. On an empty result the request isn't finished
    // yet, so a line now would report it too early.
    if (local) context->logRequestLifecycle("succeeded", request);
    co_return local;
}

// A coroutine without a wait: the co_return alone makes it one, which gives it the return type the
// table needs. It is written out rather than built with answering(), since answering() has no way
// to leave a request to the change path.
Entry outboxStatus(std::shared_ptr<const DesktopBridgeContext> context, std::shared_ptr<DesktopBridgeOutbox> outbox,
                   DesktopBridgeRequest request) {
    // Without a sync store the outbox status is the API client's default.
    if (!context->services().localSyncStore) co_return std::nullopt;
    co_return context->answer(request, outbox->outboxStatus());
}

// Runs before the change path sees the request. The wait must finish first; if it throws, the
// empty result below is not returned and the failure leaves this entry instead.
Entry removeLocalPetCache(std::shared_ptr<DesktopBridgeLocalMutations> mutations, DesktopBridgeRequest request) {
    // The native part of removing a pet's local data; the local mutation answers the request.
    co_await mutations->removeLocalPetCache(request);
    // Empty even though the native part succeeded: a reply here would end the request, and the
    // change path would not get to carry out its own part of the removal.
    co_return std::nullopt;
}

// A list of one event for entries whose handler returns a bare result.
// runtimeChanged("director_manual_trigger") gives runtime.changed with the payload {"source":
// "director_manual_trigger"}.
std::vector<DesktopBridgeEvent> runtimeChanged(const char* source) {
    return {DesktopBridgeEvent{"runtime.changed", JSONValue::Object{{"source", JSONValue(source)}}}};
}

}  // namespace

// The order of construction matters. A handler receives copies of the pointers to the handlers it
// works with, and a member of this struct is null until its line has run. Moving a handler above
// one it takes would still compile, but hand it a null pointer for good.
DesktopBridgeHandlers DesktopBridgeHandlers::make(const std::shared_ptr<DesktopBridgeContext>& context) {
    DesktopBridgeHandlers handlers;
    handlers.localReads = std::make_shared<DesktopBridgeLocalReads>(context);
    handlers.outbox = std::make_shared<DesktopBridgeOutbox>(context);
    // Needs the outbox from the line above. It is the same instance the table uses for
    // getOutboxStatus, so both see one outbox state.
    handlers.installs = std::make_shared<DesktopBridgeInstalls>(context, handlers.outbox);
    handlers.previews = std::make_shared<DesktopBridgePreviews>(context, handlers.installs);
    // Takes three earlier handlers, so it has to stay below the local reads, the outbox and the
    // installs.
    handlers.localMutations =
        std::make_shared<DesktopBridgeLocalMutations>(context, handlers.localReads, handlers.outbox, handlers.installs);
    handlers.cloudCalls = std::make_shared<DesktopBridgeCloudCalls>(context, handlers.installs);
    handlers.generationTasks = std::make_shared<DesktopBridgeGenerationTasks>(context);
    // Must follow cloudCalls, which in turn must follow installs.
    handlers.uploads = std::make_shared<DesktopBridgeUploads>(context, handlers.cloudCalls);
    handlers.nativeMethods = std::make_shared<DesktopBridgeNativeMethods>(context);
    handlers.updateMethods = std::make_shared<DesktopBridgeUpdateMethods>(context);
    handlers.accountMethods = std::make_shared<DesktopBridgeAccountMethods>(context);
    return handlers;
}

// The lambdas copy the shared pointers they use, so the finished table keeps its handlers and the
// context alive even after the struct passed in is gone. Entries are assigned by name: a second
// assignment to the same name would silently replace the first.
DesktopBridgeMethodTable makeDesktopBridgeMethodTable(const DesktopBridgeHandlers& handlers,
                                                      const std::shared_ptr<DesktopBridgeContext>& context) {
    DesktopBridgeMethodTable table;
    // Local names because a lambda can't capture a member such as handlers.installs by its plain
    // name.
    const auto installs = handlers.installs;
    const auto previews = handlers.previews;
    const auto native = handlers.nativeMethods;
    const auto uploads = handlers.uploads;
    const auto updates = handlers.updateMethods;
    const auto account = handlers.accountMethods;

    // ---- local reads: the API client's value with this device's state laid over it
    for (const char* method : {"getSnapshot", "getShellState", "getPetLibrary", "getPetWorkspace", "getCurrentPet",
                               "getLocalSettings", "getDownloadStatus"}) {
        // All seven names get the same behaviour, and the loop's name is not passed on. The
        // handler can tell the reads apart only by what the request itself carries.
        table[method] = [context = std::shared_ptr<const DesktopBridgeContext>(context), reads = handlers.localReads](
                            DesktopBridgeRequest request) { return readLocally(context, reads, std::move(request)); };
    }

    // ---- outbox
    table["getOutboxStatus"] = [context = std::shared_ptr<const DesktopBridgeContext>(context),
                                outbox = handlers.outbox](DesktopBridgeRequest request) {
        // The captures are passed on as by-value arguments to a free coroutine. Were this lambda a
        // coroutine, its captures would stay in the lambda object, and a suspended request would
        // depend on the table entry outliving it.
        return outboxStatus(context, outbox, std::move(request));
    };

    // ---- local mutations: the native part of a removal, before the change path answers it
    table["removeLocalPetCache"] = [mutations = handlers.localMutations](DesktopBridgeRequest request) {
        // Takes no context, since this entry builds no reply of its own.
        return removeLocalPetCache(mutations, std::move(request));
    };

    // ---- installs and action versions
    table["installDesktopPet"] = answering(
        context, [installs](const DesktopBridgeRequest& r) { return installs->installDesktopPet(r); },
        DesktopBridgeEventPlanner::events("installDesktopPet"));
    table["getInstalledActionVersions"] = answering(
        context, [installs](const DesktopBridgeRequest& r) { return installs->getInstalledActionVersions(r); });

    // ---- previews
    table["prepareActionVersionPreview"] = answering(
        context, [previews](const DesktopBridgeRequest& r) { return previews->prepareActionVersionPreview(r); });
    table["previewPetAction"] =
        answering(context, [previews](const DesktopBridgeRequest& r) { return previews->previewPetAction(r); });

    // ---- uploads
    table["uploadGenerationReferenceImage"] = answering(
        context, [uploads](const DesktopBridgeRequest& r) { return uploads->uploadGenerationReferenceImage(r); });

    // ---- native methods: director and traverse
    table["listDirectorManualTriggers"] =
        answering(context, [native](const DesktopBridgeRequest& r) { return native->listDirectorManualTriggers(r); });
    // The handler returns a bare result, so the runtime.changed event has to be given here. It
    // goes out only if the handler returns; a thrown failure skips it.
    table["triggerDirectorManualAction"] = answering(
        context, [native](const DesktopBridgeRequest& r) { return native->triggerDirectorManualAction(r); },
        runtimeChanged("director_manual_trigger"));
    // Also a bare result, with its own source so that the page can tell a traverse from a manual
    // trigger.
    table["triggerPetCrossScreenTraverse"] = answering(
        context, [native](const DesktopBridgeRequest& r) { return native->triggerPetCrossScreenTraverse(r); },
        runtimeChanged("pet_cross_screen_traverse"));

    // ---- native methods: pets and settings
    table["getNativeBehaviorSettings"] =
        answering(context, [native](const DesktopBridgeRequest&) { return native->getNativeBehaviorSettings(); });
    // No events here on purpose of the overloads above: the handler's native answer brings its
    // own, and a list added at this place would be ignored.
    table["setNativeBehaviorSetting"] =
        answering(context, [native](const DesktopBridgeRequest& r) { return native->setNativeBehaviorSetting(r); });
    table["getLaunchAtLoginStatus"] =
        answering(context, [native](const DesktopBridgeRequest&) { return native->getLaunchAtLoginStatus(); });
    table["setLaunchAtLoginEnabled"] =
        answering(context, [native](const DesktopBridgeRequest& r) { return native->setLaunchAtLoginEnabled(r); });
    table["previewPetDisplaySettings"] =
        answering(context, [native](const DesktopBridgeRequest& r) { return native->previewPetDisplaySettings(r); });
    table["openExternalUrl"] =
        answering(context, [native](const DesktopBridgeRequest& r) { return native->openExternalUrl(r); });
    table["revealLocalResourceDirectory"] =
        answering(context, [native](const DesktopBridgeRequest&) { return native->revealLocalResourceDirectory(); });
    // Awaited like the director calls, yet it yields a native answer, so its three events come
    // from the handler.
    table["setAllPetsHidden"] =
        answering(context, [native](const DesktopBridgeRequest& r) { return native->setAllPetsHidden(r); });
    // The handler takes no request, so parameters sent along with this method are ignored, as for
    // the other entries with an unnamed parameter.
    table["resetActivePetPositions"] =
        answering(context, [native](const DesktopBridgeRequest&) { return native->resetActivePetPositions(); });
    table["reloadActivePets"] =
        answering(context, [native](const DesktopBridgeRequest&) { return native->reloadActivePets(); });

    // ---- updates
    table["checkDirectorPackUpdates"] =
        answering(context, [updates](const DesktopBridgeRequest&) { return updates->checkDirectorPackUpdates(); });
    table["startReleaseUpdateInstall"] =
        answering(context, [updates](const DesktopBridgeRequest&) { return updates->startReleaseUpdateInstall(); });
    table["checkForReleaseUpdate"] =
        answering(context, [updates](const DesktopBridgeRequest&) { return updates->checkForReleaseUpdate(); });
    table["downloadReleaseUpdate"] =
        answering(context, [updates](const DesktopBridgeRequest&) { return updates->downloadReleaseUpdate(); });

    // ---- login and account
    table["getDesktopLoginProviders"] =
        answering(context, [account](const DesktopBridgeRequest&) { return account->getDesktopLoginProviders(); });
    table["startDesktopLogin"] =
        answering(context, [account](const DesktopBridgeRequest& r) { return account->startDesktopLogin(r); });
    table["completeDesktopLogin"] =
        answering(context, [account](const DesktopBridgeRequest& r) { return account->completeDesktopLogin(r); });
    table["createInternalAuthSession"] =
        answering(context, [account](const DesktopBridgeRequest&) { return account->createInternalAuthSession(); });
    table["logoutDesktopAuthSession"] =
        answering(context, [account](const DesktopBridgeRequest&) { return account->logoutDesktopAuthSession(); });
    table["getLoginPromptDismissed"] =
        answering(context, [account](const DesktopBridgeRequest&) { return account->getLoginPromptDismissed(); });
    table["setLoginPromptDismissed"] =
        answering(context, [account](const DesktopBridgeRequest& r) { return account->setLoginPromptDismissed(r); });
    // A name that was not assigned above is simply absent, which is what sends it to the change
    // path.
    return table;
}

}  // namespace plovtern
