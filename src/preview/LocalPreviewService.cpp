/*
 * Answers web view requests for preview URLs out of local files. The handler that install
 * registers leads to start, which turns the URL into a token, looks the token up as a frame and
 * then as a remote asset, and passes the file to serveFile. The read runs on one executor and the
 * answer on another, each step holding the service only weakly. The shared state is activeIds_,
 * guarded by lock_: an id goes in before the read is posted, and whichever of stop and the answer
 * takes it out first decides whether the task is called at all.
 */
#include "preview/LocalPreviewService.hpp"

#include "preview/LocalPreviewRegistry.hpp"
#include "preview/PreviewPercentDecoding.hpp"
#include "platform/FileSystem.hpp"
#include "platform/async/ThreadPool.hpp"

namespace plovtern {

// Complete only here, so other code cannot build the first constructor argument and has to go
// through make. That keeps each service owned by a shared_ptr, which weak_from_this depends on.
struct LocalPreviewService::Private {};

namespace {

// Compared with a host that is already lower-cased, so it must stay lower-case itself.
constexpr const char* defaultPreviewHost = "frame";

// The pool is created at the first call and then shared by the services that were given no read
// executor of their own.
std::shared_ptr<async::Executor> sharedFileReadExecutor() {
    static const auto pool = std::make_shared<async::ThreadPool>("Plovtern.LocalPreviewService.fileRead", 2);
    return pool;
}

// Changes A to Z only and ignores the locale; other bytes, UTF-8 included, pass through as they
// are.
std::string asciiLowercased(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// canonical follows links, removes dot-dot parts and needs the path to exist. The error_code form
// turns a missing path into none where the other form would throw.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    return canonical;
}

// `inner` relative to `root` when it lies strictly below it (both resolved).
std::optional<std::filesystem::path> strictlyBelow(const std::filesystem::path& root,
                                                   const std::filesystem::path& inner) {
    // Compares whole path elements, not characters. With root /a/b, the file /a/b/c/d.png gives
    // c/d.png, while /a/bc/d.png is refused because bc differs from b, although the text begins
    // alike.
    auto r = root.begin();
    auto i = inner.begin();
    for (; r != root.end(); ++r, ++i) {
        if (r->empty()) continue;  // the trailing empty element of "dir/"
        if (i == inner.end() || *i != *r) return std::nullopt;
    }
    std::filesystem::path relative;
    for (; i != inner.end(); ++i) relative /= *i;
    // Nothing is left over when both paths are equal, and the root itself is not a file to serve.
    if (relative.empty()) return std::nullopt;
    return relative;
}

}  // namespace

std::shared_ptr<LocalPreviewService> LocalPreviewService::make(std::shared_ptr<LocalPreviewRegistry> registry,
                                                               DesktopPolicyProvider policyProvider,
                                                               std::shared_ptr<async::Executor> mainExecutor,
                                                               std::vector<std::filesystem::path> allowedRoots,
                                                               std::shared_ptr<async::Executor> fileReadExecutor) {
    return std::make_shared<LocalPreviewService>(Private{}, std::move(registry), std::move(policyProvider),
                                                 std::move(mainExecutor), std::move(allowedRoots),
                                                 std::move(fileReadExecutor));
}

// A null read executor is replaced by the shared pool. The registry and the main executor have no
// such fallback and are used without a null check, so both must be given.
LocalPreviewService::LocalPreviewService(Private, std::shared_ptr<LocalPreviewRegistry> registry,
                                         DesktopPolicyProvider policyProvider,
                                         std::shared_ptr<async::Executor> mainExecutor,
                                         std::vector<std::filesystem::path> allowedRoots,
                                         std::shared_ptr<async::Executor> fileReadExecutor)
    : registry_(std::move(registry)),
      policyProvider_(std::move(policyProvider)),
      mainExecutor_(std::move(mainExecutor)),
      fileReadExecutor_(fileReadExecutor ? std::move(fileReadExecutor) : sharedFileReadExecutor()) {
    // A root that does not exist yet is resolved when it is used; a root that never resolves serves nothing.
    allowedRoots_ = std::move(allowedRoots);
}

// The handler captures a weak pointer, so the web view does not prolong the service's life. A task
// that arrives after the service is gone is dropped without an answer.
void LocalPreviewService::install(WebView& webView) {
    std::weak_ptr<LocalPreviewService> weak = weak_from_this();
    webView.registerURLSchemeHandler(policyProvider_.policy.preview.scheme,
                                     [weak](std::shared_ptr<WebURLSchemeTask> task) {
                                         if (auto self = weak.lock()) self->start(std::move(task));
                                     });
}

std::optional<std::string> LocalPreviewService::previewToken(const std::string& url) {
    std::string_view rest = url;
    const auto schemeEnd = rest.find(':');
    if (schemeEnd == std::string_view::npos || url.empty()) return std::nullopt;
    rest.remove_prefix(schemeEnd + 1);
    // Cut before the path is looked at, so a slash inside a query or fragment is not taken for a
    // path separator.
    rest = rest.substr(0, rest.find_first_of("?#"));

    std::optional<std::string> host;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto authorityEnd = rest.find('/');
        std::string_view authority = rest.substr(0, authorityEnd);
        rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
        // User info ends at the last @ and the port starts at the first colon after it:
        // me@Frame:80 becomes Frame, then frame.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        authority = authority.substr(0, authority.find(':'));
        if (!authority.empty()) host = asciiLowercased(std::string(authority));
    }
    const std::string path(rest);

    if (host && *host == defaultPreviewHost) {
        const auto first = path.find_first_not_of('/');
        if (first == std::string::npos) return std::nullopt;
        const auto last = path.find_last_not_of('/');
        const auto trimmed = path.substr(first, last - first + 1);
        // Slashes are trimmed before decoding, so an encoded slash at either end stays part of the
        // token. Text with a malformed escape is used undecoded.
        return previewPercentDecoded(trimmed).value_or(trimmed);
    }
    // The last path component; trailing slashes do not count.
    const auto last = path.find_last_not_of('/');
    if (last == std::string::npos) return std::nullopt;
    // For /a/tok/ last is 5 and the slash before it is at 2, so the component starts at 3 and is 5
    // - 3 + 1 = 3 characters long: tok.
    const auto start = path.find_last_of('/', last);
    const auto component = path.substr(start == std::string::npos ? 0 : start + 1,
                                       last - (start == std::string::npos ? 0 : start + 1) + 1);
    return previewPercentDecoded(component).value_or(component);
}

void LocalPreviewService::start(std::shared_ptr<WebURLSchemeTask> task) {
    const auto token = previewToken(task->url());
    if (!token) {
        task->fail(WebViewError{urlErrorDomain, urlErrorFileDoesNotExist, {}});
        return;
    }
    // Frames are asked first, so a token known to both lookups is served as a frame.
    if (auto fileURL = registry_->frameURL(*token)) {
        // Worked out before the next call, which moves the path out of fileURL.
        auto mimeType = policyProvider_.previewMimeType("file://" + fileURL->string());
        serveFile(std::move(task), std::move(*fileURL), *token, std::move(mimeType));
        return;
    }
    if (auto record = registry_->remotePreviewAsset(*token)) {
        // The type stored with the record is used here, not one derived from the file name.
        serveFile(std::move(task), record->localURL, *token, record->mimeType);
        return;
    }
    task->fail(WebViewError{urlErrorDomain, urlErrorFileDoesNotExist, {}});
}

// Removing the id is all it takes: a read not yet begun is skipped, and an answer already queued
// finds no id and stays silent. An id that is already gone changes nothing.
void LocalPreviewService::stop(const WebURLSchemeTask& task) {
    const std::lock_guard guard(lock_);
    activeIds_.erase(&task);
}

// Looks without claiming the request, so a true result can be outdated at once; the answer has to
// go through deactivate.
bool LocalPreviewService::isActive(const void* id) const {
    const std::lock_guard guard(lock_);
    return activeIds_.contains(id);
}

// Tests and removes under one lock hold, so for an id in the set just one caller gets true, be it
// the answer or a competing stop.
bool LocalPreviewService::deactivate(const void* id) {
    const std::lock_guard guard(lock_);
    return activeIds_.erase(id) > 0;
}

// Does blocking file work, so serveFile calls it on the read executor. The first root that
// contains the file settles the result; a failed read there does not lead on to the next root.
LocalPreviewService::FileRead LocalPreviewService::readServableFile(const std::filesystem::path& fileURL) const {
    const auto file = resolved(fileURL);
    if (!file) return {std::nullopt, urlErrorCannotOpenFile};
    for (const auto& root : allowedRoots_) {
        const auto resolvedRoot = resolved(root);
        if (!resolvedRoot) continue;
        const auto relative = strictlyBelow(*resolvedRoot, *file);
        if (!relative) continue;
        try {
            // Opened one folder at a time without following links, so a link swapped in meanwhile fails.
            return {readFileBeneath(*resolvedRoot, *relative), 0};
        } catch (const std::exception&) {
            return {std::nullopt, urlErrorCannotOpenFile};
        }
    }
    // Outside every root: as if the token named nothing.
    return {std::nullopt, urlErrorFileDoesNotExist};
}

void LocalPreviewService::serveFile(std::shared_ptr<WebURLSchemeTask> task, std::filesystem::path fileURL,
                                    std::string token, std::string mimeType) {
    // The task object is retained until the answer, so its address identifies the request meanwhile.
    const void* id = task.get();
    {
        // Must come before the post: the read may start on another thread at once, and without its
        // id it would drop the request.
        const std::lock_guard guard(lock_);
        activeIds_.insert(id);
    }
    std::weak_ptr<LocalPreviewService> weak = weak_from_this();
    fileReadExecutor_->post([weak, task = std::move(task), id, fileURL = std::move(fileURL), token = std::move(token),
                             mimeType = std::move(mimeType)]() mutable {
        auto self = weak.lock();
        // Saves the disk read when the request was stopped while it waited in the queue.
        if (!self || !self->isActive(id)) return;
        auto body = self->readServableFile(fileURL);
        // Copied out first, because self may be the last owner, and its reset would then destroy
        // the service together with this member.
        auto mainExecutor = self->mainExecutor_;
        self.reset();
        mainExecutor->post([weak, task = std::move(task), id, body = std::move(body), token = std::move(token),
                            mimeType = std::move(mimeType)]() mutable {
            auto self = weak.lock();
            // The request may have been stopped during the read. Taking the id out here also keeps
            // it from lingering and matching a later task at the same address.
            if (!self || !self->deactivate(id)) return;
            // Only a missing body is a failure; an empty one is answered with status 200 and
            // length 0.
            if (!body.bytes) {
                task->fail(WebViewError{urlErrorDomain, body.errorCode, {}});
                return;
            }
            // The web view may reuse the answer for a year without asking again, so changed
            // content needs a new token to be seen.
            std::map<std::string, std::string> headers{
                {"Cache-Control", cacheControl},
                {"Content-Length", std::to_string(body.bytes->size())},
                {"Content-Type", mimeType},
                {"ETag", "\"" + token + "\""},
            };
            task->respond(200, std::move(headers), std::vector<std::uint8_t>(body.bytes->begin(), body.bytes->end()));
        });
    });
}

}  // namespace plovtern
