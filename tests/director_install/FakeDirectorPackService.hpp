/*
 * Scripts a fake HTTP cloud for install tests: routes on a FakeCloudServer answer from one
 * mutex-guarded State that the test fills beforehand and reads back afterwards. A request passes a
 * dispatcher, which gives a scripted reply if one is queued, then a persistent one, and otherwise
 * runs the route's stored handler. Handlers look up their data when the request arrives, so a test
 * can change a reply without registering the route again. Request records are written by the
 * handlers, so a request answered by a scripted or persistent reply leaves no trace in them.
 */
#pragma once

// The cloud's director pack service on a FakeCloudServer (127.0.0.1): the pets' projections, signed download
// addresses of pack objects and manifest objects, the files themselves (ranges honoured), install receipts and
// update checks. Tests script faults per route and read back what the client asked for.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloud/DesktopAPIClient.hpp"
#include "director_install/DesktopDirectorPackAPIProviding.hpp"
#include "director_install/DirectorPackInstallFixture.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/Patience.hpp"

namespace plovtern::testing::directorinstall {

class FakeDirectorPackService {
public:
    // Far enough ahead that the addresses handed out count as unexpired;
    // overrideDownloadURLReply() can state another expiry for a pack object.
    static constexpr const char* expiresAt = "2099-01-01T00:00:00Z";

    static std::string projectionPath(const std::string& petId) {
        return "/api/v1/desktop/pets/" + petId + "/director-pack";
    }
    static std::string versionPath(const std::string& versionId, const std::string& suffix) {
        return "/api/v1/desktop/director-packs/" + versionId + suffix;
    }
    static std::string downloadURLPath(const std::string& versionId) { return versionPath(versionId, "/download-url"); }
    static std::string assetURLsPath(const std::string& versionId) {
        return versionPath(versionId, "/assets/download-urls");
    }
    static std::string receiptsPath(const std::string& versionId) {
        return versionPath(versionId, "/install-receipts");
    }
    static std::string updateChecksPath() { return "/api/v1/desktop/director-packs/update-checks"; }
    // The "/files/" prefix matters: ensureRoute() goes by it to register a route without the
    // bearer token. filePath("a") gives "/files/director-packs/a".
    static std::string filePath(const std::string& objectId) { return "/files/director-packs/" + objectId; }

    explicit FakeDirectorPackService(FakeCloudServer& server, std::string accessToken = "token-1")
        : server_(server), accessToken_(std::move(accessToken)), state_(std::make_shared<State>()) {
        // Registered here rather than in publish() because this route depends on no pack; it works
        // before anything is published.
        registerRoute("POST", updateChecksPath(), [](State& state, const FakeRequest& request) {
            std::lock_guard lock(state.mutex);
            state.updateCheckBodies.push_back(bodyOf(request));
            return FakeCloudServer::ok(state.updateCheckReply);
        });
    }

    FakeDirectorPackService(const FakeDirectorPackService&) = delete;
    FakeDirectorPackService& operator=(const FakeDirectorPackService&) = delete;

    FakeCloudServer& server() const { return server_; }
    const std::string& accessToken() const { return accessToken_; }

    // Serves the pack: its pet's projection (binding active), its version's routes and every object it names.
    void publish(const BuiltPack& pack) {
        // A copy, because the handlers below capture it and run long after the pack reference may
        // be gone.
        const std::string versionId = pack.recipe.versionId;
        {
            // The lock covers only this block. setProjection(), objectsSnapshot() and
            // registerRoute() take the same non-recursive mutex, so calling them inside it would
            // deadlock.
            std::lock_guard lock(state_->mutex);
            state_->objects[pack.packObjectId()] = {pack.manifestBytes, pack.packObject.at("contentType")};
            for (const auto& action : pack.manifest.at("actions")) keepDescriptor(action.at("artifactObject"), pack);
            // A manifest may lack any of these members; one that is present must be a full
            // descriptor, since keepDescriptor() reads it with at().
            for (const char* member : {"rulesObject", "screenEffectsObject", "motionTimelinesObject"}) {
                if (pack.manifest.contains(member)) keepDescriptor(pack.manifest.at(member), pack);
            }
            for (const auto& asset : pack.manifest.value("screenEffectAssets", json::array())) {
                keepDescriptor(asset.at("object"), pack);
            }
            // Replaces whatever was stored for the version, so overrideDownloadURLReply() only
            // lasts if called after publish().
            state_->downloadURLReplies[versionId] = downloadURLData(pack);
        }
        setProjection(pack.recipe.petId, pack.projection());
        // Goes through every object known so far, those of earlier packs included. Registering one
        // of these again merely stores an equal handler; its bytes, counts and queued faults stay.
        for (const auto& [objectId, object] : objectsSnapshot()) serveObject(objectId);

        // The at() below finds its entry because the reply was stored above, before the route
        // existed, and nothing erases it.
        registerRoute("POST", downloadURLPath(versionId), [versionId](State& state, const FakeRequest&) {
            std::lock_guard lock(state.mutex);
            ++state.downloadURLRequests;
            return FakeCloudServer::ok(state.downloadURLReplies.at(versionId));
        });
        registerRoute("POST", assetURLsPath(versionId),
                      [versionId, base = server_.baseURL()](State& state, const FakeRequest& request) {
                          const json body = bodyOf(request);
                          std::vector<std::string> requested;
                          json assets = json::array();
                          std::lock_guard lock(state.mutex);
                          for (const auto& asset : body.value("assets", json::array())) {
                              const std::string objectId = asset.value("objectId", "");
                              // Noted before the lookup, so assetURLRequests() also shows ids that
                              // the service doesn't know.
                              requested.push_back(objectId);
                              const auto found = state.objects.find(objectId);
                              // An unknown id is left out of the reply without an error. Asking
                              // for "a" and "x" when only "a" is stored gives one asset, while the
                              // record still holds both.
                              if (found == state.objects.end()) continue;
                              assets.push_back(json{{"objectId", objectId},
                                                    {"downloadUrl", base + filePath(objectId)},
                                                    {"expiresAt", expiresAt},
                                                    {"contentType", found->second.contentType},
                                                    {"sizeBytes", found->second.bytes.size()},
                                                    {"sha256", sha256Hex(found->second.bytes)}});
                          }
                          state.assetURLRequests.push_back(std::move(requested));
                          return FakeCloudServer::ok(json{{"versionId", versionId}, {"assets", assets}});
                      });
        registerRoute("POST", receiptsPath(versionId), [versionId](State& state, const FakeRequest& request) {
            std::lock_guard lock(state.mutex);
            state.receipts.push_back(bodyOf(request));
            // Pushed under the same lock as the body, so receipts()[i] and receiptVersions()[i]
            // belong to the same request.
            state.receiptVersions.push_back(versionId);
            return FakeCloudServer::ok(json{{"accepted", true}});
        });
    }

    // The data the pet's projection route answers with from now on.
    void setProjection(const std::string& petId, json projection) {
        {
            // Stored before the route is registered, so the handler's at(petId) can't miss. The
            // block ends the lock before registerRoute() takes it again.
            std::lock_guard lock(state_->mutex);
            state_->projections[petId] = std::move(projection);
        }
        registerRoute("GET", projectionPath(petId), [petId](State& state, const FakeRequest&) {
            std::lock_guard lock(state.mutex);
            ++state.projectionRequests;
            return FakeCloudServer::ok(state.projections.at(petId));
        });
    }
    // A projection without a binding: the pet has no pack.
    void setNoPack(const std::string& petId) {
        setProjection(petId, json{{"projectionKind", "director_pack"},
                                  {"petId", petId},
                                  {"binding", nullptr},
                                  {"generatedAt", "2026-12-01T08:00:01Z"}});
    }

    // The next `times` requests to the route get this reply instead (FakeCloudServer::failure(...) for an envelope).
    void failNext(const std::string& method, const std::string& path, FakeReply reply, int times = 1) {
        // Must come before the lock, which ensureRoute() takes itself. It also lets a test script
        // a route that isn't published yet: the queue is kept by method and path, so it survives a
        // later publish().
        ensureRoute(method, path);
        std::lock_guard lock(state_->mutex);
        auto& queue = state_->scripted[{method, path}];
        // Calls add up in order: reply A twice and then reply B once gives A, A, B, after which
        // the route answers as usual. A count of zero or less queues nothing.
        for (int i = 0; i < times; ++i) queue.push_back(reply);
    }
    // Every request to the route gets this reply until clearFailures().
    void failAlways(const std::string& method, const std::string& path, FakeReply reply) {
        ensureRoute(method, path);
        std::lock_guard lock(state_->mutex);
        // A second call replaces the first reply. Replies queued by failNext() still go out before
        // this one.
        state_->persistent[{method, path}] = std::move(reply);
    }
    // Affects only failNext() and failAlways(). Wrong bytes and pending cuts stay, and a route
    // that was never published goes back to its 404.
    void clearFailures() {
        std::lock_guard lock(state_->mutex);
        state_->scripted.clear();
        state_->persistent.clear();
    }

    // What the download-url route of the pack's version answers by default.
    json downloadURLData(const BuiltPack& pack) const {
        // Takes no lock, which lets publish() call it while holding the mutex. Size and digest are
        // those of the pack object, whose bytes are the manifest itself.
        return json{{"versionId", pack.recipe.versionId},
                    {"downloadUrl", server_.url(filePath(pack.packObjectId()))},
                    {"expiresAt", expiresAt},
                    {"sizeBytes", pack.manifestBytes.size()},
                    {"sha256", pack.packSHA256()}};
    }
    // The download-url route of the version answers with this data from now on.
    void overrideDownloadURLReply(const std::string& versionId, json data) {
        std::lock_guard lock(state_->mutex);
        state_->downloadURLReplies[versionId] = std::move(data);
    }
    void setUpdateCheckReply(json data) {
        std::lock_guard lock(state_->mutex);
        state_->updateCheckReply = std::move(data);
    }

    // The object's file serves these bytes instead of its own (its download address still states the real
    // size and digest).
    void serveWrongBytes(const std::string& objectId, std::string bytes) {
        std::lock_guard lock(state_->mutex);
        // Stays in force for every later download of the object that reaches its handler;
        // clearFailures() doesn't lift it.
        state_->wrongBytes[objectId] = std::move(bytes);
    }
    // The next `times` downloads of the object announce the whole body, send `bytes` of it and drop the connection.
    void cutDownloadAfter(const std::string& objectId, std::size_t bytes, int times = 1) {
        std::lock_guard lock(state_->mutex);
        auto& cuts = state_->cuts[objectId];
        // One entry is used up per download that reaches the file handler. With bytes = 100 and
        // times = 2, the next two are cut after 100 bytes and the third runs to its end; a
        // scripted reply in between uses up none.
        for (int i = 0; i < times; ++i) cuts.push_back(bytes);
    }
    // Serves any bytes at the object's file path (an object no pack names, for instance).
    void serveObjectBytes(const std::string& objectId, std::string bytes, std::string contentType) {
        {
            std::lock_guard lock(state_->mutex);
            // Storing the object also makes its id known to the asset address routes, which search
            // the same map.
            state_->objects[objectId] = {std::move(bytes), std::move(contentType)};
        }
        serveObject(objectId);
    }

    std::size_t projectionRequests() const { return locked([](const State& s) { return s.projectionRequests; }); }
    std::size_t downloadURLRequests() const { return locked([](const State& s) { return s.downloadURLRequests; }); }
    // The object ids each asset address request asked for, in order.
    std::vector<std::vector<std::string>> assetURLRequests() const {
        return locked([](const State& s) { return s.assetURLRequests; });
    }
    std::size_t fileDownloads(const std::string& objectId) const {
        return locked([&](const State& s) {
            const auto found = s.downloads.find(objectId);
            // An object that was never downloaded counts as zero rather than as an error, so tests
            // can assert that nothing was fetched.
            return found == s.downloads.end() ? std::size_t{0} : found->second;
        });
    }
    std::size_t fileDownloads() const {
        return locked([](const State& s) {
            std::size_t total = 0;
            for (const auto& [id, count] : s.downloads) total += count;
            return total;
        });
    }
    // The "Range" header of each download of the object, in order (nothing for a whole-file request).
    std::vector<std::optional<std::string>> fileRanges(const std::string& objectId) const {
        return locked([&](const State& s) {
            const auto found = s.ranges.find(objectId);
            return found == s.ranges.end() ? std::vector<std::optional<std::string>>{} : found->second;
        });
    }
    std::vector<json> receipts() const { return locked([](const State& s) { return s.receipts; }); }
    // The version each receipt was posted for.
    std::vector<std::string> receiptVersions() const { return locked([](const State& s) { return s.receiptVersions; }); }
    std::vector<json> updateCheckBodies() const { return locked([](const State& s) { return s.updateCheckBodies; }); }

    // A cloud client for this server that sends the service's access token.
    DesktopAPIClient client(double timeout = patientSeconds(5.0)) const {
        const auto session = CurlHTTPSession::shared();
        return DesktopAPIClient(server_.baseURL(), session, session, session, timeout,
                                DesktopAPIBackendMode::serverApiLocal,
                                [token = accessToken_]() -> async::Task<std::optional<std::string>> { co_return token; });
    }
    std::shared_ptr<DesktopAPIClientDirectorPackAPI> api(double timeout = patientSeconds(5.0)) const {
        return std::make_shared<DesktopAPIClientDirectorPackAPI>(client(timeout));
    }

private:
    struct Object {
        std::string bytes;
        std::string contentType;
    };
    using Key = std::pair<std::string, std::string>;
    // Declared ahead because Handler names State while State itself stores handlers.
    struct State;
    // Takes the state as an argument: a handler kept in the state must not own it.
    using Handler = std::function<FakeReply(State&, const FakeRequest&)>;
    // Shared by the service and by every dispatcher installed on the server. Requests may be
    // served while a test reads or scripts, so all other members are touched only with the mutex
    // held.
    struct State {
        std::mutex mutex;
        std::map<std::string, Object> objects;
        std::map<std::string, json> projections;
        std::map<std::string, json> downloadURLReplies;
        // By default no updates are offered; setUpdateCheckReply() replaces the whole reply.
        json updateCheckReply = json{{"updates", json::array()}, {"generatedAt", "2026-12-01T08:00:02Z"}};
        std::map<Key, std::deque<FakeReply>> scripted;
        std::map<Key, FakeReply> persistent;
        std::map<Key, Handler> handlers;
        std::map<std::string, std::string> wrongBytes;
        std::map<std::string, std::deque<std::size_t>> cuts;
        std::size_t projectionRequests = 0;
        std::size_t downloadURLRequests = 0;
        std::vector<std::vector<std::string>> assetURLRequests;
        std::map<std::string, std::size_t> downloads;
        std::map<std::string, std::vector<std::optional<std::string>>> ranges;
        std::vector<json> receipts;
        std::vector<std::string> receiptVersions;
        std::vector<json> updateCheckBodies;
    };

    // Runs the body under the mutex and returns its result by value: the lambdas passed in deduce
    // plain value types, so callers get copies that later requests can't change. The body must not
    // call anything that locks again.
    template <typename Body>
    std::invoke_result_t<Body, const State&> locked(Body body) const {
        std::lock_guard lock(state_->mutex);
        return body(*state_);
    }

    static json bodyOf(const FakeRequest& request) {
        // Doesn't throw on bad input: an empty body becomes null and malformed JSON a discarded
        // value, so the receipt and update check handlers can record whatever was sent.
        return request.body.empty() ? json() : json::parse(request.body, nullptr, false);
    }

    // "bytes=N-" only, as the downloader asks.
    void keepDescriptor(const json& descriptor, const BuiltPack& pack) {
        const std::string objectId = descriptor.at("objectId");
        // The caller must hold the mutex. at() throws when the manifest names an object the pack
        // has no bytes for, so an inconsistent fixture fails in publish() and not in the middle of
        // a download.
        state_->objects[objectId] = {pack.objects.at(objectId), descriptor.at("contentType")};
    }

    // A copy, so that publish() can loop over it while serveObject() locks the mutex and changes
    // the state.
    std::map<std::string, Object> objectsSnapshot() const {
        return locked([](const State& s) { return s.objects; });
    }

    // Scripted replies first, then the route's own handler (404 when it has none yet).
    void registerRoute(const std::string& method, const std::string& path, Handler handler, bool bearer = true) {
        {
            std::lock_guard lock(state_->mutex);
            // The handler goes in before the dispatcher is installed, so even the first request
            // finds one. Registering a route again replaces the handler but keeps its scripted
            // replies.
            state_->handlers[{method, path}] = std::move(handler);
        }
        installDispatcher(method, path, bearer);
    }
    void ensureRoute(const std::string& method, const std::string& path) {
        {
            std::lock_guard lock(state_->mutex);
            // Leaves a route that already has a handler alone; otherwise scripting a fault on a
            // published route would turn it into a 404 once the fault is used up.
            if (state_->handlers.contains({method, path})) return;
            state_->handlers[{method, path}] = [](State&, const FakeRequest&) {
                return FakeCloudServer::failure(404, "not_found", "Not found");
            };
        }
        installDispatcher(method, path, !path.starts_with("/files/"));
    }
    void installDispatcher(const std::string& method, const std::string& path, bool bearer) {
        FakeRouteOptions options;
        if (bearer) options.bearer = accessToken_;
        server_.route(
            method, path,
            [state = state_, key = Key{method, path}](const FakeRequest& request) {
                // Copied out under the lock and called after it is released, because the handlers
                // lock the same mutex themselves.
                Handler handler;
                {
                    std::lock_guard lock(state->mutex);
                    if (auto scripted = state->scripted.find(key);
                        scripted != state->scripted.end() && !scripted->second.empty()) {
                        FakeReply reply = std::move(scripted->second.front());
                        scripted->second.pop_front();
                        return reply;
                    }
                    if (auto persistent = state->persistent.find(key); persistent != state->persistent.end()) {
                        return persistent->second;
                    }
                    handler = state->handlers.at(key);
                }
                return handler(*state, request);
            },
            options);
    }

    // Downloads send no credentials, so the file routes take none.
    void serveObject(const std::string& objectId) {
        registerRoute(
            "GET", filePath(objectId),
            [objectId](State& state, const FakeRequest& request) {
                std::lock_guard lock(state.mutex);
                // Counts requests, not finished transfers: a cut download and the request that
                // resumes it make two, each with its own entry in ranges.
                ++state.downloads[objectId];
                state.ranges[objectId].push_back(request.header("Range"));
                const auto wrong = state.wrongBytes.find(objectId);
                // Refers to the stored bytes without copying them, which is valid because the lock
                // is held until the reply has been built.
                const std::string& bytes =
                    wrong != state.wrongBytes.end() ? wrong->second : state.objects.at(objectId).bytes;
                FakeFileOptions options;
                if (auto cuts = state.cuts.find(objectId); cuts != state.cuts.end() && !cuts->second.empty()) {
                    options.cutAfter = cuts->second.front();
                    cuts->second.pop_front();
                }
                return FakeCloudServer::fileReply(request, bytes, options);
            },
            false);
    }

    // Not owned: the server must outlive this object, as every route registration and address goes
    // through it.
    FakeCloudServer& server_;
    std::string accessToken_;
    std::shared_ptr<State> state_;
};

}  // namespace plovtern::testing::directorinstall
