/*
 * Runs HTTP requests for coroutines on top of one libcurl multi handle driven by a single
 * background thread. A request becomes a Transfer, which is queued to the SessionLoop; libcurl's
 * callbacks then fill its head queue with the final response and its body queue with bytes, and
 * the caller awaits both through a CurlByteStream. Other threads talk to the loop through
 * mutex-guarded lists followed by a wakeup, so the easy handles stay on the loop thread.
 * Destroying or cancelling a stream aborts its transfer. A transfer ends once, by completing or
 * failing, and must leave the multi handle before its easy handle is freed.
 */
#include "platform/CurlHTTPSession.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/async/AsyncQueue.hpp"
#include "platform/async/ThreadPool.hpp"

namespace plovtern {

namespace {

constexpr std::size_t downloadChunkSize = 65536;

// A steady clock keeps the idle limits unaffected by changes to the system time.
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string asciiLowercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Returns a view into the caller's text. Line endings are stripped from the back, so the bare line
// that closes a header block becomes empty.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool isToken(std::string_view text) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    // all_of is true for an empty range, hence the separate empty test. The unsigned char
    // parameter matters because isalnum is undefined for negative values.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// Maps libcurl's result to the session's own codes. complete() passes headDelivered as
// bodyStarted, so the flag turns true once the final headers are in, even if no body byte has
// come.
int errorCodeFor(CURLcode code, bool bodyStarted) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HTTPTransportError::timedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
            return HTTPTransportError::cannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return HTTPTransportError::cannotConnectToHost;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
            return HTTPTransportError::networkConnectionLost;
        // An HTTP/2 failure after the response has begun counts as a lost connection; before that
        // point the cause is left as unknown.
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return bodyStarted ? HTTPTransportError::networkConnectionLost : HTTPTransportError::unknown;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return HTTPTransportError::secureConnectionFailed;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return HTTPTransportError::unsupportedURL;
        case CURLE_URL_MALFORMAT:
            return HTTPTransportError::badURL;
        default:
            return HTTPTransportError::unknown;
    }
}

// The lower-cased host of `reference` read against `base` (none: an absolute address) by libcurl's own URL
// parser, as its redirect following reads a Location; nothing when either does not parse.
std::optional<std::string> resolvedHost(const char* base, const std::string& reference) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) return std::nullopt;
    if (base != nullptr && curl_url_set(url.get(), CURLUPART_URL, base, 0) != CURLUE_OK) return std::nullopt;
    // With a base already in the handle, libcurl resolves a relative reference against it, so
    // "/next" keeps the base's host. The flags accept spaces and encode them, as some servers send
    // them raw in a Location.
    if (curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
        return std::nullopt;
    char* host = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return std::nullopt;
    // The host string belongs to libcurl, so it is copied before being freed.
    std::string result = asciiLowercased(host);
    curl_free(host);
    return result;
}

// Where the body goes: cut into fixed-size chunks (downloads) or handed over as it arrives (event stream,
// whole replies).
enum class Delivery { fixedChunks, asItArrives };

// One request in flight. Everything but the queues and the abort flag belongs to the session's loop thread.
struct Transfer {
    // libcurl keeps a pointer to the body inside this request instead of copying it, so the
    // request must stay unchanged until the easy handle is gone.
    HTTPRequest request;
    Delivery delivery = Delivery::asItArrives;
    double idleLimit = 60.0;

    async::AsyncQueue<HTTPResponse> head;  // one response, or the failure before it
    async::AsyncQueue<std::string> body;
    // Set on the loop thread and read from others in SessionLoop::abort, hence atomic.
    std::atomic<bool> finished{false};

    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::FILE* bodyFile = nullptr;  // the body being sent, when it comes from a file
    std::array<char, CURL_ERROR_SIZE> errorText{};
    // monotonicSeconds() at the last sign of traffic. The loop compares it with idleLimit, so a
    // slow transfer that keeps moving does not time out.
    double lastActivity = 0;
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    // The response being assembled from header lines. It is reset at each status line and moved
    // out by deliverHead, so it must not be read after that.
    HTTPResponse pending;
    bool inHeaders = false;
    bool headDelivered = false;
    // Collects a partial chunk for fixedChunks delivery; it stays empty for asItArrives.
    std::string buffer;
    std::int64_t bodyBytes = 0;
    // Why a callback stopped the transfer, when one did.
    bool overLimit = false;
    bool redirectRefused = false;

    ~Transfer() { release(); }

    // The easy handle goes first because it still refers to the header list and the file.
    // Exchanging each pointer for null makes a second call harmless, which matters because the
    // destructor calls this after complete or fail already has.
    void release() {
        if (easy) curl_easy_cleanup(std::exchange(easy, nullptr));
        if (headerList) curl_slist_free_all(std::exchange(headerList, nullptr));
        if (bodyFile) std::fclose(std::exchange(bodyFile, nullptr));
    }

    // Runs at most once in effect: the blank line after the headers, the first body bytes and
    // completion can all reach it. Pushing before finishing lets the reader take the response and
    // then see the end.
    void deliverHead() {
        if (headDelivered) return;
        headDelivered = true;
        head.push(std::move(pending));
        head.finish();
    }

    // Ends the transfer with an error. If the response was already handed over, the error reaches
    // the reader through the body queue alone. The handle is freed here, so the loop must have
    // removed it from the multi handle beforehand.
    void fail(const std::exception_ptr& error) {
        finished = true;
        if (!headDelivered) {
            headDelivered = true;
            head.fail(error);
        }
        body.fail(error);  // bytes still held in the buffer are dropped
        release();
    }

    void fail(int code, std::string description) {
        fail(std::make_exception_ptr(HTTPTransportError(code, std::move(description))));
    }

    void complete(CURLcode code) {
        // The two refusals are tested before the code because a callback that stops the transfer
        // makes libcurl report a generic write error, which would hide the real reason.
        if (overLimit) {
            fail(HTTPTransportError::dataLengthExceedsMaximum,
                 "The reply is larger than " + std::to_string(*request.maximumBodyBytes) + " bytes");
            return;
        }
        if (redirectRefused) {
            fail(HTTPTransportError::unsupportedURL, "A plain http request was redirected to another host");
            return;
        }
        if (code != CURLE_OK) {
            // The error buffer holds the more specific text when libcurl filled it; otherwise the
            // generic text for the code is used.
            std::string text = errorText[0] != '\0' ? std::string(errorText.data()) : curl_easy_strerror(code);
            fail(errorCodeFor(code, headDelivered), std::move(text));
            return;
        }
        finished = true;
        // A reply without a body may not have gone through onBody, so the head is ensured here.
        // The last, shorter chunk of a download is then flushed before the queue closes.
        deliverHead();
        if (!buffer.empty()) body.push(std::move(buffer));
        body.finish();
        release();
    }

    void timeOut() {
        // An infinite limit never reaches this cast, because its remaining time in the loop never
        // falls to zero.
        const auto milliseconds = static_cast<long long>(idleLimit * 1000);
        fail(HTTPTransportError::timedOut,
             "Operation timed out after " + std::to_string(milliseconds) + " milliseconds without data");
    }

    void cancel() { fail(HTTPTransportError::cancelled, "cancelled"); }

    // Plain http never leaves the host it was sent to: a redirection elsewhere would carry the request (and
    // whatever it holds) in the clear to a host nobody checked. https redirections go anywhere over https.
    bool mayFollow(const std::string& location) {
        // An address without a colon is taken whole, does not equal "https", and so falls under
        // the stricter host rule below.
        const std::string scheme = asciiLowercased(request.url.substr(0, request.url.find(':')));
        if (scheme == "https") return true;
        char* current = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
        const auto from = resolvedHost(nullptr, request.url);
        // The Location is read against the address of the current hop, but the result is compared
        // with the host of the original request. If either fails to parse, the redirect is
        // refused.
        const auto to = resolvedHost(current, location);
        return from && to && *from == *to;
    }

    // False stops the transfer.
    bool onHeaderLine(std::string_view line) {
        lastActivity = monotonicSeconds();
        if (line.starts_with("HTTP/")) {
            // A new response begins (after an interim or a followed redirect): start over.
            pending = HTTPResponse{};
            inHeaders = true;
            const auto space = line.find(' ');
            if (space != std::string_view::npos) {
                const auto rest = line.substr(space + 1);
                // "HTTP/1.1 404 Not Found" leaves "404 Not Found" after the first space, and the
                // cut at the next space gives 404. Without a reason phrase, atoi stops at the line
                // ending.
                pending.statusCode = std::atoi(std::string(rest.substr(0, rest.find(' '))).c_str());
            }
            return true;
        }
        // Lines that come after the blank line, such as trailers following a chunked body, are
        // ignored; the head has already been moved out by then.
        if (!inHeaders) return true;
        const auto content = trimmed(line);
        if (content.empty()) {
            inHeaders = false;
            const int status = pending.statusCode;
            // An interim reply such as 103 is dropped, and the next status line starts a fresh
            // response.
            if (status / 100 == 1) return true;
            // libcurl follows a redirection that names where to go; its response is not the one asked for.
            const auto location = pending.header("Location");
            // A 304, or a 3xx without a Location, is not followed and is delivered as the final
            // response.
            const bool followed = status / 100 == 3 && status != 304 && location.has_value();
            if (followed) {
                redirectRefused = !mayFollow(*location);
                return !redirectRefused;
            }
            // A declared length over the limit stops the transfer before the body is read. Replies
            // that declare no length are caught by the running count in onBody.
            if (request.maximumBodyBytes && pending.expectedContentLength > *request.maximumBodyBytes) {
                overLimit = true;
                return false;
            }
            deliverHead();
            return true;
        }
        const auto colon = content.find(':');
        if (colon == std::string_view::npos) return true;
        std::string name(trimmed(content.substr(0, colon)));
        std::string value(trimmed(content.substr(colon + 1)));
        if (asciiLowercased(name) == "content-length") {
            char* end = nullptr;
            const long long length = std::strtoll(value.c_str(), &end, 10);
            // The length is recorded only if the whole value is a non-negative number, so "12x"
            // and "-5" are passed over. The field still joins the header list as it was received.
            if (end && *end == '\0' && !value.empty() && length >= 0) pending.expectedContentLength = length;
        }
        pending.headers.emplace_back(std::move(name), std::move(value));
        return true;
    }

    // False stops the transfer.
    bool onBody(const char* data, std::size_t size) {
        lastActivity = monotonicSeconds();
        bodyBytes += static_cast<std::int64_t>(size);
        // The count covers the whole body, not one block. With a limit of 1000, two blocks of 600
        // bytes stop at the second, and none of that block is handed over; exactly 1000 bytes
        // pass.
        if (request.maximumBodyBytes && bodyBytes > *request.maximumBodyBytes) {
            overLimit = true;
            return false;
        }
        deliverHead();
        if (delivery == Delivery::asItArrives) {
            body.push(std::string(data, size));
            return true;
        }
        while (size > 0) {
            // Pushing a full chunk leaves an empty string behind, so its capacity is reserved
            // again. With an empty buffer, 100000 bytes push one chunk of 65536 and keep 34464;
            // the next 40000 bytes complete a second chunk with 31072 and keep 8928.
            if (buffer.capacity() < downloadChunkSize) buffer.reserve(downloadChunkSize);
            const std::size_t take = std::min(size, downloadChunkSize - buffer.size());
            buffer.append(data, take);
            data += take;
            size -= take;
            if (buffer.size() == downloadChunkSize) body.push(std::exchange(buffer, std::string()));
        }
        return true;
    }

    // Taking fewer bytes than given makes libcurl stop the transfer.
    static size_t headerCallback(char* data, size_t size, size_t count, void* user) {
        return static_cast<Transfer*>(user)->onHeaderLine(std::string_view(data, size * count)) ? size * count : 0;
    }
    static size_t writeCallback(char* data, size_t size, size_t count, void* user) {
        return static_cast<Transfer*>(user)->onBody(data, size * count) ? size * count : 0;
    }
    static size_t readCallback(char* data, size_t size, size_t count, void* user) {
        std::FILE* file = static_cast<Transfer*>(user)->bodyFile;
        const size_t read = std::fread(data, 1, size * count, file);
        // A read of zero bytes means the end of the body to libcurl, so a read error must be told
        // apart, or a truncated upload would look finished.
        if (read == 0 && std::ferror(file)) return CURL_READFUNC_ABORT;
        return read;
    }
    // A followed redirect sends the body again from its start.
    static int seekCallback(void* user, curl_off_t offset, int origin) {
        std::FILE* file = static_cast<Transfer*>(user)->bodyFile;
        return fseeko(file, static_cast<off_t>(offset), origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
    }
    static int progressCallback(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        // libcurl calls this regularly even when nothing moves, so only a change in the counters
        // counts as activity. Refreshing the time on each call would disable the idle limit.
        auto* transfer = static_cast<Transfer*>(user);
        // An upload makes progress without any callback of its own.
        if (down != transfer->lastDown || up != transfer->lastUp) {
            transfer->lastDown = down;
            transfer->lastUp = up;
            transfer->lastActivity = monotonicSeconds();
        }
        return 0;
    }

    // Builds the easy handle; nullopt when it is ready, else the failure to report.
    std::optional<std::string> prepare(CURLSH* share) {
        for (const auto& [name, value] : request.headers) {
            // A line break inside a value would end the field early and start another header line,
            // so the request is rejected before a handle is made.
            if (!isToken(name) || value.find_first_of("\r\n") != std::string::npos)
                return "The request carries a header field that cannot be sent";
        }
        if (!isToken(request.method)) return "The request method cannot be sent";

        easy = curl_easy_init();
        if (!easy) return "The request could not be created";
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText.data());
        // Signals are process-wide, and libcurl must not use them for timeouts in a program with
        // several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // Large receive reads: a download on a fast link is bounded by the copies, not the system calls.
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects stay on the scheme the request asked for; plain http ones also on its host (mayFollow).
        const std::string scheme = asciiLowercased(request.url.substr(0, request.url.find(':')));
        const bool https = scheme == "https";
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http");
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, https ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
        // Otherwise a proxy's reply to CONNECT would reach onHeaderLine and be delivered as the
        // response itself.
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        const double connectMilliseconds = std::min(idleLimit * 1000.0, 1e12);  // an infinite limit stays castable
        // Zero would select libcurl's own default connect timeout, so a tiny limit is raised to 1:
        // 0.0004 seconds is 0.4 milliseconds, which truncates to 0.
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, static_cast<long>(connectMilliseconds)));

        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
        // The callbacks receive this object's address, so a Transfer must not move while its
        // handle lives; the loop holds it through a shared_ptr.
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::writeCallback);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::progressCallback);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

        bool hasContentType = false;
        for (const auto& [name, value] : request.headers) {
            if (asciiLowercased(name) == "content-type") hasContentType = true;
            // "Name;" is how libcurl sends a header with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            headerList = curl_slist_append(headerList, line.c_str());
        }
        if (request.body) {
            // The explicit size lets the body contain zero bytes; without it libcurl would measure
            // the data as a C string.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
            // libcurl would otherwise add a form content type and wait for "100 Continue".
            if (!hasContentType) headerList = curl_slist_append(headerList, "Content-Type:");
            headerList = curl_slist_append(headerList, "Expect:");
        }
        // An in-memory body takes precedence when a request carries both.
        if (request.bodyFile && !request.body) {
            bodyFile = std::fopen(request.bodyFile->c_str(), "rbe");
            if (!bodyFile) return "The request body file cannot be read";
            struct stat status {};
            // The upload announces its size up front and may have to rewind for a redirect, so
            // pipes and other special files are turned away.
            if (fstat(fileno(bodyFile), &status) != 0 || !S_ISREG(status.st_mode))
                return "The request body file cannot be read";
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::readCallback);
            curl_easy_setopt(easy, CURLOPT_READDATA, this);
            curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::seekCallback);
            curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
            curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(status.st_size));
            headerList = curl_slist_append(headerList, "Expect:");
        }
        // This is the method libcurl would pick from the options above. A custom method is set
        // only when the request differs, for example PATCH with a body or DELETE without one,
        // because a custom method would also be kept across redirects.
        const char* plainMethod = request.body ? "POST" : (bodyFile ? "PUT" : "GET");
        if (request.method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (request.method != plainMethod) {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        // Set after the last append, since the list pointer is null until the first field is
        // added.
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
        return std::nullopt;
    }
};

// One libcurl multi handle, driven by one thread of the session's pool, carries every transfer: the
// process keeps one pool of connections, and no thread waits per request.
struct SessionLoop {
    // Guards the two lists and the stopping flag below. The multi handle is not covered: the loop
    // thread drives it, and other threads just call curl_multi_wakeup, which libcurl allows from
    // anywhere.
    std::mutex mutex;
    std::vector<std::shared_ptr<Transfer>> toAdd;
    std::vector<std::shared_ptr<Transfer>> toAbort;
    bool stopping = false;

    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    // One lock for each kind of shared data, indexed by libcurl's own enumeration.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
    // Last, so that it is shut down (and its loop joined) before the handles above go.
    std::unique_ptr<async::ThreadPool> pool;

    SessionLoop() {
        static std::once_flag globalInit;
        // libcurl's global setup belongs to the process, so further sessions must not repeat it.
        std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &SessionLoop::lockShare);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &SessionLoop::unlockShare);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        multi = curl_multi_init();
        pool = std::make_unique<async::ThreadPool>("http-session", 1);
        // The loop starts last because it uses the multi and share handles at once. It occupies
        // the pool's single thread until stopping is set.
        pool->post([this] { loop(); });
    }

    // The loop must have ended before the handles are freed, and the wakeup keeps it from sleeping
    // out its poll first. Requests the loop never picked up are then cancelled so that their
    // readers are not left waiting. The share handle goes last, after the handles that used it.
    ~SessionLoop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        pool->shutDown();
        pool.reset();
        for (auto& transfer : toAdd) transfer->cancel();
        toAdd.clear();
        curl_multi_cleanup(multi);
        curl_share_cleanup(share);
    }

    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        // Shared and exclusive access take the same exclusive lock. The at() call bounds the
        // index.
        static_cast<SessionLoop*>(user)->shareLocks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* user) {
        static_cast<SessionLoop*>(user)->shareLocks.at(static_cast<std::size_t>(data)).unlock();
    }

    void submit(std::shared_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex);
            toAdd.push_back(std::move(transfer));
        }
        // Without the wakeup a new request could wait for the current poll to end, up to a second.
        // A wakeup sent while no poll is running makes the next one return at once.
        curl_multi_wakeup(multi);
    }

    void abort(const std::shared_ptr<Transfer>& transfer) {
        // This is a shortcut for the usual case of a stream destroyed after its end. The transfer
        // may still finish before the loop sees the entry, so the loop tests again.
        if (transfer->finished) return;
        {
            std::lock_guard lock(mutex);
            toAbort.push_back(transfer);
        }
        curl_multi_wakeup(multi);
    }

    // Each round takes in new and aborted requests, lets libcurl work, settles finished transfers,
    // times out idle ones and then sleeps until something happens.
    void loop() {
        std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
        // Must run before complete, cancel or timeOut: those free the easy handle, which is both
        // registered with the multi handle and the key in the map.
        const auto drop = [&](const std::shared_ptr<Transfer>& transfer) {
            curl_multi_remove_handle(multi, transfer->easy);
            active.erase(transfer->easy);
        };
        for (;;) {
            std::vector<std::shared_ptr<Transfer>> added;
            std::vector<std::shared_ptr<Transfer>> aborted;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                // Both lists are swapped under one lock, and additions are handled first. A
                // request submitted and aborted between two rounds is therefore already active
                // when its abort is processed.
                added.swap(toAdd);
                aborted.swap(toAbort);
            }
            for (auto& transfer : added) {
                if (auto failure = transfer->prepare(share)) {
                    transfer->fail(HTTPTransportError::unknown, *failure);
                    continue;
                }
                // The idle clock starts here, so time spent waiting in the queue does not count
                // against the limit.
                transfer->lastActivity = monotonicSeconds();
                curl_multi_add_handle(multi, transfer->easy);
                active.emplace(transfer->easy, transfer);
            }
            for (auto& transfer : aborted) {
                if (transfer->finished || !active.contains(transfer->easy)) continue;
                drop(transfer);
                transfer->cancel();
            }

            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                const auto found = active.find(message->easy_handle);
                if (found == active.end()) continue;
                // This copy keeps the transfer alive when drop erases its map entry. The result is
                // also read before drop, because removing the handle invalidates the message.
                const auto transfer = found->second;
                const CURLcode result = message->data.result;
                drop(transfer);
                transfer->complete(result);
            }

            // Each transfer's longest wait without data.
            const double now = monotonicSeconds();
            double wait = 1.0;
            // Expired transfers are gathered first because drop erases from the map being walked.
            std::vector<std::shared_ptr<Transfer>> idle;
            for (const auto& [easy, transfer] : active) {
                const double remaining = transfer->idleLimit - (now - transfer->lastActivity);
                if (remaining <= 0) {
                    idle.push_back(transfer);
                } else {
                    wait = std::min(wait, remaining);
                }
            }
            for (auto& transfer : idle) {
                drop(transfer);
                transfer->timeOut();
            }
            // Sleeps until there is traffic, a wakeup or the nearest idle deadline, at most one
            // second. Rounding up avoids waking just short of the deadline: 0.2501 seconds becomes
            // 251 milliseconds.
            curl_multi_poll(multi, nullptr, 0, std::max(1, static_cast<int>(std::ceil(wait * 1000))), nullptr);
        }
        // On shutdown the open transfers fail as cancelled, so their readers wake. The map is not
        // altered during the walk, since its key stays put when cancel clears the transfer's own
        // pointer.
        for (auto& [easy, transfer] : active) {
            curl_multi_remove_handle(multi, easy);
            transfer->cancel();
        }
    }
};

// The caller's end of a transfer. It shares ownership of the loop, so an open stream keeps the
// loop running even after the session object is gone.
class CurlByteStream final : public HTTPByteStream {
public:
    CurlByteStream(std::shared_ptr<SessionLoop> state, std::shared_ptr<Transfer> transfer)
        : state_(std::move(state)), transfer_(std::move(transfer)) {}
    ~CurlByteStream() override { state_->abort(transfer_); }

    async::Task<std::optional<std::string>> next() override {
        try {
            co_return co_await transfer_->body.next();
        } catch (const async::TaskCancelled&) {
            // A cancelled reader will not drain the queue, so the transfer is stopped at once
            // rather than when the stream is destroyed. The exception goes on to the caller.
            state_->abort(transfer_);
            throw;
        }
    }

    // Resolves with the response once its headers are in.
    async::Task<HTTPResponse> response() {
        try {
            auto response = co_await transfer_->head.next();
            // The dereference relies on the head queue yielding a response or throwing:
            // deliverHead pushes before it finishes the queue, and the other path fails it.
            co_return std::move(*response);
        } catch (const async::TaskCancelled&) {
            state_->abort(transfer_);
            throw;
        }
    }

private:
    std::shared_ptr<SessionLoop> state_;
    std::shared_ptr<Transfer> transfer_;
};

async::Task<HTTPDownloadStream> openStream(std::shared_ptr<SessionLoop> state, HTTPRequest request,
                                           Delivery delivery) {
    auto transfer = std::make_shared<Transfer>();
    // A zero or negative interval falls back to 60 seconds. It is read here because the next line
    // moves the request away.
    transfer->idleLimit = request.timeoutInterval > 0 ? request.timeoutInterval : 60.0;
    transfer->request = std::move(request);
    transfer->delivery = delivery;
    // Made before the transfer starts, so that an early exit (cancellation) stops it.
    auto stream = std::make_unique<CurlByteStream>(state, transfer);
    state->submit(transfer);
    HTTPResponse response = co_await stream->response();
    co_return HTTPDownloadStream{std::move(response), std::move(stream)};
}

}  // namespace

// Gives the session's private state type the loop's members, and lets a pointer to it convert to
// the SessionLoop pointer that openStream takes.
struct CurlHTTPSession::State : SessionLoop {};

std::shared_ptr<CurlHTTPSession> CurlHTTPSession::shared() {
    static const auto session = std::make_shared<CurlHTTPSession>();
    return session;
}

CurlHTTPSession::CurlHTTPSession() : state_(std::make_shared<State>()) {}

CurlHTTPSession::~CurlHTTPSession() = default;

// Collects the whole body in memory. A failure midway throws out of next(), and the partial body
// is discarded with it.
async::Task<HTTPDataResponse> CurlHTTPSession::data(HTTPRequest request) {
    auto opened = co_await openStream(state_, std::move(request), Delivery::asItArrives);
    HTTPDataResponse result{{}, std::move(opened.response)};
    // The declared length is just a reservation; the body grows with what actually arrives.
    if (result.response.expectedContentLength > 0)
        result.body.reserve(static_cast<std::size_t>(result.response.expectedContentLength));
    while (auto chunk = co_await opened.chunks->next()) result.body += *chunk;
    co_return result;
}

async::Task<HTTPDownloadStream> CurlHTTPSession::downloadStream(HTTPRequest request) {
    co_return co_await openStream(state_, std::move(request), Delivery::fixedChunks);
}

async::Task<HTTPDownloadStream> CurlHTTPSession::eventStream(HTTPRequest request) {
    // These defaults apply only when the caller has not set the field. Events are delivered as
    // they arrive, since waiting to fill a 65536-byte chunk would hold back small ones.
    if (!request.header("Accept")) request.headers.emplace_back("Accept", "text/event-stream");
    if (!request.header("Cache-Control")) request.headers.emplace_back("Cache-Control", "no-cache");
    co_return co_await openStream(state_, std::move(request), Delivery::asItArrives);
}

}  // namespace plovtern
