/*
 * Tests the disk cache that turns remote image URLs into local preview URLs. Asking for an image
 * that is not on disk returns nothing and starts a background download; once the file is stored
 * and recorded in the registry, the same question returns a URL built from a hash of the canonical
 * address. Most tests therefore ask once, expect nothing, and poll until the answer appears.
 * Downloads run against a local fake server or a scripted session, and a separate harness calls
 * the size trimming directly on files with chosen ages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "preview/LocalPreviewRegistry.hpp"
#include "preview/RemotePreviewAssetCache.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "platform/async/ThreadPool.hpp"
#include "policy/DesktopPolicyProvider.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using testing::FakeCloudServer;
using testing::FakeReply;
using testing::FakeRequest;
using testing::TempDirectory;

// Produces a body that passes image sniffing at a chosen size. The eight signature bytes are never
// cut, so a size below 8 still gives 8 bytes.
std::string pngBytes(std::size_t size) {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.resize(std::max<std::size_t>(size, bytes.size()), 'p');
    return bytes;
}

FakeReply imageReply(std::string body, std::string contentType = "image/png") {
    FakeReply reply;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    return reply;
}

// Waits on the real network, briefly: the downloads run on a thread pool.
bool eventually(const std::function<bool()>& condition, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + plovtern::testing::patientDuration(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, so that a condition which became true during the final
    // sleep still counts.
    return condition();
}

// A folder that does not exist gives an empty list instead of an exception, which matters because
// the cache creates its folder lazily. Names are sorted since directory iteration has no fixed
// order.
std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Wires a real cache to a fake server, a thread pool and a temporary folder. The cache is released
// in the destructor body, before the pool is shut down and before the members it works with are
// destroyed.
struct CacheHarness {
    TempDirectory temp;
    FakeCloudServer server;
    std::shared_ptr<async::ThreadPool> pool = std::make_shared<async::ThreadPool>("remote-preview-test", 2);
    std::shared_ptr<LocalPreviewRegistry> registry =
        std::make_shared<LocalPreviewRegistry>(DesktopPolicyProvider::fallback());
    std::shared_ptr<RemotePreviewAssetCache> cache;

    explicit CacheHarness(std::function<void(RemotePreviewAssetCache::Configuration&)> adjust = {}) {
        RemotePreviewAssetCache::Configuration configuration;
        configuration.localPetCacheRoot = temp.path();
        configuration.policyProvider = DesktopPolicyProvider::fallback();
        configuration.session = std::make_shared<CurlHTTPSession>();
        configuration.utilityExecutor = pool;
        // The fake server speaks plain HTTP on the loopback host, which the cache refuses unless
        // this is set.
        configuration.allowsLoopbackHTTP = true;
        // Trimming runs some time after a download; a tiny delay lets a test observe it by
        // polling.
        configuration.maintenanceDelaySeconds = 0.01;
        // Runs after the defaults are filled in, so a test can override any of them, including the
        // session.
        if (adjust) adjust(configuration);
        cache = RemotePreviewAssetCache::make(std::move(configuration));
    }
    ~CacheHarness() {
        // A running download holds the cache (and with it the HTTP session): let it end on the pool rather than
        // be dropped by a closing pool on the session's own thread.
        EXPECT_TRUE(eventually([&] { return cache.use_count() == 1; }));
        cache.reset();
        pool->shutDown();
    }

    // The name on disk is the token of the canonical URL plus the stored extension, which the
    // caller supplies because it can differ from the one in the URL. The URL must be
    // canonicalisable, since the optional is dereferenced unchecked.
    fs::path fileFor(const std::string& url, const std::string& extension) const {
        return cache->rootDirectory() /
               (RemotePreviewAssetCache::token(*RemotePreviewAssetCache::canonicalURLString(url)) + "." + extension);
    }

    // Asks until the image is served from disk.
    std::optional<std::string> localURLOnceCached(const std::string& url) {
        std::optional<std::string> answer;
        // Each poll is a real lookup, so it can also start a download if none is running. An image
        // that never arrives ends as nullopt after the deadline, and the caller has to check for
        // that.
        eventually([&] { return (answer = cache->localURL(url, registry)).has_value(); });
        return answer;
    }
};

// The cache's folder sits in the local cache root beside the pets' folders, so no pet may be named after it.
TEST(RemotePreviewAssetCacheFolder, NoPetIdNamesIt) {
    EXPECT_FALSE(DesktopPolicyProvider::fallback().isSafePetCacheComponent(RemotePreviewAssetCache::directoryName));
}

TEST(RemotePreviewAssetCacheCanonicalURL, DropsSigningParametersAndFragmentAndSortsTheRest) {
    struct Case {
        const char* url;
        const char* canonical;
    };
    // In the first row x-oss-signature and the fragment go, and b=2&A=3 becomes A=3&b=2. The
    // second row has another order and another signature in different letter case, yet reaches the
    // same string, so both share one cached file.
    const Case cases[] = {
        {"https://cdn.example/a/b.png?x-oss-signature=1&b=2&A=3#f", "https://cdn.example/a/b.png?A=3&b=2"},
        {"https://cdn.example/a/b.png?A=3&b=2&X-Oss-Signature=9", "https://cdn.example/a/b.png?A=3&b=2"},
        {"https://cdn.example/a/b.png?expires=1", "https://cdn.example/a/b.png"},
        {"https://cdn.example/a/b.png?X-Amz-Date=1&X-Amz-Credential=k&v=2", "https://cdn.example/a/b.png?v=2"},
        {"https://cdn.example/a/b.png?Signature=s&auth_key=k&x-oss-security-token=t", "https://cdn.example/a/b.png"},
        // Same names order by value, a missing value counting as empty; equal items keep their order.
        {"https://cdn.example/i.png?k=b&k&k=a&k=a", "https://cdn.example/i.png?k&k=a&k=a&k=b"},
        {"https://cdn.example/i.png#only-a-fragment", "https://cdn.example/i.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(RemotePreviewAssetCache::canonicalURLString(c.url), std::optional<std::string>(c.canonical));
    }
    EXPECT_EQ(RemotePreviewAssetCache::canonicalURLString("not a url"), std::nullopt);
    EXPECT_EQ(RemotePreviewAssetCache::canonicalURLString("/relative/path.png"), std::nullopt);

    const std::string token = RemotePreviewAssetCache::token("https://cdn.example/a/b.png?A=3&b=2");
    // Seven characters of "remote-" and 64 hexadecimal digits make 71. The next check starts at
    // index 7 to skip the prefix, whose letters are not all hexadecimal.
    EXPECT_EQ(token.size(), 71u);
    EXPECT_TRUE(token.starts_with("remote-"));
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 7), std::string::npos);
    // The digest of the empty string pins the hash.
    EXPECT_EQ(RemotePreviewAssetCache::token(""),
              "remote-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(RemotePreviewAssetCacheSniffing, RecognisesImagesByTheirFirstBytesOnly) {
    struct Case {
        std::string bytes;
        std::optional<std::string> mimeType;
    };
    // The WebP sample contains NUL bytes, so it needs its explicit length of 16; without it the
    // string would end after five bytes. GIF is recognised here, although the cache refuses to
    // download a .gif URL.
    const Case cases[] = {
        {pngBytes(16), "image/png"},
        {std::string("\xff\xd8\xff\xe0rest-of-jpeg"), "image/jpeg"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        {"GIF89a......", "image/gif"},
        {"RIFF\x10\0\0\0WAVE", std::nullopt},
        {"<html>not an image</html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(RemotePreviewAssetCache::sniffedImageMimeType(c.bytes), c.mimeType);
}

TEST(RemotePreviewAssetCache, DownloadsOnAMissAndServesTheFileUnderOneTokenForEverySignedVariant) {
    CacheHarness h;
    const std::string body = pngBytes(300);
    h.server.route("GET", "/img/cat.png", [body](const FakeRequest&) { return imageReply(body); });

    // Both addresses reduce to ?A=3&b=2 and thus to one token. They differ in signature, parameter
    // order and fragment, as freshly signed links to the same image do.
    const std::string first = h.server.url("/img/cat.png?x-oss-signature=1&b=2&A=3#f");
    const std::string second = h.server.url("/img/cat.png?A=3&b=2&X-Oss-Signature=9");
    // A burst of replies naming the uncached image starts one download.
    EXPECT_EQ(h.cache->localURL(first, h.registry), std::nullopt);
    // The first download is still under way or just finished. Asking with the other variant must
    // join it by token; keyed on the raw URL, it would cause a second request and break the count
    // of one below.
    EXPECT_EQ(h.cache->localURL(second, h.registry), std::nullopt);

    const auto url = h.localURLOnceCached(second);
    ASSERT_TRUE(url);
    // Computed from the canonical form written out by hand, so the check does not depend on
    // canonicalURLString.
    const std::string token = RemotePreviewAssetCache::token(h.server.url("/img/cat.png?A=3&b=2"));
    EXPECT_EQ(*url, "plovtern-preview://frame/" + token);
    EXPECT_EQ(h.cache->localURL(first, h.registry), url);
    EXPECT_EQ(h.server.requestCount(), 1u);
    // The original URL went out whole, signature included.
    EXPECT_EQ(h.server.requests()[0].query, "x-oss-signature=1&b=2&A=3");

    const auto record = h.registry->remotePreviewAsset(token);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->localURL, h.fileFor(second, "png"));
    EXPECT_EQ(record->mimeType, "image/png");
    EXPECT_EQ(record->sizeBytes, 300);
    std::ifstream in(record->localURL, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
    // The finished image is the sole entry, which also shows that no in-progress file was left
    // beside it.
    EXPECT_EQ(filesIn(h.cache->rootDirectory()), std::vector<std::string>{token + ".png"});
}

TEST(RemotePreviewAssetCache, StoresJPEGUnderJpgAndRefusesWhatIsNotACacheableImageURL) {
    CacheHarness h;
    h.server.route("GET", "/photo.JPEG", [&](const FakeRequest&) {
        return imageReply(std::string("\xff\xd8\xff\xe0") + std::string(60, 'j'), "image/jpeg");
    });
    ASSERT_TRUE(h.localURLOnceCached(h.server.url("/photo.JPEG")));
    // The upper-case .JPEG of the URL is accepted and stored as jpg, so the extension on disk is
    // normalised, not copied.
    EXPECT_TRUE(fs::exists(h.fileFor(h.server.url("/photo.JPEG"), "jpg")));

    // The route exists and would deliver a valid GIF, so a wrongly started request would reach the
    // server and be counted.
    h.server.route("GET", "/anim.gif", [&](const FakeRequest&) { return imageReply("GIF89a......", "image/gif"); });
    const std::string refused[] = {
        h.server.url("/anim.gif"),
        h.server.url("/no-extension"),
        "ftp://127.0.0.1/a.png",
        "not a url at all.png",
        // Plain http reaches only the loopback host, even for tests.
        "http://cdn.example.invalid/a.png",
    };
    const std::size_t before = h.server.requestCount();
    for (const auto& url : refused) {
        SCOPED_TRACE(url);
        EXPECT_EQ(h.cache->localURL(url, h.registry), std::nullopt);
    }
    // Proving that nothing was sent needs a pause: a download starts in the background, and
    // comparing the counts at once could miss one that is just leaving.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(h.server.requestCount(), before);
}

TEST(RemotePreviewAssetCache, ProductionModeRefusesPlainHTTPEvenOnLoopback) {
    CacheHarness h([](auto& configuration) { configuration.allowsLoopbackHTTP = false; });
    h.server.route("GET", "/a.png", [&](const FakeRequest&) { return imageReply(pngBytes(40)); });
    EXPECT_EQ(h.cache->localURL(h.server.url("/a.png"), h.registry), std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(h.server.requestCount(), 0u);
    // A refused URL leaves no trace on disk either, as the folder is not created merely by making
    // the cache or asking it.
    EXPECT_FALSE(fs::exists(h.cache->rootDirectory()));
}

TEST(RemotePreviewAssetCache, AtMostThreeDownloadsRunAtOnceAndTheOthersWaitTheirTurn) {
    CacheHarness h;
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int mostAtOnce = 0;
    int arrived = 0;
    bool open = false;
    // Each handler call holds its reply until the gate opens, so that concurrent requests pile up
    // and can be counted. Waiting releases the mutex, which lets other calls enter; the timeout
    // keeps a failed test from blocking the server forever.
    h.server.route("GET", "/held.png", [&](const FakeRequest&) {
        std::unique_lock lock(mutex);
        ++arrived;
        mostAtOnce = std::max(mostAtOnce, ++running);
        changed.notify_all();
        changed.wait_for(lock, plovtern::testing::patientDuration(10), [&] { return open; });
        --running;
        return imageReply(pngBytes(64));
    });

    const int images = 5;
    // The differing n parameter survives canonicalisation and gives five separate tokens.
    // Identical URLs would be merged into one download and the limit would never be reached.
    for (int i = 0; i < images; ++i) {
        EXPECT_EQ(h.cache->localURL(h.server.url("/held.png?n=" + std::to_string(i)), h.registry), std::nullopt);
    }
    {
        std::unique_lock lock(mutex);
        // The pool has two threads, yet three requests arrive while all replies are held. A
        // download must therefore not occupy a pool thread while it waits for the network.
        ASSERT_TRUE(changed.wait_for(lock, plovtern::testing::patientDuration(10), [&] { return arrived >= 3; }));
        // Give a fourth request the time it would need to arrive if it were let out.
        changed.wait_for(lock, std::chrono::milliseconds(150), [&] { return arrived > 3; });
        EXPECT_EQ(arrived, 3);
        // The gate stays open, so the two queued downloads pass straight through when their turn
        // comes.
        open = true;
        changed.notify_all();
    }
    for (int i = 0; i < images; ++i) {
        EXPECT_TRUE(h.localURLOnceCached(h.server.url("/held.png?n=" + std::to_string(i))));
    }
    std::lock_guard lock(mutex);
    // Five arrivals for five images: the repeated polling above did not fetch any image twice.
    EXPECT_EQ(arrived, images);
    EXPECT_EQ(mostAtOnce, 3);
}

TEST(RemotePreviewAssetCache, RefusedBodiesLeaveNoFileAndTheNextReplyTriesAgain) {
    struct Case {
        const char* name;
        FakeReply reply;
    };
    // The limit is inclusive: 1001 bytes are refused here, while a body of exactly 1000 is kept in
    // a later test.
    const std::int64_t limit = 1000;
    // These failures show up at different stages: by status, by the first bytes in spite of the
    // declared type, by size, or by a connection that ends after 100 of 500 bytes. All must end
    // alike, with no record and no file.
    const Case cases[] = {
        {"text served as image/png", imageReply("this is plain text, not a picture", "image/png")},
        {"one byte over the limit", imageReply(pngBytes(limit + 1))},
        {"not found", [] {
             FakeReply reply = imageReply(pngBytes(50));
             reply.status = 404;
             return reply;
         }()},
        {"empty body", imageReply("")},
        {"body cut short", [] {
             FakeReply reply = imageReply(pngBytes(500));
             reply.cutAfter = 100;
             return reply;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness per case starts the request count at zero and keeps the outcome of one
        // case out of the next.
        CacheHarness h([&](auto& configuration) { configuration.maximumBodyBytes = limit; });
        h.server.route("GET", "/x.png", [&](const FakeRequest&) { return c.reply; });
        const std::string url = h.server.url("/x.png");
        EXPECT_EQ(h.cache->localURL(url, h.registry), std::nullopt);
        ASSERT_TRUE(eventually([&] { return h.server.requestCount() == 1; }));
        // The failed attempt clears its in-flight mark: a later reply starts a second one.
        ASSERT_TRUE(eventually([&] {
            h.cache->localURL(url, h.registry);
            return h.server.requestCount() >= 2;
        }));
        EXPECT_FALSE(h.registry->remotePreviewAsset(RemotePreviewAssetCache::token(url)));
        // The second attempt may still be running, so its in-progress file gets time to disappear.
        EXPECT_TRUE(eventually([&] { return filesIn(h.cache->rootDirectory()).empty(); }));
    }
}

TEST(RemotePreviewAssetCache, ABodyOfExactlyTheLimitIsKeptAndAnEmptyCachedFileIsFetchedAgain) {
    const std::int64_t limit = 1000;
    CacheHarness h([&](auto& configuration) { configuration.maximumBodyBytes = limit; });
    h.server.route("GET", "/full.png", [&](const FakeRequest&) { return imageReply(pngBytes(limit)); });
    const std::string url = h.server.url("/full.png");
    // The cache makes this folder only when it needs it, so the test creates it to plant the empty
    // file.
    fs::create_directories(h.cache->rootDirectory());
    std::ofstream(h.fileFor(url, "png")).flush();  // zero bytes: counts as missing

    // A file with the right name exists, but having no bytes it must lead to a download, not to a
    // URL for an empty image.
    EXPECT_EQ(h.cache->localURL(url, h.registry), std::nullopt);
    ASSERT_TRUE(h.localURLOnceCached(url));
    EXPECT_EQ(fs::file_size(h.fileFor(url, "png")), static_cast<std::uintmax_t>(limit));
}

// A body delivered without an announced length, in chunks, counting what the cache pulled.
class UnannouncedBodySession final : public HTTPDownloading {
public:
    int chunkCount = 0;
    std::size_t chunkSize = 0;

    async::Task<HTTPDownloadStream> downloadStream(HTTPRequest) override {
        struct Chunks final : HTTPByteStream {
            // A plain pointer back to the session, which must outlive its streams because their
            // destructor reports to it.
            UnannouncedBodySession* owner;
            int sent = 0;
            explicit Chunks(UnannouncedBodySession* o) : owner(o) {}
            // The count is published when the stream is dropped, not while it is read. An entry in
            // the list thus means that the cache has finished with that body, and the number is
            // final.
            ~Chunks() override {
                std::lock_guard lock(owner->mutex);
                owner->pulledPerStream.push_back(sent);
            }
            async::Task<std::optional<std::string>> next() override {
                if (sent == owner->chunkCount) co_return std::nullopt;
                // Only the first chunk carries the PNG signature. It makes the body pass as an
                // image, so that size is the sole reason to stop.
                co_return sent++ == 0 ? pngBytes(owner->chunkSize) : std::string(owner->chunkSize, 'x');
            }
        };
        HTTPDownloadStream stream;
        stream.response.statusCode = 200;
        stream.response.headers = {{"Content-Type", "image/png"}};
        stream.chunks = std::make_unique<Chunks>(this);
        co_return stream;
    }

    std::vector<int> pulled() {
        std::lock_guard lock(mutex);
        return pulledPerStream;
    }

private:
    // Guards the list, because streams can end on a pool thread while the test thread polls
    // pulled().
    std::mutex mutex;
    std::vector<int> pulledPerStream;
};

TEST(RemotePreviewAssetCache, AnUnannouncedOversizedBodyIsCutWhileStreaming) {
    auto session = std::make_shared<UnannouncedBodySession>();
    // The full body would be 100 chunks of 100 bytes. Ten chunks make exactly 1000 bytes, which is
    // still allowed; the eleventh makes 1100.
    session->chunkCount = 100;
    session->chunkSize = 100;
    CacheHarness h([&](auto& configuration) {
        configuration.session = session;
        configuration.maximumBodyBytes = 1000;
        configuration.allowsLoopbackHTTP = false;
    });
    const std::string url = "https://images.example/big.png";
    EXPECT_EQ(h.cache->localURL(url, h.registry), std::nullopt);
    // Waits for the stream to be destroyed, since no count exists before then.
    ASSERT_TRUE(eventually([&] { return session->pulled().size() == 1; }));
    // The 11th chunk crosses the limit; nothing after it is read.
    EXPECT_EQ(session->pulled(), std::vector<int>{11});
    EXPECT_TRUE(eventually([&] { return filesIn(h.cache->rootDirectory()).empty(); }));
}

// Sets up a cache for direct trimming, without any download. The session is there to complete the
// configuration, and the folder is created by hand because no download will do it.
struct LRUHarness {
    TempDirectory temp;
    std::shared_ptr<async::ThreadPool> pool = std::make_shared<async::ThreadPool>("remote-preview-lru", 1);
    std::shared_ptr<RemotePreviewAssetCache> cache;

    explicit LRUHarness(std::int64_t limit) {
        RemotePreviewAssetCache::Configuration configuration;
        configuration.localPetCacheRoot = temp.path();
        configuration.policyProvider = DesktopPolicyProvider::fallback();
        configuration.session = std::make_shared<UnannouncedBodySession>();
        configuration.utilityExecutor = pool;
        configuration.directorySizeLimitBytes = limit;
        cache = RemotePreviewAssetCache::make(std::move(configuration));
        fs::create_directories(cache->rootDirectory());
    }
    ~LRUHarness() {
        cache.reset();
        pool->shutDown();
    }

    void write(const std::string& name, std::size_t size, int minutesAgo) {
        const auto path = cache->rootDirectory() / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << std::string(size, 'b');
        // Must follow the write: the temporary stream above is closed at the end of its statement,
        // and a later flush would replace the chosen time with the current one.
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(minutesAgo));
    }
};

TEST(RemotePreviewAssetCacheLRU, RemovesTheLeastRecentlyModifiedFilesUntilTheFolderFits) {
    struct Case {
        const char* name;
        std::int64_t limit;
        std::vector<std::string> kept;
    };
    // 400 bytes of images, oldest first: old (100), middle (100), young (200); in-progress and hidden files never
    // count and never go.
    const Case cases[] = {
        {"exactly at the limit", 400, {".hidden", "middle.png", "old.png", "partial.png.download", "young.png"}},
        {"one byte over", 399, {".hidden", "middle.png", "partial.png.download", "young.png"}},
        {"needs two removals", 250, {".hidden", "partial.png.download", "young.png"}},
        {"nothing fits", 10, {".hidden", "partial.png.download"}},
    };
    // With a limit of 399, the 400 bytes lose old.png and 300 remain. With 250, removing old.png
    // leaves 300, still too much, so middle.png goes as well and 200 remain. With 10, all three
    // images go.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LRUHarness h(c.limit);
        // Written neither oldest first nor in name order, so only the modification time can
        // explain which files are removed.
        h.write("young.png", 200, 1);
        h.write("old.png", 100, 30);
        h.write("middle.png", 100, 10);
        h.write("partial.png.download", 5000, 60);
        h.write(".hidden", 5000, 60);
        // Trimming finishes before this call returns, so the folder can be listed without polling.
        h.cache->enforceLRULimit();
        EXPECT_EQ(filesIn(h.cache->rootDirectory()), c.kept);
    }
}

TEST(RemotePreviewAssetCacheLRU, MaintenanceAfterADownloadTrimsTheFolder) {
    CacheHarness h([](auto& configuration) { configuration.directorySizeLimitBytes = 500; });
    fs::create_directories(h.cache->rootDirectory());
    const auto stale = h.cache->rootDirectory() / "remote-stale.png";
    // The old file's 400 bytes fit the limit of 500 alone, but together with the new 300 they make
    // 700. Removing the older one leaves 300, so the fresh image must survive.
    std::ofstream(stale, std::ios::binary) << std::string(400, 's');
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
    h.server.route("GET", "/fresh.png", [&](const FakeRequest&) { return imageReply(pngBytes(300)); });

    ASSERT_TRUE(h.localURLOnceCached(h.server.url("/fresh.png")));
    // Polled because the trim runs later in the background, after the image is already being
    // served.
    EXPECT_TRUE(eventually([&] { return !fs::exists(stale); }));
    EXPECT_TRUE(fs::exists(h.fileFor(h.server.url("/fresh.png"), "png")));
}

}  // namespace
}  // namespace plovtern
