#pragma once

// The HTTP seams of the cloud client: ordinary requests answered whole, and bodies delivered in chunks as they
// arrive (file downloads, the server-sent event stream). The live implementation is libcurl
// (CurlHTTPSession); tests hand the client their own conformers or talk to a real server on 127.0.0.1.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/Task.hpp"

namespace plovtern {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// One prepared request.
struct HTTPRequest {
    std::string url;  // absolute, already percent-encoded
    std::string method = "GET";
    HTTPHeaders headers;
    std::optional<std::string> body;
    // A body streamed from this file as it is sent, in place of `body` (a large upload is never held in
    // memory). Its size is taken when the request starts.
    std::optional<std::filesystem::path> bodyFile;
    // The longest wait without any data, in seconds.
    double timeoutInterval = 60.0;
    // The longest body the reply may have: one announced or arriving beyond it stops the transfer there, with
    // HTTPTransportError::dataLengthExceedsMaximum. None: no limit here (downloads keep their own).
    std::optional<std::int64_t> maximumBodyBytes;

    // The first value of the header, compared without case.
    std::optional<std::string> header(std::string_view name) const;
};

// What came back before the body.
struct HTTPResponse {
    // False for a reply that is not HTTP (a test conformer may give one).
    bool isHTTP = true;
    int statusCode = 0;
    HTTPHeaders headers;
    // The announced body length; -1 when unknown.
    std::int64_t expectedContentLength = -1;

    // The first value of the header, compared without case.
    std::optional<std::string> header(std::string_view name) const;
};

// A transport failure: no connection, a timeout, a dropped body, a cancelled request, a reply over its size
// limit, a plain http redirection to another host. The codes are the
// platform's URL error codes, so callers classify failures the same way on every platform.
class HTTPTransportError : public std::runtime_error {
public:
    static constexpr int cancelled = -999;
    static constexpr int badURL = -1000;
    static constexpr int timedOut = -1001;
    static constexpr int unsupportedURL = -1002;
    static constexpr int cannotFindHost = -1003;
    static constexpr int cannotConnectToHost = -1004;
    static constexpr int networkConnectionLost = -1005;
    static constexpr int dnsLookupFailed = -1006;
    static constexpr int notConnectedToInternet = -1009;
    static constexpr int badServerResponse = -1011;
    static constexpr int dataLengthExceedsMaximum = -1103;
    static constexpr int secureConnectionFailed = -1200;
    static constexpr int unknown = -1;

    HTTPTransportError(int code, std::string localizedDescription)
        : std::runtime_error(localizedDescription), code_(code), description_(std::move(localizedDescription)) {}

    // "NSURLErrorDomain" for every transport failure.
    static constexpr const char* domain = "NSURLErrorDomain";
    int code() const { return code_; }
    const std::string& localizedDescription() const { return description_; }

private:
    int code_;
    std::string description_;
};

// A whole reply.
struct HTTPDataResponse {
    std::string body;
    HTTPResponse response;
};

// Ordinary requests: the whole body at once. Transport failures are thrown as HTTPTransportError; a
// cancelled calling task cancels the request and surfaces as the task's cancellation.
class HTTPTransport {
public:
    virtual ~HTTPTransport() = default;
    virtual async::Task<HTTPDataResponse> data(HTTPRequest request) = 0;
};

// A body in chunks, in order. next() gives the next chunk, or nothing after the last byte; it throws the
// transport error that interrupted the body. Dropping the stream stops the transfer.
class HTTPByteStream {
public:
    virtual ~HTTPByteStream() = default;
    virtual async::Task<std::optional<std::string>> next() = 0;
};

struct HTTPDownloadStream {
    HTTPResponse response;
    std::unique_ptr<HTTPByteStream> chunks;
};

// Streamed downloads: fails before any response arrives, else hands over the response and its body.
class HTTPDownloading {
public:
    virtual ~HTTPDownloading() = default;
    virtual async::Task<HTTPDownloadStream> downloadStream(HTTPRequest request) = 0;
};

// The long-lived event stream request: the same shape as a download, without a time limit on the body.
class HTTPEventStreaming {
public:
    virtual ~HTTPEventStreaming() = default;
    virtual async::Task<HTTPDownloadStream> eventStream(HTTPRequest request) = 0;
};

}  // namespace plovtern
