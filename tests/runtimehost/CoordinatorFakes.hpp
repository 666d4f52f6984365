/*
 * The fakes take their answers from public fields that a test fills in before the call, and most
 * also keep the arguments they were given. A test therefore checks the order of steps in the
 * journal and the content of each step in the fake that received it. Journal entries are fixed
 * words such as "decide" or "install", without pet or action ids. Journaled calls dereference the
 * shared pointer unchecked, so each fake must be constructed with a non-null journal.
 */
#pragma once

// Stand-ins for what the action coordinator talks to. Every fake writes what it is asked into one shared
// journal, so a test can read the order of the coordinator's steps across all of them.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "localcache/ActionVersionInstalling.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "runtimehost/RuntimeHostServices.hpp"

namespace plovtern::testing {

using CoordinatorJournal = std::shared_ptr<std::vector<std::string>>;

// Repeated calls give the same answers, because the fields are copied out and stay as the test set
// them. The manifest is the same for whichever pet is asked, so only manifestPetIds shows which
// pet the caller meant.
class RecordingStateProvider final : public RuntimeStateProviding {
public:
    explicit RecordingStateProvider(CoordinatorJournal journal) : journal_(std::move(journal)) {}

    JSONValue snapshot;
    JSONValue manifest;
    std::vector<std::string> manifestPetIds;

    async::Task<JSONValue> getSnapshot() override {
        journal_->push_back("snapshot");
        co_return snapshot;
    }
    async::Task<JSONValue> getInstallManifest(std::string petId) override {
        journal_->push_back("manifest");
        manifestPetIds.push_back(petId);
        co_return manifest;
    }

private:
    CoordinatorJournal journal_;
};

// Answers each request with `decide(input)`, after `delay(input)` seconds of the executor's time when set.
class ScriptedDecisionProvider final : public RuntimeDecisionProviding {
public:
    explicit ScriptedDecisionProvider(CoordinatorJournal journal) : journal_(std::move(journal)) {}

    // Must be set before the first request, since calling an empty std::function throws
    // std::bad_function_call. An unset delay is fine and means the request does not wait.
    std::function<RuntimeDecision(const RuntimeDecisionInput&)> decide;
    std::function<double(const RuntimeDecisionInput&)> delay;
    std::vector<RuntimeDecisionInput> inputs;

    async::Task<RuntimeDecision> decideRuntime(RuntimeDecisionInput input) override {
        journal_->push_back("decide");
        // Recorded before the wait, so when requests overlap, the journal and this list show the
        // order in which they started, not the order in which they were answered.
        inputs.push_back(input);
        if (delay) co_await async::sleepFor(delay(input));
        co_return decide(input);
    }

private:
    CoordinatorJournal journal_;
};

class RecordingReporter final : public RuntimeDecisionReporting {
public:
    explicit RecordingReporter(CoordinatorJournal journal) : journal_(std::move(journal)) {}

    std::vector<RuntimeDecisionReportInput> inputs;
    // Exactly one report fails. Unset means that none do.
    std::optional<std::size_t> failingCall;  // 0 for the first report

    async::Task<RuntimeDecisionReportResult> reportRuntimeDecision(RuntimeDecisionReportInput input) override {
        journal_->push_back("report");
        inputs.push_back(input);
        // The current input is already in the list, so its index is size minus one. With
        // failingCall at 1, the second report makes the size 2, 2 - 1 matches, and it throws. The
        // failed report stays in inputs and in the journal.
        if (failingCall && *failingCall == inputs.size() - 1) {
            throw DesktopBridgeFailure("report_failed", "Report failed");
        }
        co_return RuntimeDecisionReportResult{true, input.playedActionId, input.decision.nextState};
    }

private:
    CoordinatorJournal journal_;
};

// Installs nothing: answers a result naming what it was asked for, and fails for the listed action ids.
class FakeInstaller final : public ActionVersionInstalling, public InstallManifestCaching {
public:
    explicit FakeInstaller(CoordinatorJournal journal) : journal_(std::move(journal)) {}

    // The defaulted comparison lets a test match the whole list of calls against an expected one.
    struct Call {
        std::string petId, actionId, actionVersionId;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    std::set<std::string> failingActionIds;
    std::vector<std::pair<std::string, JSONValue>> cachedManifests;

    async::Task<ActionVersionInstallResult> install(std::string petId, std::string actionId,
                                                    std::string actionVersionId) override {
        journal_->push_back("install");
        calls.push_back({petId, actionId, actionVersionId});
        // Thrown after the call has been recorded, so failed attempts also count in calls. The id
        // stays in the set, so a retry of the same action fails again.
        if (failingActionIds.contains(actionId)) throw DesktopBridgeFailure("install_failed", "Install failed");
        ActionVersionInstallResult result;
        result.petId = petId;
        result.actionId = actionId;
        result.actionVersionId = actionVersionId;
        // For pet_a, idle and idle_v1 this gives /cache/pet_a/idle/idle_v1. The path is only text
        // here and no directory is created. It has to be set before manifestURL, which is built
        // from it.
        result.actionVersionDirectory = "/cache/" + petId + "/" + actionId + "/" + actionVersionId;
        result.manifestURL = result.actionVersionDirectory / "manifest.json";
        co_return result;
    }

    void cacheInstallManifest(const std::string& petId, const JSONValue& json) override {
        journal_->push_back("cacheManifest");
        cachedManifests.emplace_back(petId, json);
    }

private:
    CoordinatorJournal journal_;
};

// One pet's memory, merged key by key as the real store does.
class MemoryStoreFake final : public RuntimeMemoryStoring {
public:
    explicit MemoryStoreFake(CoordinatorJournal journal) : journal_(std::move(journal)) {}

    JSONObject memory;

    async::Task<JSONObject> snapshot() override {
        journal_->push_back("memory.snapshot");
        co_return memory;
    }
    async::Task<void> merge(JSONObject writes) override {
        journal_->push_back("memory.merge");
        // Keys missing from the writes keep their value: {a: 1, b: 2} merged with {b: 3} becomes
        // {a: 1, b: 3}. A merge cannot remove a key.
        for (auto& [key, value] : writes) memory.insert_or_assign(key, std::move(value));
        co_return;
    }
    // This and finishActivePlayback leave no trace in the journal or in memory, so a test cannot
    // tell from this fake whether they were called.
    async::Task<void> flush() override { co_return; }
    async::Task<void> finishActivePlayback(std::optional<std::string>) override { co_return; }

private:
    CoordinatorJournal journal_;
};

class FixedCapabilityReportProvider final : public RuntimeCapabilityReportProviding {
public:
    explicit FixedCapabilityReportProvider(CoordinatorJournal journal) : journal_(std::move(journal)) {}

    JSONValue report;
    // Mutable because capabilityReport is const yet has to record its arguments. The fallback is
    // only recorded and has no influence on the answer.
    mutable std::vector<std::pair<std::string, JSONValue>> calls;  // pet id, fallback

    JSONValue capabilityReport(const std::string& petId, const JSONValue& fallback) const override {
        journal_->push_back("capabilityReport");
        calls.emplace_back(petId, fallback);
        return report;
    }

private:
    CoordinatorJournal journal_;
};

}  // namespace plovtern::testing
