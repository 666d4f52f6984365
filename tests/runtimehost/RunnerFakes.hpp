#pragma once

// Fakes for the interaction runner and the tick scheduler: a coordinator whose every event waits until the
// test answers it, and host callbacks that write what they were told into one journal.

#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "localcache/ActionVersionInstallResult.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "runtimehost/RuntimeHostServices.hpp"
#include "runtimehost/RuntimeUserInteractionRunner.hpp"
#include "support/AsyncTesting.hpp"

namespace plovtern::testing {

inline ActionVersionInstallResult installedAction(std::string actionId, std::string actionVersionId) {
    ActionVersionInstallResult result;
    result.petId = "pet-1";
    result.actionId = std::move(actionId);
    result.actionVersionId = std::move(actionVersionId);
    return result;
}

// One line per thing the fakes were asked: "event click.head", "play a1/b2", "changed", "error <message>".
using Journal = std::vector<std::string>;

// Records every runEvent and keeps it waiting until the test answers it, unless an answer for its kind was
// given up front.
class ScriptedCoordinator final : public RuntimeActionCoordinating {
public:
    struct Call {
        RuntimeEventKind kind;
        JSONObject payload;
        JSONObject signalOverrides;
        bool resolvePlayback = false;
        Gate gate;
        std::optional<ActionVersionInstallResult> result;
        std::exception_ptr failure;
        bool returned = false;  // runEvent handed its answer back
    };

    explicit ScriptedCoordinator(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
    ~ScriptedCoordinator() override { abandonPending(); }

    async::Task<std::optional<ActionVersionInstallResult>> runEvent(RuntimeEventKind kind, JSONObject payload,
                                                                    JSONObject signalOverrides,
                                                                    bool resolvePlayback) override {
        auto call = std::make_shared<Call>();
        call->kind = kind;
        call->payload = std::move(payload);
        call->signalOverrides = std::move(signalOverrides);
        call->resolvePlayback = resolvePlayback;
        calls_.push_back(call);
        journal_->push_back("event " + std::string(toString(kind)));
        if (const auto answer = standingAnswer(kind)) {
            call->result = answer->result;
            call->failure = answer->failure;
        } else {
            co_await call->gate;
        }
        call->returned = true;
        if (call->failure) std::rethrow_exception(call->failure);
        co_return call->result;
    }

    std::size_t callCount() const { return calls_.size(); }
    Call& call(std::size_t index) {
        if (index >= calls_.size()) throw std::out_of_range("no such coordinator call");
        return *calls_[index];
    }
    Call& lastCall() { return call(calls_.size() - 1); }

    // Lets call `index` return `result` once the test runs the executor.
    void answer(std::size_t index, std::optional<ActionVersionInstallResult> result) {
        auto& c = call(index);
        c.result = std::move(result);
        c.gate.open();
    }
    void fail(std::size_t index, std::exception_ptr failure) {
        auto& c = call(index);
        c.failure = std::move(failure);
        c.gate.open();
    }
    // Every later event of `kind` answers at once.
    void answerAtOnce(RuntimeEventKind kind, std::optional<ActionVersionInstallResult> result) {
        standing_.push_back({kind, std::move(result), nullptr});
    }
    void failAtOnce(RuntimeEventKind kind, std::exception_ptr failure) {
        standing_.push_back({kind, std::nullopt, std::move(failure)});
    }
    // Every event, of any kind, answers none at once (unless a kind has its own standing answer).
    void answerEverythingWithNone() { answerEverything_ = true; }

    // Frees the tasks still waiting, so nothing keeps the runner alive after a test.
    void abandonPending() {
        for (auto& c : calls_) c->gate.abandon();
    }

private:
    struct Standing {
        RuntimeEventKind kind;
        std::optional<ActionVersionInstallResult> result;
        std::exception_ptr failure;
    };
    std::optional<Standing> standingAnswer(RuntimeEventKind kind) const {
        for (const auto& s : standing_)
            if (s.kind == kind) return s;
        if (answerEverything_) return Standing{kind, std::nullopt, nullptr};
        return std::nullopt;
    }

    std::shared_ptr<Journal> journal_;
    std::vector<std::shared_ptr<Call>> calls_;
    std::vector<Standing> standing_;
    bool answerEverything_ = false;
};

// The host's three callbacks, journaled. The pet plays what it is given unless told to refuse; `holdPlay`
// keeps onActionVersionInstalled waiting until the test opens it.
class RecordingHost {
public:
    explicit RecordingHost(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

    bool playsActions = true;
    std::shared_ptr<Gate> holdPlay;

    RuntimeHostCallbacks callbacks() {
        RuntimeHostCallbacks callbacks;
        callbacks.onActionVersionInstalled = [journal = journal_, this](ActionVersionInstallResult result)
            -> async::Task<bool> { return play(journal, std::move(result), playsActions, holdPlay); };
        callbacks.onRuntimeChanged = [journal = journal_]() -> async::Task<void> { return changed(journal); };
        callbacks.onError = [journal = journal_](std::exception_ptr error) -> async::Task<void> {
            return failed(journal, std::move(error));
        };
        return callbacks;
    }

private:
    static async::Task<bool> play(std::shared_ptr<Journal> journal, ActionVersionInstallResult result, bool plays,
                                  std::shared_ptr<Gate> hold) {
        journal->push_back("play " + result.actionId + "/" + result.actionVersionId);
        if (hold) co_await *hold;
        co_return plays;
    }
    static async::Task<void> changed(std::shared_ptr<Journal> journal) {
        journal->push_back("changed");
        co_return;
    }
    static async::Task<void> failed(std::shared_ptr<Journal> journal, std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const DesktopBridgeFailure& failure) {
            journal->push_back("error " + failure.code);
        } catch (const std::exception& other) {
            journal->push_back(std::string("error ") + other.what());
        }
        co_return;
    }

    std::shared_ptr<Journal> journal_;
};

}  // namespace plovtern::testing
