/*
 * Answers HTTP requests in-process with replies a test has scripted. The library's catch-all
 * handlers pass each request to one dispatcher, which logs it, looks it up by method and path,
 * checks the bearer token and then either calls the route's function or streams from the route's
 * event queue. The test's thread and the server's threads share the routes, the log and the down
 * flags under mutex_; a stream has its own mutex, taken second where both are held. Shutting down
 * means setting the flags and waking the waiters before stopping the library, because joining its
 * thread waits for handlers under way.
 */
#include "support/FakeCloudServer.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "support/Patience.hpp"

namespace plovtern::testing {

namespace {

// The size test comes first because std::equal with one end iterator would otherwise read past a
// shorter b. The characters are unsigned because std::tolower is undefined for negative values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::chrono::steady_clock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// The N of "bytes=N-", when that is what the header says.
std::optional<std::size_t> rangeStart(const std::optional<std::string>& header) {
    // The two tests guarantee at least the seven characters of "bytes=-", so size() - 7 cannot
    // wrap. "bytes=100-" has 10 characters and yields the 3 from index 6, "100"; "bytes=0-99" does
    // not end in "-" and counts as no range.
    if (!header || !header->starts_with("bytes=") || !header->ends_with("-")) return std::nullopt;
    const std::string digits = header->substr(6, header->size() - 7);
    // Turns away "bytes=-", which leaves no digits, and "bytes=-5-", whose middle is not all
    // digits.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return static_cast<std::size_t>(std::stoull(digits));
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

void FakeEventStream::send(const std::optional<std::string>& id, const std::optional<std::string>& event,
                           const std::optional<std::string>& data) {
    std::string text;
    if (id) text += "id: " + *id + "\n";
    if (event) text += "event: " + *event + "\n";
    if (data) {
        std::size_t start = 0;
        for (;;) {
            // For "a\nb" the first pass finds the break at 1 and writes "data: a", the second
            // starts at 2, finds none and writes "data: b". Empty data still gives one "data: "
            // line, and a trailing newline gives a last empty one, so a client joining the lines
            // with newlines gets the same text back.
            const auto end = data->find('\n', start);
            text += "data: " + data->substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    // The whole event is queued as one item, so events sent from several threads cannot mix their
    // lines.
    sendRaw(text + "\n");
}

void FakeEventStream::sendRaw(std::string text) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(Item{std::move(text), false});
    }
    changed_.notify_all();
}

void FakeEventStream::close() {
    {
        // The close mark queues behind the frames already waiting, so those go out first. Frames
        // sent after it are left for the next connection.
        std::lock_guard lock(mutex_);
        items_.push_back(Item{{}, true});
    }
    changed_.notify_all();
}

std::vector<std::optional<std::string>> FakeEventStream::lastEventIds() const {
    std::lock_guard lock(mutex_);
    return lastEventIds_;
}

std::size_t FakeEventStream::connectionCount() const {
    std::lock_guard lock(mutex_);
    // Each connection adds one entry, empty when it sent no "Last-Event-ID", so the list's length
    // is the number of connections.
    return lastEventIds_.size();
}

bool FakeEventStream::waitForConnections(std::size_t count, double seconds) const {
    std::unique_lock lock(mutex_);
    // Connections that have ended still count: a test waiting for a reconnect asks for 2, not 1.
    // The result is false when the time runs out first.
    return changed_.wait_for(lock, patientDuration(seconds), [&] { return lastEventIds_.size() >= count; });
}

FakeCloudServer::FakeCloudServer(int port) { listen(port); }

// Runs at construction and again in comeBack, each time with a new library server. Routes and log
// live in this object rather than in the library, which is how they outlast a restart.
void FakeCloudServer::listen(int port) {
    server_ = std::make_unique<httplib::Server>();
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    // A request that announces no body has none; left to itself, the library would wait for one until the
    // client gives up (a bodiless POST, such as a logout, from libcurl).
    const auto handlerReadingBody = [this](const httplib::Request& request, httplib::Response& response,
                                           const httplib::ContentReader& reader) {
        std::string body;
        if (request.has_header("Content-Length") || request.has_header("Transfer-Encoding")) {
            reader([&body](const char* data, std::size_t length) {
                body.append(data, length);
                return true;
            });
        }
        handle(request, response, std::move(body));
    };
    // The library matches every path to the same handlers; the choice of route is left to handle,
    // so routes can be added or replaced while the server runs.
    const std::string any = ".*";
    server_->Get(any, handler);
    server_->Post(any, handlerReadingBody);
    server_->Put(any, handlerReadingBody);
    server_->Patch(any, handlerReadingBody);
    server_->Delete(any, handlerReadingBody);
    server_->Options(any, handler);
    // The library's default also sets SO_REUSEPORT, which would let a second server share a given port
    // unnoticed and take half of its connections.
    server_->set_socket_options([](socket_t socket) {
        // Lets comeBack bind the same port again while connections of the stopped server linger in
        // TIME_WAIT.
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_->set_keep_alive_timeout(1);
    // One request per connection: an idle kept-alive connection would hold the server's stop for a whole
    // keep-alive timeout, a second at the end of every test.
    server_->set_keep_alive_max_count(1);
    // Headers and body go out in separate writes; without this each reply waits for a delayed ACK.
    server_->set_tcp_nodelay(true);
    // Cleared first so that a failed bind of a given port leaves 0 and reaches the throw below.
    // comeBack passes port_ itself, but by value, so the number is not lost here.
    port_ = 0;
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else if (server_->bind_to_port("127.0.0.1", port)) {
        port_ = port;
    }
    if (port_ <= 0) throw std::runtime_error("the fake cloud server could not bind a port");
    // The thread holds a plain pointer to the library's server, so it must be joined before
    // server_ is reset. The wait that follows matters too: stop() does nothing to a server that is
    // not running yet, and a join after it would never return.
    thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCloudServer::~FakeCloudServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // The flags are set under the mutex their waiters use; otherwise a waiter that had just
        // tested its flag could go to sleep and miss the wake-up. Streams need their own flag
        // because they wait on their own condition variable.
        for (auto& [key, route] : routes_) {
            if (!route.events) continue;
            std::lock_guard eventsLock(route.events->mutex_);
            route.events->stopping_ = true;
            route.events->changed_.notify_all();
        }
    }
    stopped_.notify_all();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

// Must not be called from a route handler: the join waits for running handlers, and so for the
// caller itself. Only after the join is nothing using the server that reset() destroys.
void FakeCloudServer::goDown() {
    if (!server_) return;
    setDown(true);
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

void FakeCloudServer::comeBack() {
    if (server_) return;
    // Cleared before listening, or the first requests could still see the service as down, with
    // delayed replies turned into 503 and event streams ended at once.
    setDown(false);
    listen(port_);
}

void FakeCloudServer::setDown(bool down) {
    {
        std::lock_guard lock(mutex_);
        down_ = down;
        // Open event streams end their connections; frames not sent yet wait for the next one.
        for (auto& [key, route] : routes_) {
            if (!route.events) continue;
            std::lock_guard eventsLock(route.events->mutex_);
            route.events->stopping_ = down;
            route.events->changed_.notify_all();
        }
    }
    stopped_.notify_all();
}

std::string FakeCloudServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeCloudServer::route(const std::string& method, const std::string& path, FakeHandler handler,
                            FakeRouteOptions options) {
    std::lock_guard lock(mutex_);
    // Requests already dispatched keep their own copy of the old route and finish with it.
    routes_[{method, path}] = Route{std::move(handler), std::move(options), nullptr};
}

void FakeCloudServer::routeSequence(const std::string& method, const std::string& path,
                                    std::vector<FakeReply> replies, FakeRouteOptions options) {
    if (replies.empty()) throw std::invalid_argument("a reply sequence needs at least one reply");
    // Shared by pointer because handle copies the route, and with it the function, for each
    // request; a plain counter inside the function would start from 0 in each copy. It is atomic
    // because requests can run at the same time.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    route(
        method, path,
        [replies = std::move(replies), next](const FakeRequest&) {
            // With three replies the requests get indexes 0, 1, 2, 2 and so on. The check for an
            // empty list keeps size() - 1 from wrapping.
            const std::size_t index = std::min((*next)++, replies.size() - 1);
            return replies[index];
        },
        std::move(options));
}

FakeReply FakeCloudServer::fileReply(const FakeRequest& request, const std::string& bytes,
                                     const FakeFileOptions& options) {
    FakeReply reply;
    reply.contentType = "application/octet-stream";
    reply.delaySeconds = options.delaySeconds;
    reply.cutAfter = options.cutAfter;
    reply.stallAfter = options.stallAfter;
    const auto start = options.honourRanges ? rangeStart(request.header("Range")) : std::nullopt;
    if (!start) {
        reply.body = bytes;
        return reply;
    }
    if (*start >= bytes.size()) {
        reply.status = 416;
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(bytes.size()));
        reply.cutAfter.reset();
        reply.stallAfter.reset();
        return reply;
    }
    // For 10 bytes, "bytes=4-" gives the last 6 with "bytes 4-9/10". cutAfter and stallAfter then
    // count from the start of this partial body, not of the file.
    reply.status = 206;
    reply.body = bytes.substr(*start);
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(*start) + "-" +
                                                    std::to_string(bytes.size() - 1) + "/" +
                                                    std::to_string(bytes.size()));
    return reply;
}

void FakeCloudServer::serveFile(const std::string& path, std::string bytes, FakeFileOptions options) {
    route("GET", path, [bytes = std::move(bytes), options](const FakeRequest& request) {
        return fileReply(request, bytes, options);
    });
}

std::shared_ptr<FakeEventStream> FakeCloudServer::eventStream(const std::string& path, FakeRouteOptions options) {
    auto events = std::make_shared<FakeEventStream>();
    std::lock_guard lock(mutex_);
    // The function can be null because handle looks at events before it would call it. The stream
    // is shared with the test, which feeds it through the returned pointer.
    routes_[{"GET", path}] = Route{nullptr, std::move(options), events};
    return events;
}

std::vector<FakeRequest> FakeCloudServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t FakeCloudServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return log_.size();
}

FakeReply FakeCloudServer::ok(nlohmann::json data, int status) {
    FakeReply reply;
    reply.status = status;
    reply.body = nlohmann::json{{"ok", true}, {"data", std::move(data)}}.dump();
    return reply;
}

FakeReply FakeCloudServer::failure(int status, const std::string& code, const std::string& message,
                                   std::optional<nlohmann::json> details) {
    nlohmann::json error{{"code", code}, {"message", message}};
    // Without details the key is left out altogether rather than sent as null.
    if (details) error["details"] = std::move(*details);
    FakeReply reply;
    reply.status = status;
    reply.body = nlohmann::json{{"ok", false}, {"error", std::move(error)}}.dump();
    return reply;
}

bool FakeCloudServer::pause(double seconds) {
    std::unique_lock lock(mutex_);
    // The flags are part of the wait's condition, so stopping or going down ends a long delay at
    // once, and a stray wake-up does not shorten it.
    stopped_.wait_for(lock, toDuration(seconds), [&] { return stopping_ || down_; });
    return !stopping_ && !down_;
}

void FakeCloudServer::handle(const httplib::Request& request, httplib::Response& response,
                             std::optional<std::string> body) {
    // Ranges are the routes' business: keep the library from cutting bodies on its own.
    const_cast<httplib::Request&>(request).ranges.clear();

    FakeRequest seen;
    seen.method = request.method;
    seen.path = request.path;
    // Cut from the raw target, so percent escapes in the query reach the handler undecoded:
    // "/a?x=%20" gives "x=%20".
    if (const auto mark = request.target.find('?'); mark != std::string::npos) seen.query = request.target.substr(mark + 1);
    for (const auto& [name, value] : request.headers) {
        // The library adds these for its own bookkeeping; they did not come over the wire.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        seen.headers.emplace_back(name, value);
    }
    seen.body = body ? std::move(*body) : request.body;

    // Copied under the lock and used after it is released: a handler may be slow, or may itself
    // call route() or requests(), which would deadlock on the held mutex.
    Route route;
    bool found = false;
    {
        std::lock_guard lock(mutex_);
        // Logged before the lookup and the token check, so requests answered 404 or 401 count too,
        // and a client that has its reply can be sure to find its request here.
        log_.push_back(seen);
        if (const auto it = routes_.find({seen.method, seen.path}); it != routes_.end()) {
            route = it->second;
            found = true;
        }
    }
    if (!found) {
        writeReply(failure(404, "not_found", "No route for " + seen.method + " " + seen.path), response);
        return;
    }
    // A missing header is an empty optional, which differs from any string, so it gets 401 as a
    // wrong token does. Event streams pass this check as well.
    if (route.options.bearer && seen.header("Authorization") != "Bearer " + *route.options.bearer) {
        writeReply(failure(401, "invalid_access_token", "Access token is invalid"), response);
        return;
    }
    if (route.events) {
        {
            std::lock_guard lock(route.events->mutex_);
            // Recorded before anything is streamed, so waitForConnections may return before the
            // client has received its response headers.
            route.events->lastEventIds_.push_back(seen.header("Last-Event-ID"));
        }
        route.events->changed_.notify_all();
        streamEvents(route.events, response);
        return;
    }
    writeReply(route.handler(seen), response);
}

void FakeCloudServer::writeReply(const FakeReply& reply, httplib::Response& response) {
    if (reply.delaySeconds > 0 && !pause(reply.delaySeconds)) {
        response.status = 503;
        return;
    }
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    // When both are set, cutAfter wins and the connection is dropped rather than held.
    const auto limit = reply.cutAfter ? reply.cutAfter : reply.stallAfter;
    if (!limit) {
        response.set_content(reply.body, reply.contentType);
        return;
    }
    const bool stall = !reply.cutAfter;
    response.set_content_provider(
        reply.body.size(), reply.contentType,
        [this, body = reply.body, sent = std::min(*limit, reply.body.size()), stall](
            std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset < sent) {
                sink.write(body.data() + offset, sent - offset);
                return true;
            }
            // Returning false drops the connection with the body unfinished.
            if (!stall) return false;
            // Checks every 20 ms whether the client has left; pause ends the hold sooner when the
            // server stops or goes down.
            while (sink.is_writable()) {
                if (!pause(0.02)) return false;
            }
            return false;
        });
}

void FakeCloudServer::streamEvents(const std::shared_ptr<FakeEventStream>& events, httplib::Response& response) {
    response.status = events->status;
    response.set_header("Cache-Control", "no-cache");
    response.set_chunked_content_provider(events->contentType, [events](std::size_t, httplib::DataSink& sink) {
        std::unique_lock lock(events->mutex_);
        for (;;) {
            // Tested before the queue, so frames still waiting stay there for a later connection
            // instead of being written to one that is ending.
            if (events->stopping_) return false;
            if (events->nextItem_ < events->items_.size()) break;
            // The wait is kept short because a client hanging up notifies nobody; only the check
            // after it notices.
            events->changed_.wait_for(lock, std::chrono::milliseconds(20));
            if (!sink.is_writable()) return false;
        }
        // The position belongs to the stream, not the connection: a reconnecting client goes on
        // after the last frame taken, and clients connected together share the frames between
        // them. Each call sends one item, and the library calls again for the next.
        const auto item = events->items_[events->nextItem_++];
        // Released before writing, so a slow client does not block a test that is calling send().
        lock.unlock();
        if (item.close) {
            // Ends the chunked body properly, so the client sees a complete response, unlike the
            // dropped connection that returning false causes.
            sink.done();
            return true;
        }
        return sink.write(item.text.data(), item.text.size());
    });
}

}  // namespace plovtern::testing
