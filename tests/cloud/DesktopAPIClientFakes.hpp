#pragma once

// In-test conformers for the cloud client: an HTTP transport that records every request and answers from a
// script, and token providers that count their calls.

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cloud/DesktopAPIClient.hpp"
#include "platform/HTTPTransport.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/AsyncTesting.hpp"

namespace plovtern::testing {

class ScriptedHTTPTransport final : public HTTPTransport {
public:
    struct Step {
        HTTPDataResponse reply;
        std::exception_ptr failure;
        bool hang = false;  // waits until the calling task is cancelled
    };

    std::vector<HTTPRequest> requests;

    // A reply with this status and body.
    ScriptedHTTPTransport& reply(int status, std::string body) {
        Step step;
        step.reply.body = std::move(body);
        step.reply.response.statusCode = status;
        script_.push_back(std::move(step));
        return *this;
    }
    // The envelope {"ok": true, "data": data} with status 200.
    ScriptedHTTPTransport& replyOK(const std::string& dataJSON = "null") {
        return reply(200, R"({"ok":true,"data":)" + dataJSON + "}");
    }
    // The failure envelope with this error code.
    ScriptedHTTPTransport& replyError(const std::string& code, int status = 401) {
        return reply(status, R"({"ok":false,"error":{"code":")" + code + R"(","message":"refused"}})");
    }
    ScriptedHTTPTransport& replyNotHTTP() {
        Step step;
        step.reply.response.isHTTP = false;
        step.reply.body = R"({"ok":true})";
        script_.push_back(std::move(step));
        return *this;
    }
    template <class E>
    ScriptedHTTPTransport& fail(E error) {
        Step step;
        step.failure = std::make_exception_ptr(std::move(error));
        script_.push_back(std::move(step));
        return *this;
    }
    ScriptedHTTPTransport& hang() {
        Step step;
        step.hang = true;
        script_.push_back(std::move(step));
        return *this;
    }

    std::size_t pending() const { return script_.size(); }

    async::Task<HTTPDataResponse> data(HTTPRequest request) override {
        requests.push_back(request);
        if (script_.empty()) throw std::logic_error("unscripted request to " + request.url);
        Step step = std::move(script_.front());
        script_.pop_front();
        if (step.hang) {
            co_await async::sleepFor(1e9);
            throw std::logic_error("a hanging request finished");
        }
        if (step.failure) std::rethrow_exception(step.failure);
        co_return std::move(step.reply);
    }

private:
    std::deque<Step> script_;
};

// A token provider answering from a list (the last answer repeats) and an invalidator, both counting calls.
struct TokenSource {
    std::vector<std::function<std::optional<std::string>()>> answers;
    int providerCalls = 0;
    int invalidatorCalls = 0;

    static std::function<std::optional<std::string>()> token(std::optional<std::string> value) {
        return [value] { return value; };
    }
    static std::function<std::optional<std::string>()> failing(std::string code) {
        return [code]() -> std::optional<std::string> { throw DesktopBridgeFailure(code, "token refused"); };
    }

    DesktopAPIClient::AccessTokenProvider provider() {
        return [this]() -> async::Task<std::optional<std::string>> {
            const std::size_t index = static_cast<std::size_t>(providerCalls++);
            if (answers.empty()) co_return std::nullopt;
            co_return answers[std::min(index, answers.size() - 1)]();
        };
    }
    DesktopAPIClient::AccessTokenInvalidator invalidator() {
        return [this]() -> async::Task<void> {
            ++invalidatorCalls;
            co_return;
        };
    }
};

// The outcome of a task run to its end on a manual executor.
template <class T>
T run(async::Task<T> task) {
    async::ManualExecutor executor;
    return runToCompletion(executor, std::move(task));
}

// The header's value in the recorded request, or "<none>".
inline std::string headerOf(const HTTPRequest& request, const std::string& name) {
    return request.header(name).value_or("<none>");
}

// The recorded request's URL without "https://api.example.com", the origin the tests give the client.
inline std::string pathOf(const HTTPRequest& request) {
    const std::string origin = "https://api.example.com";
    return request.url.starts_with(origin) ? request.url.substr(origin.size()) : request.url;
}

}  // namespace plovtern::testing
