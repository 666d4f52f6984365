#pragma once

// A real HTTP server on 127.0.0.1 for the cloud tests: scripted routes, the reply envelope, bearer checks,
// files with ranges, faults (delays, cut bodies, reply sequences) and server-sent events. It runs on its own
// threads from construction to destruction.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/HTTPTransport.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace plovtern::testing {

// What a request carried.
struct FakeRequest {
    std::string method;
    std::string path;
    std::string query;  // without "?"
    HTTPHeaders headers;
    std::string body;

    // The first value of the header, compared without case.
    std::optional<std::string> header(std::string_view name) const;
};

struct FakeReply {
    int status = 200;
    HTTPHeaders headers;
    std::string body;
    std::string contentType = "application/json";
    // Waits this long before answering at all.
    double delaySeconds = 0;
    // Announces the whole body, sends this many bytes of it and drops the connection.
    std::optional<std::size_t> cutAfter;
    // Announces the whole body, sends this many bytes of it and then holds the connection open.
    std::optional<std::size_t> stallAfter;
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

struct FakeRouteOptions {
    // When set, the route answers 401 "invalid_access_token" unless "Authorization: Bearer <token>" came.
    std::optional<std::string> bearer;
};

struct FakeFileOptions {
    // When false, a "Range" header is ignored and the whole file comes back with 200.
    bool honourRanges = true;
    double delaySeconds = 0;
    std::optional<std::size_t> cutAfter;
    std::optional<std::size_t> stallAfter;
};

// A server-sent event route: the test pushes frames while a client is connected, or before it connects
// (frames wait in order); close() ends the connection that reaches it.
class FakeEventStream {
public:
    // Writes "id:", "event:" and "data:" lines (each only when given; one "data:" line per line of data)
    // and the empty line that ends the event.
    void send(const std::optional<std::string>& id, const std::optional<std::string>& event,
              const std::optional<std::string>& data);
    // Writes text as it stands.
    void sendRaw(std::string text);
    void close();

    // The "Last-Event-ID" header of each connection so far, in order.
    std::vector<std::optional<std::string>> lastEventIds() const;
    std::size_t connectionCount() const;
    // Waits (up to `seconds`, as patientSeconds scales them) until at least `count` connections came.
    bool waitForConnections(std::size_t count, double seconds = 5) const;

    // The response: 200 "text/event-stream" unless changed before a client connects.
    int status = 200;
    std::string contentType = "text/event-stream";

private:
    friend class FakeCloudServer;
    struct Item {
        std::string text;
        bool close = false;
    };
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Item> items_;
    std::size_t nextItem_ = 0;
    std::vector<std::optional<std::string>> lastEventIds_;
    bool stopping_ = false;
};

class FakeCloudServer {
public:
    // Listens on 127.0.0.1 at `port`, or at a free port when it is 0.
    explicit FakeCloudServer(int port = 0);
    ~FakeCloudServer();
    FakeCloudServer(const FakeCloudServer&) = delete;
    FakeCloudServer& operator=(const FakeCloudServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string baseURL() const;
    int port() const { return port_; }
    // baseURL() followed by the path (and query).
    std::string url(const std::string& path) const { return baseURL() + path; }

    // Routes by method and exact path (the query is the handler's to read). A later route replaces an earlier one.
    void route(const std::string& method, const std::string& path, FakeHandler handler, FakeRouteOptions options = {});
    // Answers each request with the next reply; the last one repeats.
    void routeSequence(const std::string& method, const std::string& path, std::vector<FakeReply> replies,
                       FakeRouteOptions options = {});
    // GET of a byte string, honouring "Range: bytes=N-" (206 with "Content-Range"; 416 past the end).
    void serveFile(const std::string& path, std::string bytes, FakeFileOptions options = {});
    // serveFile's reply to one request, for routes that decide the bytes or the faults per request.
    static FakeReply fileReply(const FakeRequest& request, const std::string& bytes, const FakeFileOptions& options = {});
    // A GET route of server-sent events.
    std::shared_ptr<FakeEventStream> eventStream(const std::string& path, FakeRouteOptions options = {});

    // Stops listening, as a service that is down: connections to the port are refused, and open connections
    // (event streams, delayed replies) are dropped. Routes and the request log stay.
    void goDown();
    // Listens again on the same port; nothing when it is up.
    void comeBack();
    bool isUp() const { return server_ != nullptr; }

    // Every request so far, in arrival order.
    std::vector<FakeRequest> requests() const;
    std::size_t requestCount() const;

    // {"ok":true,"data":data}
    static FakeReply ok(nlohmann::json data = nullptr, int status = 200);
    // {"ok":false,"error":{"code":code,"message":message[,"details":details]}}
    static FakeReply failure(int status, const std::string& code, const std::string& message,
                             std::optional<nlohmann::json> details = std::nullopt);

private:
    struct Route {
        FakeHandler handler;
        FakeRouteOptions options;
        std::shared_ptr<FakeEventStream> events;
    };

    // Binds 127.0.0.1 at `port` (any free port when 0) and serves on a new thread.
    void listen(int port);
    // Marks the service down or up again for the replies and event streams under way.
    void setDown(bool down);
    // `body` when the caller read it itself, else the request's own.
    void handle(const httplib::Request& request, httplib::Response& response,
                std::optional<std::string> body = std::nullopt);
    // Waits `seconds` or until the server stops; false when it stopped.
    bool pause(double seconds);
    void writeReply(const FakeReply& reply, httplib::Response& response);
    void streamEvents(const std::shared_ptr<FakeEventStream>& events, httplib::Response& response);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    bool down_ = false;
    std::map<std::pair<std::string, std::string>, Route> routes_;
    std::vector<FakeRequest> log_;
};

}  // namespace plovtern::testing
