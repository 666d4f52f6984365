#pragma once

// A bridge host on one manual executor (main, file I/O and reply serialization alike), with a recording
// evaluator in place of the web view and a scripted invoker in place of the cloud client.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakeDesktopBridgeCommands.hpp"
#include "bridge/DesktopBridgeHost.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "localcache/ActionVersionInstalling.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/AsyncTesting.hpp"
#include "support/Patience.hpp"

namespace plovtern::testing {

class RecordingScriptEvaluator final : public DesktopBridgeScriptEvaluating {
public:
    void evaluateBridgeScript(const std::string& script) override { scripts.push_back(script); }
    std::vector<std::string> scripts;
};

// Answers with `answer` when set, else with the object {"method": method}; records every request.
class ScriptedBridgeInvoker final : public DesktopBridgeInvoking {
public:
    async::Task<JSONValue> invoke(DesktopBridgeRequest request) const override {
        calls.push_back(request);
        if (answer) co_return co_await answer(std::move(request));
        co_return JSONValue(JSONValue::Object{{"method", JSONValue(request.method)}});
    }
    std::function<async::Task<JSONValue>(DesktopBridgeRequest)> answer;
    mutable std::vector<DesktopBridgeRequest> calls;
};

// A director pack installer that answers what the test sets and records what it is asked.
class ScriptedDirectorPackInstaller final : public DirectorPackInstalling {
public:
    std::optional<DirectorPackInstallResult> activePack;  // what installActivePack answers
    std::optional<DesktopBridgeFailure> installFailure;   // thrown by installActivePack instead
    std::optional<DirectorPackInstallResult> cachedPack;  // what the cache restores
    JSONValue updates;                                    // what checkUpdates answers
    std::optional<DesktopBridgeFailure> updatesFailure;   // thrown by checkUpdates instead
    std::shared_ptr<std::vector<std::string>> removed = std::make_shared<std::vector<std::string>>();
    std::optional<DesktopBridgeFailure> removeFailure;    // thrown by removeInstalledPack instead
    mutable int installCalls = 0;
    mutable int restoreCalls = 0;

    async::Task<std::optional<DirectorPackInstallResult>> restoreActiveInstalledPackFromCache(
        std::string) const override {
        ++restoreCalls;
        co_return cachedPack;
    }
    async::Task<std::optional<DirectorPackInstallResult>> installActivePack(std::string) const override {
        ++installCalls;
        if (installFailure) throw *installFailure;
        co_return activePack;
    }
    async::Task<DirectorPackInstallResult> install(std::string, DesktopDirectorPackBindingPayload) const override {
        throw std::logic_error("not used by the bridge");
    }
    async::Task<JSONValue> checkUpdates() const override {
        if (updatesFailure) throw *updatesFailure;
        co_return updates;
    }
    async::Task<void> removeInstalledPack(std::string petId) const override {
        if (removeFailure) throw *removeFailure;
        removed->push_back(petId);
        co_return;
    }

    // An active pack of the pet with `actionCount` installed actions "action_0", "action_1", ...
    static DirectorPackInstallResult pack(const std::string& petId, const std::string& versionId, int actionCount) {
        DirectorPackInstallResult result;
        result.petId = petId;
        result.binding.versionId = versionId;
        result.binding.status = "active";
        for (int i = 0; i < actionCount; ++i) {
            ActionVersionInstallResult action;
            action.petId = petId;
            action.actionId = "action_" + std::to_string(i);
            result.installedActions.push_back(action);
        }
        return result;
    }
};

// The record an evaluated resolve or emit call carries; nothing for any other script.
inline std::optional<nlohmann::json> recordOfScript(const std::string& script) {
    for (const std::string_view call : {"window.__yarrinDesktopBridgeResolve(", "window.__yarrinDesktopBridgeEmit("}) {
        // The call appears twice: in the typeof test (without the parenthesis) and as the call itself.
        const auto start = script.find(call);
        if (start == std::string::npos) continue;
        const auto end = script.rfind("); }");
        if (end == std::string::npos || end < start) return std::nullopt;
        const auto from = start + call.size();
        return nlohmann::json::parse(script.substr(from, end - from));
    }
    return std::nullopt;
}

inline bool isResolveScript(const std::string& script) {
    return script.find("window.__yarrinDesktopBridgeResolve(") != std::string::npos;
}

struct BridgeHostHarness {
    std::shared_ptr<async::ManualExecutor> executor = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<ScriptedBridgeInvoker> invoker = std::make_shared<ScriptedBridgeInvoker>();
    std::shared_ptr<RecordingScriptEvaluator> evaluator = std::make_shared<RecordingScriptEvaluator>();
    DesktopBridgeHostServices services;
    std::shared_ptr<FakeDesktopBridgeCommands> fakeCommands;
    std::shared_ptr<DesktopBridgeHost> host;

    BridgeHostHarness() {
        services.apiClient = invoker;
        services.mainExecutor = executor;
        services.fileIOQueue = executor;
        services.responseSerializationQueue = executor;
        services.trustedOrigins = {std::string(DesktopBridgeHost::controlPanelOrigin)};
    }
    ~BridgeHostHarness() {
        // Whatever the test left queued holds the host; let it finish before the executor goes.
        if (host) host->cancelPendingRequests();
        executor->runUntilIdle();
    }

    // A pet being switched on finds its director pack in the cache, so the host prepares no action of its own
    // before the change goes on.
    void preparesNoPetActions() {
        auto director = std::make_shared<ScriptedDirectorPackInstaller>();
        director->cachedPack = ScriptedDirectorPackInstaller::pack("cached", "dpv_cached", 0);
        services.directorPackInstaller = std::move(director);
    }

    // The application's commands, scripted by the test; installed in the services on first use (until then the
    // host has none).
    FakeDesktopBridgeCommands& commands() {
        if (!fakeCommands) {
            fakeCommands = std::make_shared<FakeDesktopBridgeCommands>();
            services.commands = fakeCommands;
        }
        return *fakeCommands;
    }

    // Builds the host from the services as they stand, with the recording evaluator.
    DesktopBridgeHost& build() {
        host = DesktopBridgeHost::make(services);
        host->setScriptEvaluator(evaluator);
        return *host;
    }

    // The dispatcher's answer to one request, run to completion.
    DesktopBridgeReply handle(DesktopBridgeRequest request) {
        return runToCompletion(*executor, host->handle(std::move(request)));
    }

    // The same for a request whose work finishes on another thread (a store's queue) and comes back by posting
    // to the executor. Gives up after a generous wait, so a request that never ends fails the test.
    DesktopBridgeReply handleAcrossThreads(DesktopBridgeRequest request) {
        auto handle = async::spawn(*executor, host->handle(std::move(request)));
        const auto deadline = std::chrono::steady_clock::now() + plovtern::testing::patientDuration(30);
        while (true) {
            executor->runUntilIdle();
            if (handle.isDone()) return handle.result();
            if (std::chrono::steady_clock::now() > deadline) throw std::logic_error("the request did not finish");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Posts a message body as the trusted page does and runs everything that follows.
    void post(const JSONValue& body) {
        host->userContentControllerDidReceive(body, std::string(DesktopBridgeHost::controlPanelOrigin), true);
        executor->runUntilIdle();
    }

    // The records of every evaluated script so far, in order.
    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> result;
        for (const auto& script : evaluator->scripts) {
            if (auto record = recordOfScript(script)) result.push_back(std::move(*record));
        }
        return result;
    }
};

// What a reply tells the page: the result of a request that succeeded, or the failure of one that did not
// (code, message and details as the reply carries them).
struct BridgeReplyOutcome {
    std::optional<JSONValue> result;
    std::optional<DesktopBridgeFailure> failure;

    static BridgeReplyOutcome of(const DesktopBridgeReply& reply) {
        const auto* record = reply.reply.object();
        if (record == nullptr) throw std::logic_error("the reply is not an object");
        const auto ok = record->find("ok");
        if (ok != record->end() && ok->second.boolean() != nullptr && *ok->second.boolean()) {
            const auto result = record->find("result");
            return {result == record->end() ? JSONValue() : result->second, std::nullopt};
        }
        const auto error = record->find("error");
        if (error == record->end() || error->second.object() == nullptr) throw std::logic_error("no error");
        const auto& fields = *error->second.object();
        const auto text = [&fields](const char* key) {
            const auto found = fields.find(key);
            return found != fields.end() && found->second.string() != nullptr ? *found->second.string() : "";
        };
        const auto details = fields.find("details");
        return {std::nullopt,
                DesktopBridgeFailure(text("code"), text("message"),
                                     details == fields.end() ? std::nullopt : std::optional(details->second))};
    }
};

inline DesktopBridgeRequest bridgeRequest(std::string method, std::vector<JSONValue> params = {},
                                          std::string id = "1") {
    return DesktopBridgeRequest{std::move(id), std::move(method), std::move(params)};
}

// Answers every install at once with the version asked for; nothing is written (the files are already in the
// cache, or the test does not look at them).
class InstantActionVersionInstaller final : public ActionVersionInstalling {
public:
    async::Task<ActionVersionInstallResult> install(std::string petId, std::string actionId,
                                                    std::string actionVersionId) override {
        ActionVersionInstallResult result;
        result.petId = std::move(petId);
        result.actionId = std::move(actionId);
        result.actionVersionId = std::move(actionVersionId);
        co_return result;
    }
};

}  // namespace plovtern::testing
