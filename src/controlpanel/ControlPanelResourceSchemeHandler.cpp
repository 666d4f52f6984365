/*
 * Translates between files below one root and the web URLs they are served under, and answers web
 * view requests with file contents. A request's URL is decoded, split and checked, joined to the
 * root and resolved, and only then is the file opened and read. The root and its prefix are set in
 * the constructor and only read afterwards. Containment is a plain string comparison, which works
 * because the root and each candidate file go through the same path resolution.
 */
#include "controlpanel/ControlPanelResourceSchemeHandler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <vector>

#include "platform/PercentEncoding.hpp"

namespace plovtern {

namespace {

// Absolute, without "." or ".." segments, symbolic links of the existing part resolved.
std::filesystem::path resolved(const std::filesystem::path& path) {
    // Neither step throws: when one fails, the result is the best form reached so far. Dot
    // segments are removed textually before links are resolved, so a/link/../b becomes a/b
    // wherever the link points.
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    absolute = absolute.lexically_normal();
    auto canonical = std::filesystem::weakly_canonical(absolute, error);
    return error ? absolute : canonical;
}

// The size test keeps the file system root intact: "/srv/ui//" becomes "/srv/ui", but "/" stays
// "/".
std::string withoutTrailingSlashes(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

WebViewError fileDoesNotExist() {
    return WebViewError{std::string(ControlPanelResourceSchemeHandler::errorDomain),
                        ControlPanelResourceSchemeHandler::fileDoesNotExistErrorCode,
                        "The requested file does not exist."};
}

// The whole regular file, the last component not followed when it is a symbolic link (the path is resolved
// already, so a link there now appeared after the check).
std::optional<std::vector<std::uint8_t>> readRegularFile(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the type check
    // below then turns the pipe away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> bytes;
    struct stat info {};
    // The type is asked of the open descriptor, not of the path, so it belongs to the very file
    // that is read even if the path is replaced meanwhile.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        std::vector<std::uint8_t> data;
        // The size is only a reservation. The loop reads until end of file, so a file that grew or
        // shrank since is still read to its actual end.
        data.reserve(static_cast<std::size_t>(info.st_size));
        std::uint8_t buffer[64 * 1024];
        for (;;) {
            const auto count = ::read(fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) {
                // The result stays none, so a partly read file is never returned. An empty file,
                // by contrast, gives a present but empty vector.
                data.clear();
                break;
            }
            if (count == 0) {
                bytes = std::move(data);
                break;
            }
            data.insert(data.end(), buffer, buffer + count);
        }
    }
    ::close(fd);
    return bytes;
}

}  // namespace

ControlPanelResourceSchemeHandler::ControlPanelResourceSchemeHandler(const std::filesystem::path& root)
    : root_(withoutTrailingSlashes(resolved(root).string())) {
    rootPathPrefix_ = root_.string();
    // The closing slash makes the prefix match whole directory names: with root /srv/ui, the file
    // /srv/ui-old/a.js does not start with "/srv/ui/". A root of "/" already ends in one and gets
    // no second.
    if (rootPathPrefix_.empty() || rootPathPrefix_.back() != '/') rootPathPrefix_.push_back('/');
}

std::optional<std::string> ControlPanelResourceSchemeHandler::relativePath(const std::filesystem::path& file) const {
    const auto path = resolved(file).string();
    if (!path.starts_with(rootPathPrefix_)) return std::nullopt;
    auto relative = path.substr(rootPathPrefix_.size());
    // Reached with an empty rest when the root is "/" and the file is that same directory; any
    // other root already fails the prefix test, as it lacks the closing slash.
    if (relative.empty()) return std::nullopt;
    return relative;
}

std::optional<std::string> ControlPanelResourceSchemeHandler::webURL(const std::filesystem::path& file) const {
    const auto relative = relativePath(file);
    if (!relative) return std::nullopt;
    return std::string(scheme) + "://" + std::string(host) + "/" + percentEncode(*relative, urlPathAllowedPunctuation);
}

std::optional<std::string> ControlPanelResourceSchemeHandler::webURLForFileURL(std::string_view fileURL) const {
    const auto path = filePathOfFileURL(fileURL);
    if (!path) return std::nullopt;
    return webURL(*path);
}

std::optional<std::filesystem::path> ControlPanelResourceSchemeHandler::fileURL(std::string_view webURL) const {
    const auto colon = webURL.find(':');
    // Scheme and host are compared exactly, upper and lower case being different. The host is the
    // whole authority, so "app:80" is refused too.
    if (colon == std::string_view::npos || webURL.substr(0, colon) != scheme) return std::nullopt;
    auto rest = webURL.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    const auto authorityEnd = rest.find_first_of("/?#");
    if (rest.substr(0, authorityEnd) != host) return std::nullopt;
    if (authorityEnd == std::string_view::npos || rest[authorityEnd] != '/') return std::nullopt;
    auto encodedPath = rest.substr(authorityEnd);
    // Query and fragment are cut off before decoding, so an escaped %3F or %23 stays part of the
    // file name.
    if (const auto end = encodedPath.find_first_of("?#"); end != std::string_view::npos) {
        encodedPath = encodedPath.substr(0, end);
    }
    // Dot segments are judged after decoding, so escaped dots and slashes are caught as well.
    const auto path = percentDecodedURLText(encodedPath);
    // A zero byte would end the path early once it is handed to the system as a C string, so
    // another file than the one checked could be opened.
    if (!path || path->find('\0') != std::string::npos) return std::nullopt;

    std::vector<std::string_view> components;
    std::string_view remaining = *path;
    while (!remaining.empty()) {
        const auto slash = remaining.find('/');
        const auto component = remaining.substr(0, slash);
        // Empty components are dropped: "/a//b/" gives a and b, and "/" gives none and is refused
        // below.
        if (!component.empty()) components.push_back(component);
        if (slash == std::string_view::npos) break;
        remaining.remove_prefix(slash + 1);
    }
    if (components.empty()) return std::nullopt;
    if (std::ranges::any_of(components, [](std::string_view c) { return c == "." || c == ".."; })) {
        return std::nullopt;
    }
    auto file = root_;
    // The split came after decoding, so no component holds a slash. Each append therefore extends
    // the path and cannot replace the root with an absolute path.
    for (const auto component : components) file /= std::string(component);
    auto result = resolved(file);
    // A symbolic link inside the root that points outside it is not followed.
    if (!result.string().starts_with(rootPathPrefix_)) return std::nullopt;
    return result;
}

std::string ControlPanelResourceSchemeHandler::contentType(const std::filesystem::path& file) {
    static const std::map<std::string, std::string> types = {
        {"html", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"webp", "image/webp"},
        {"gif", "image/gif"},
        {"ico", "image/vnd.microsoft.icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"txt", "text/plain"},
        {"wasm", "application/wasm"},
    };
    auto extension = file.extension().string();
    // Covers a name without an extension and one that ends in a bare dot, whose extension is just
    // ".".
    if (extension.size() < 2) return std::string(fallbackContentType);
    extension.erase(0, 1);
    // Folds ASCII letters only, independent of the locale, to match the lower-case keys: "PNG"
    // finds "png".
    std::ranges::transform(extension, extension.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const auto found = types.find(extension);
    return found == types.end() ? std::string(fallbackContentType) : found->second;
}

void ControlPanelResourceSchemeHandler::handleRequest(const std::shared_ptr<WebURLSchemeTask>& task) const {
    if (!task) return;
    const auto file = fileURL(task->url());
    if (!file) {
        task->fail(fileDoesNotExist());
        return;
    }
    auto bytes = readRegularFile(*file);
    if (!bytes) {
        task->fail(fileDoesNotExist());
        return;
    }
    // No "Access-Control-Allow-Origin": the page is same-origin with its own files, and nothing else should
    // read them.
    std::map<std::string, std::string> headers{
        {"Cache-Control", "no-cache"},
        {"Content-Length", std::to_string(bytes->size())},
        {"Content-Type", contentType(*file)},
    };
    // The bytes are moved only here, after Content-Length was taken from them, so the length
    // matches the body even if the file changes on disk.
    task->respond(200, std::move(headers), std::move(*bytes));
}

std::shared_ptr<ControlPanelResourceSchemeHandler> ControlPanelResourceSchemeHandler::install(
    const ControlPanelSource& source, WebView& webView) {
    if (!source.readAccessURL) return nullptr;
    auto handler = std::make_shared<ControlPanelResourceSchemeHandler>(*source.readAccessURL);
    // A page outside its own read-access directory could not be served under the scheme, so this
    // is settled before anything is registered.
    if (!handler->webURLForFileURL(source.url)) return nullptr;
    // The callback shares ownership of the handler, which therefore lives as long as the
    // registered callback, even if the caller drops the returned pointer.
    webView.registerURLSchemeHandler(
        std::string(scheme), [handler](std::shared_ptr<WebURLSchemeTask> task) { handler->handleRequest(task); });
    return handler;
}

}  // namespace plovtern
