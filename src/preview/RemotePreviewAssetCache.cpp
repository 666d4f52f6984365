/*
 * Keeps remote preview images as local files and hands out registered URLs for them. The entry
 * point localURL answers from disk or claims the canonical URL and schedules a download, which
 * waits for a permit, streams into a temporary file, checks the first bytes and renames it into
 * place. A finished download registers the file and schedules a cleanup that removes the least
 * recently used files above the size limit. Claims, touch times and the cleanup flags are shared
 * under mutex_. The order at the end matters: file in place, then registration, then permit, and
 * the claim last.
 */
#include "preview/RemotePreviewAssetCache.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <exception>
#include <fstream>
#include <limits>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/Crypto.hpp"
#include "platform/SHA256.hpp"
#include "platform/Text.hpp"
#include "platform/async/Spawn.hpp"
#include "policy/DownloadAddress.hpp"

namespace plovtern {

namespace fs = std::filesystem;

// Runs the callback at once on the calling thread when a permit is free, otherwise later on the
// thread of some release. Each admitted callback has to lead to one release.
void RemotePreviewDownloadLimiter::acquire(std::function<void()> admitted) {
    {
        std::lock_guard lock(mutex_);
        if (availablePermits_ < 1) {
            waiters_.push_back(std::move(admitted));
            return;
        }
        --availablePermits_;
    }
    // Called after the lock is gone, so the callback may use the limiter itself without a
    // deadlock.
    admitted();
}

// With someone waiting, the permit passes straight to the oldest waiter and the count stays as it
// is. Raising it first would let a newcomer overtake the queue.
void RemotePreviewDownloadLimiter::release() {
    std::function<void()> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            ++availablePermits_;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next();
}

namespace {

// Query items that only sign a URL: one image arrives under many values of them.
bool isIgnoredQueryName(std::string_view name) {
    static const std::set<std::string, std::less<>> ignored{
        "auth_key",      "expires",        "signature",           "x-oss-credential",        "x-oss-date",
        "x-oss-expires", "x-oss-security-token", "x-oss-signature", "x-oss-signature-version", "x-oss-signedheaders",
    };
    // Lower-cased before the lookup, so X-Amz-Date and Expires are recognised in whatever case the
    // server writes them.
    const std::string lower = lowercased(name);
    return ignored.contains(lower) || lower.starts_with("x-amz-");
}

// The pieces of an absolute URL, split without resolving anything.
struct URLParts {
    // Kept in the case it was written in; compare it only after lower-casing.
    std::string scheme;
    std::string authority;  // host with port (and user info, when given)
    // Empty or beginning with a slash, and never percent-decoded.
    std::string path;
    // None without a question mark, empty when nothing follows it.
    std::optional<std::string> query;

    std::string host() const {
        std::string_view rest = authority;
        if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
        if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
        return std::string(rest.substr(0, rest.find(':')));
    }

    // The last path segment's extension, lower-cased; empty when there is none.
    std::string pathExtension() const {
        // Only the last segment counts, so /v1.2/pic has no extension while /a/pic.PNG gives png.
        // A leading dot as in .png and a trailing one as in pic. give none either.
        std::string_view name = path;
        name = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
        const auto dot = name.rfind('.');
        if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
        return lowercased(name.substr(dot + 1));
    }
};

std::optional<URLParts> splitURL(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    URLParts parts;
    parts.scheme = std::string(text.substr(0, colon));
    // Reading the first character is allowed because a colon at position 0 was refused above.
    const bool schemeValid = std::isalpha(static_cast<unsigned char>(parts.scheme[0])) &&
                             std::all_of(parts.scheme.begin(), parts.scheme.end(), [](char c) {
                                 return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                                        c == '.';
                             });
    if (!schemeValid) return std::nullopt;
    std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    // The fragment goes first, so it reaches neither the path nor the query, and two URLs that
    // differ only there count as one image.
    rest = rest.substr(0, rest.find('#'));
    for (char c : rest) {
        // Unencoded spaces and controls make no URL.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    }
    const auto authorityEnd = rest.find_first_of("/?");
    parts.authority = std::string(rest.substr(0, authorityEnd));
    if (parts.authority.empty()) return std::nullopt;
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    const auto question = rest.find('?');
    parts.path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos) parts.query = std::string(rest.substr(question + 1));
    return parts;
}

// The cached file's extension: "jpeg" is stored as "jpg"; an extension outside the image set becomes "webp".
std::string cacheExtension(const std::string& urlExtension) {
    if (urlExtension == "jpeg" || urlExtension == "jpg") return "jpg";
    if (urlExtension == "png" || urlExtension == "webp") return urlExtension;
    return "webp";
}

std::optional<std::int64_t> fileSize(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error) return std::nullopt;
    // Clamped, since a larger value would not fit the signed result.
    return size > static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(size);
}

// The suffix is added after the full name, which keeps the temporary file in the same folder. The
// final rename therefore stays on one file system, and the cleanup can tell the file by its
// extension.
fs::path temporaryFile(const fs::path& file) {
    fs::path temporary = file;
    temporary += std::string(".") + RemotePreviewAssetCache::temporaryExtension;
    return temporary;
}

HTTPTransportError badServerResponse(const std::string& why) {
    return HTTPTransportError(HTTPTransportError::badServerResponse, why);
}

// The platform's "cannot decode content data" code.
constexpr int cannotDecodeContentData = -1016;

}  // namespace

// The later members read configuration_, not the parameter, which has been moved from by then. The
// utility executor is dereferenced here and so must not be null.
RemotePreviewAssetCache::RemotePreviewAssetCache(Configuration configuration)
    : configuration_(std::move(configuration)),
      rootDirectory_(configuration_.localPetCacheRoot / directoryName),
      maintenanceQueue_(*configuration_.utilityExecutor) {}

// Objects have to be owned by a shared_ptr, because scheduling relies on weak_from_this.
std::shared_ptr<RemotePreviewAssetCache> RemotePreviewAssetCache::make(Configuration configuration) {
    return std::shared_ptr<RemotePreviewAssetCache>(new RemotePreviewAssetCache(std::move(configuration)));
}

std::optional<std::string> RemotePreviewAssetCache::canonicalURLString(std::string_view url) {
    auto parts = splitURL(url);
    if (!parts) return std::nullopt;

    std::string canonical = parts->scheme + "://" + parts->authority + parts->path;
    if (!parts->query) return canonical;

    struct Item {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Item> kept;
    std::string_view query = *parts->query;
    // Runs at least once, so an empty query yields one item with an empty name, and the result
    // keeps its bare question mark.
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const auto equals = piece.find('=');
        Item item{std::string(piece.substr(0, equals)), std::nullopt};
        // The value stays none for "a" and becomes empty for "a=", so each is written back the way
        // it came.
        if (equals != std::string_view::npos) item.value = std::string(piece.substr(equals + 1));
        if (!isIgnoredQueryName(item.name)) kept.push_back(std::move(item));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    // Sorting makes the order of the items irrelevant. Repeated names are ordered by value, and
    // the stable sort leaves "a" and "a=" in their given order, since they compare as equal.
    std::stable_sort(kept.begin(), kept.end(), [](const Item& a, const Item& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.value.value_or("") < b.value.value_or("");
    });
    // A URL whose items were all signing ones loses the question mark too and so shares its key
    // with the unsigned URL.
    if (kept.empty()) return canonical;

    canonical += '?';
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) canonical += '&';
        canonical += kept[i].name;
        if (kept[i].value) canonical += "=" + *kept[i].value;
    }
    return canonical;
}

// The digest gives a name of fixed length made of hex digits after the prefix, so no character of
// the URL ends up in the file path.
std::string RemotePreviewAssetCache::token(std::string_view canonicalURL) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(canonicalURL.data());
    return tokenPrefix + lowercaseHex(sha256(std::span<const std::uint8_t>(bytes, canonicalURL.size())));
}

std::optional<std::string> RemotePreviewAssetCache::sniffedImageMimeType(std::string_view bytes) {
    if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
    if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
    // Bytes 4 to 7 hold the RIFF length and are skipped. This is the check that needs 12 bytes;
    // the others can match on fewer.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
    return std::nullopt;
}

// Plain http passes only when the configuration allows it and the host is a loopback one. The
// extension must be one of four, so a GIF gets in only under another image's extension and is then
// recognised by its bytes.
bool RemotePreviewAssetCache::isCacheableRemoteImage(std::string_view url) const {
    const auto parts = splitURL(url);
    if (!parts) return false;
    const std::string scheme = lowercased(parts->scheme);
    const bool allowedScheme =
        scheme == "https" || (scheme == "http" && configuration_.allowsLoopbackHTTP && isLoopbackHost(parts->host()));
    if (!allowedScheme) return false;
    const std::string extension = parts->pathExtension();
    return extension == "webp" || extension == "png" || extension == "jpg" || extension == "jpeg";
}

// Returns an address only when the file is on disk already. None covers both an image that is not
// cacheable and one whose download is pending, so the caller simply asks again later.
std::optional<std::string> RemotePreviewAssetCache::localURL(const std::string& imageURL,
                                                             const std::shared_ptr<LocalPreviewRegistry>& registry) {
    if (!registry || !isCacheableRemoteImage(imageURL)) return std::nullopt;
    const auto canonical = canonicalURLString(imageURL);
    if (!canonical) return std::nullopt;
    const std::string fileToken = token(*canonical);
    // The split cannot fail here, because isCacheableRemoteImage has already split the same
    // string. The extension comes from the URL, which makes the file name known before anything is
    // fetched.
    const fs::path file = rootDirectory_ / (fileToken + "." + cacheExtension(splitURL(imageURL)->pathExtension()));

    // The file once it is there, registered for the page.
    const auto cached = [&]() -> std::optional<std::string> {
        std::error_code error;
        const bool isFile = fs::is_regular_file(file, error);
        const auto size = isFile ? fileSize(file) : std::nullopt;
        // An empty file counts as absent, so it is fetched again.
        if (!size || *size == 0) return std::nullopt;
        touchIfNeeded(file);
        // The type was checked against the bytes when the file was written.
        std::string mimeType = configuration_.policyProvider.previewMimeType(file.string());
        // The policy's type by file name is the fallback; it stays when the file cannot be opened
        // or its first bytes match no known image. gcount limits the check to what was read from a
        // short file.
        if (std::ifstream in{file, std::ios::binary}) {
            std::array<char, 12> head{};
            in.read(head.data(), head.size());
            if (auto sniffed = sniffedImageMimeType(std::string_view(head.data(), static_cast<std::size_t>(in.gcount()))))
                mimeType = *sniffed;
        }
        return registry->registerRemotePreviewAsset(RemotePreviewAssetRecord{fileToken, file, mimeType, *size});
    };
    if (auto answer = cached()) return answer;

    {
        std::lock_guard lock(mutex_);
        // Only the caller that inserts the key goes on. Others asking for the same image meanwhile
        // get none and start no second download.
        if (!inFlightCanonicalURLs_.insert(*canonical).second) return std::nullopt;
    }
    // A download that finished between the look above and this claim has left its file (it lets the claim go
    // only after the file is in place): the image is answered, not fetched a second time.
    if (auto answer = cached()) {
        std::lock_guard lock(mutex_);
        // No download follows on this path, so the claim has to be returned here; left in the set,
        // it would block later downloads of this image.
        inFlightCanonicalURLs_.erase(*canonical);
        return answer;
    }
    // From here the claim belongs to the download, and runDownload gives it back whether it
    // succeeds or fails.
    scheduleDownload(imageURL, *canonical, file, fileToken, registry);
    return std::nullopt;
}

// Marks a file as recently used by setting its write time, the date enforceLRULimit sorts by. The
// times kept per path limit this to one write per touchIntervalSeconds, so frequent hits do not
// each cost a disk write.
void RemotePreviewAssetCache::touchIfNeeded(const fs::path& file) {
    const double uptime = configuration_.utilityExecutor->now();
    {
        std::lock_guard lock(mutex_);
        // The first use of a path inserts the current time and goes on to touch the file; later
        // uses compare with the stored time.
        auto [entry, inserted] = lastTouchUptimeByPath_.try_emplace(file.string(), uptime);
        if (!inserted) {
            if (uptime - entry->second < touchIntervalSeconds) return;
            entry->second = uptime;
        }
    }
    // A failed touch is ignored: it only makes the file look older to the cleanup.
    std::error_code ignored;
    fs::last_write_time(file, fs::file_time_type::clock::now(), ignored);
}

// The callback may wait long in the limiter's queue, so it holds the cache weakly and does nothing
// once the cache is gone. With a permit it starts the download on the utility executor.
void RemotePreviewAssetCache::scheduleDownload(std::string remoteURL, std::string canonicalURL, fs::path file,
                                               std::string fileToken, std::shared_ptr<LocalPreviewRegistry> registry) {
    std::weak_ptr<RemotePreviewAssetCache> weak = weak_from_this();
    downloadLimiter_.acquire([weak, remoteURL = std::move(remoteURL), canonicalURL = std::move(canonicalURL),
                              file = std::move(file), fileToken = std::move(fileToken),
                              registry = std::move(registry)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        auto task = runDownload(self, std::move(remoteURL), std::move(canonicalURL), std::move(file),
                                      std::move(fileToken), std::move(registry));
        async::spawn(*self->configuration_.utilityExecutor, std::move(task));
    });
}

// `self` keeps the cache alive while the permit is out.
async::Task<void> RemotePreviewAssetCache::runDownload(std::shared_ptr<RemotePreviewAssetCache> self,
                                                       std::string remoteURL, std::string canonicalURL, fs::path file,
                                                       std::string fileToken,
                                                       std::shared_ptr<LocalPreviewRegistry> registry) {
    std::optional<RemotePreviewAssetRecord> record;
    // Each exception of the download becomes a missing record, so the cleanup, the release and the
    // return of the claim below are reached after a failure too.
    try {
        auto downloading = self->download(remoteURL, file, fileToken);
        record = co_await std::move(downloading);
    } catch (...) {
        // Silent by design: the next reply naming the image tries again.
        record.reset();
    }
    if (record) {
        registry->registerRemotePreviewAsset(*record);
        self->scheduleLRUMaintenance();
    } else {
        std::error_code ignored;
        // Removes what a broken download has written. Nothing may be there yet, and that is no
        // error.
        fs::remove(temporaryFile(file), ignored);
    }
    // May run the next waiter's callback within this call, so it comes before mutex_ is taken.
    self->downloadLimiter_.release();
    std::lock_guard lock(self->mutex_);
    // Given back last, once the file is in place. The second look in localURL depends on this:
    // whoever gets the claim afterwards finds the finished file.
    self->inFlightCanonicalURLs_.erase(canonicalURL);
}

// Streams the body to disk chunk by chunk and reports each failure by throwing; runDownload
// removes the remains. The claim held by the caller keeps two downloads from writing the same
// temporary file.
async::Task<RemotePreviewAssetRecord> RemotePreviewAssetCache::download(std::string remoteURL, fs::path file,
                                                                        std::string fileToken) {
    HTTPRequest request;
    request.url = std::move(remoteURL);
    request.timeoutInterval = downloadTimeoutSeconds;
    HTTPDownloadStream stream = co_await configuration_.session->downloadStream(std::move(request));
    if (!stream.response.isHTTP) throw badServerResponse("the reply is not HTTP");
    if (stream.response.statusCode < 200 || stream.response.statusCode > 299)
        throw badServerResponse("HTTP " + std::to_string(stream.response.statusCode));
    const std::int64_t limit = configuration_.maximumBodyBytes;
    // Refuses early on the announced length. The running total below still bounds what really
    // arrives.
    if (stream.response.expectedContentLength > limit) throw badServerResponse("the image is too large");

    fs::create_directories(rootDirectory_);
    const fs::path temporary = temporaryFile(file);
    // Clears what an interrupted earlier run may have left; a missing file is no error.
    fs::remove(temporary);
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw fs::filesystem_error("cannot create", temporary, std::make_error_code(std::errc::io_error));

    // The server's Content-Type is not trusted: the first bytes decide.
    std::string head;
    std::optional<std::string> mimeType;
    std::int64_t total = 0;
    for (;;) {
        std::optional<std::string> chunk = co_await stream.chunks->next();
        if (!chunk) break;
        total += static_cast<std::int64_t>(chunk->size());
        // Checked before the write, so the file never grows past the limit; a body of exactly the
        // limit is accepted.
        if (total > limit) throw badServerResponse("the image is too large");
        // Chunks can be of any size, so the first 12 bytes are gathered across them: with chunks
        // of 5 and 20 bytes, head takes 5 and then 7. A wrong type ends the download there,
        // without reading the rest.
        if (!mimeType && head.size() < 12) {
            head += chunk->substr(0, 12 - head.size());
            if (head.size() >= 12) {
                mimeType = sniffedImageMimeType(head);
                if (!mimeType) throw HTTPTransportError(cannotDecodeContentData, "the body is not an image");
            }
        }
        out.write(chunk->data(), static_cast<std::streamsize>(chunk->size()));
        if (!out) throw fs::filesystem_error("cannot write", temporary, std::make_error_code(std::errc::io_error));
    }
    stream.chunks.reset();
    if (total == 0) throw badServerResponse("the body is empty");
    // A body shorter than 12 bytes was never judged in the loop, so it is judged here by what
    // there is.
    if (!mimeType) mimeType = sniffedImageMimeType(head);
    if (!mimeType) throw HTTPTransportError(cannotDecodeContentData, "the body is not an image");
    out.flush();
    out.close();
    // Closing writes the last buffered bytes and can fail, on a full disk for example. Tested
    // before the rename, so that an incomplete file does not get the final name.
    if (!out) throw fs::filesystem_error("cannot write", temporary, std::make_error_code(std::errc::io_error));

    // A rename replaces an earlier file in one step, so a reader never meets half an image.
    fs::rename(temporary, file);
    co_return RemotePreviewAssetRecord{std::move(fileToken), std::move(file), std::move(*mimeType), total};
}

// The dirty flag says a file has arrived since the last scan began; the scheduled flag says a run
// is waiting or under way. Several downloads within the delay therefore share one run.
void RemotePreviewAssetCache::scheduleLRUMaintenance() {
    {
        std::lock_guard lock(mutex_);
        isLRUMaintenanceDirty_ = true;
        if (isLRUMaintenanceScheduled_) return;
        isLRUMaintenanceScheduled_ = true;
    }
    std::weak_ptr<RemotePreviewAssetCache> weak = weak_from_this();
    maintenanceQueue_.postAfter(configuration_.maintenanceDelaySeconds, [weak] {
        if (auto self = weak.lock()) self->runLRUMaintenance();
    });
}

void RemotePreviewAssetCache::runLRUMaintenance() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Cleared before the scan, so a file that arrives during it sets the flag again and
            // causes another round.
            isLRUMaintenanceDirty_ = false;
        }
        enforceLRULimit();
        // The last test and the clearing of the scheduled flag share one lock hold. With a gap
        // between them, a new request could still see a run scheduled and leave, and its file
        // would wait for some later download.
        std::lock_guard lock(mutex_);
        if (!isLRUMaintenanceDirty_) {
            isLRUMaintenanceScheduled_ = false;
            return;
        }
    }
}

// Lists the files with size and date, and removes the oldest until the total fits the limit. A
// total exactly at the limit removes nothing.
void RemotePreviewAssetCache::enforceLRULimit() {
    struct Entry {
        fs::path file;
        std::int64_t sizeBytes = 0;
        fs::file_time_type date;
    };
    std::vector<Entry> entries;
    std::int64_t total = 0;
    std::error_code error;
    // The error_code form makes a folder that does not exist yet a quiet end, not an exception.
    fs::recursive_directory_iterator it(rootDirectory_, fs::directory_options::none, error);
    if (error) return;
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) return;
        const fs::path& path = it->path();
        if (path.filename().string().starts_with('.')) {
            // Hidden entries, and everything below a hidden folder, are not the cache's.
            if (it->is_directory(error)) it.disable_recursion_pending();
            continue;
        }
        if (path.extension() == std::string(".") + temporaryExtension) continue;  // a download in progress
        // A separate error per entry, so a file that vanishes during the scan is passed over
        // without ending it.
        std::error_code itemError;
        if (!it->is_regular_file(itemError) || itemError) continue;
        const auto size = it->file_size(itemError);
        if (itemError) continue;
        const auto date = it->last_write_time(itemError);
        const std::int64_t sizeBytes = static_cast<std::int64_t>(
            std::min<std::uintmax_t>(size, static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max())));
        // A file whose date cannot be read counts as the oldest and is removed first.
        entries.push_back(Entry{path, sizeBytes, itemError ? fs::file_time_type::min() : date});
        // The sum stops at the largest value, as an overflow would turn it negative and make a
        // full folder look empty.
        total = sizeBytes > std::numeric_limits<std::int64_t>::max() - total ? std::numeric_limits<std::int64_t>::max()
                                                                             : total + sizeBytes;
    }
    const std::int64_t limit = configuration_.directorySizeLimitBytes;
    if (total <= limit) return;

    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.date < b.date; });
    for (const Entry& entry : entries) {
        std::error_code removeError;
        // A file that cannot be removed keeps its share of the total, and the next oldest is
        // tried.
        if (!fs::remove(entry.file, removeError) || removeError) continue;
        // With a limit of 100 and files of 50, 40 and 30, oldest first, the total is 120; removing
        // the first leaves 70, and the other two stay.
        total = std::max<std::int64_t>(0, total - entry.sizeBytes);
        if (total <= limit) return;
    }
}

}  // namespace plovtern
