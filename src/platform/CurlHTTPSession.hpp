#pragma once

// The live HTTP session: libcurl behind the three HTTP seams, one shared connection pool for the process.

#include <memory>

#include "platform/HTTPTransport.hpp"

namespace plovtern {

class CurlHTTPSession final : public HTTPTransport, public HTTPDownloading, public HTTPEventStreaming {
public:
    // The process's session, made on first use.
    static std::shared_ptr<CurlHTTPSession> shared();

    CurlHTTPSession();
    ~CurlHTTPSession() override;
    CurlHTTPSession(const CurlHTTPSession&) = delete;
    CurlHTTPSession& operator=(const CurlHTTPSession&) = delete;

    async::Task<HTTPDataResponse> data(HTTPRequest request) override;
    async::Task<HTTPDownloadStream> downloadStream(HTTPRequest request) override;
    async::Task<HTTPDownloadStream> eventStream(HTTPRequest request) override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace plovtern
