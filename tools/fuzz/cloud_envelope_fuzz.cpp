// Any bytes as the body of a cloud reply, with any status. The client either gives the envelope's data or
// fails with a DesktopBridgeFailure or the JSON parser's own error; nothing else may escape, and a failure's
// description must be writable.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "cloud/DesktopAPIClient.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace {

class OneReply final : public plovtern::HTTPTransport {
public:
    OneReply(std::string body, int status) : body_(std::move(body)), status_(status) {}
    plovtern::async::Task<plovtern::HTTPDataResponse> data(plovtern::HTTPRequest) override {
        plovtern::HTTPDataResponse reply;
        reply.body = body_;
        reply.response.statusCode = status_;
        co_return reply;
    }

private:
    std::string body_;
    int status_;
};

// A named coroutine rather than a lambda: GCC 12 names a coroutine lambda inside an extern "C" function twice.
plovtern::async::Task<std::optional<std::string>> noAccessToken() { co_return std::nullopt; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    if (size < 1) return 0;
    const int status = 200 + data[0] % 5 * 100;  // 200, 300, 400, 500, 600
    auto transport = std::make_shared<OneReply>(std::string(fuzz::bytesOf(data + 1, size - 1)), status);
    const DesktopAPIClient client("http://127.0.0.1:9", transport, nullptr, nullptr, 5.0,
                                  DesktopAPIBackendMode::serverApiLocal,
                                  noAccessToken,
                                  DesktopAPIClient::noAccessTokenInvalidator());
    async::ManualExecutor executor;
    auto request = client.apiRequest("GET", "/healthz");
    auto handle = async::spawn(executor, std::move(request));
    executor.runUntilIdle();
    try {
        handle.result();
    } catch (const DesktopBridgeFailure& failure) {
        if (failure.code.empty()) fuzz::contractBroken();
        (void)failure.description();
    } catch (const nlohmann::json::exception&) {
        // The parser's own error for a body that is not JSON.
    }
    return 0;
}
