/*
 * Chooses the page the control panel opens and converts between file paths and file URLs. Each
 * candidate (explicit address, built directory, resource copy) is turned into a source by its own
 * helper, which gives none when the candidate is unusable, so the resolver simply moves on to the
 * next. Sources for pages on disk carry the directory of the page as well. Checking a URL's
 * characters and decoding its escapes are separate steps, and decoding happens after the URL has
 * been taken apart.
 */
#include "controlpanel/ControlPanelSource.hpp"

#include <system_error>

#include "platform/PercentEncoding.hpp"

namespace plovtern {

namespace {

constexpr std::string_view blanks = " \t\n\r\v\f";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Decodes in a single pass: "a%2Fb" becomes "a/b", but "%252F" becomes "%2F" and is not decoded
// again. A '+' stays a plus. "%00" yields a real zero byte, which callers that build paths have to
// refuse themselves.
std::optional<std::string> percentDecodedURLText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must exist: in "%4" the index i + 2 equals the size, so the escape is cut
        // short and the whole text is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "%2F" the digits are 2 and 15, giving 2 * 16 + 15 = 47, the slash.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

namespace {

// Characters a URL may hold as they stand (RFC 3986 unreserved and reserved), '%' only as an escape.
bool isWellFormedURLText(std::string_view text) {
    constexpr std::string_view punctuation = "-._~:/?#[]@!$&'()*+,;=";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // '%' is missing from the punctuation on purpose, so it falls through to the escape test.
        // Spaces, control characters and non-ASCII bytes match neither and refuse the text.
        if (isAlpha(c) || isDigit(c) || punctuation.find(c) != std::string_view::npos) continue;
        if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// The URL's scheme, lower-cased; none when the text does not start with one.
std::optional<std::string> schemeOf(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
    std::string scheme;
    for (const char c : url.substr(0, colon)) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    return scheme;
}

// The directory that holds the file, as a file URL's last component removed.
std::filesystem::path directoryOf(const std::filesystem::path& file) {
    // Without the stripping, parent_path of "/a/b/" would be "/a/b"; with it the result is "/a".
    auto text = file.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return std::filesystem::path(text).parent_path();
}

std::filesystem::path absolutePath(const std::filesystem::path& path) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute;
}

std::optional<ControlPanelSource> sourceFromExplicitURL(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const auto text = trimmed(*value);
    if (text.empty()) return std::nullopt;
    // A leading slash means a plain path, which needs no escaping. Its existence is not checked,
    // unlike the directory and resource candidates, so a missing file here still wins over them.
    if (text.front() == '/') return ControlPanelSource::file(std::filesystem::path(std::string(text)));
    if (!isWellFormedURLText(text)) return std::nullopt;
    const auto scheme = schemeOf(text);
    if (!scheme) return std::nullopt;
    ControlPanelSource source{std::string(text), std::nullopt};
    if (*scheme == "file") {
        const auto path = filePathOfFileURL(text);
        // A file on another host is nothing this process can read.
        if (!path) return std::nullopt;
        source.readAccessURL = directoryOf(*path);
    }
    return source;
}

bool isFile(const std::filesystem::path& path) {
    std::error_code error;
    // An error, such as a directory that may not be searched, counts as no file and does not
    // throw.
    return std::filesystem::is_regular_file(path, error);
}

std::optional<ControlPanelSource> sourceFromDirectoryPath(const std::string& value) {
    const auto text = trimmed(value);
    if (text.empty()) return std::nullopt;
    // A relative directory is taken from the current directory. One without the entry page counts
    // as no candidate at all.
    const auto page =
        absolutePath(std::filesystem::path(std::string(text))) / std::string(ControlPanelSourceResolver::entryPageName);
    if (!isFile(page)) return std::nullopt;
    return ControlPanelSource::file(page);
}

std::optional<ControlPanelSource> bundledSource(const std::optional<std::filesystem::path>& resourceRoot) {
    if (!resourceRoot) return std::nullopt;
    const auto page = absolutePath(*resourceRoot) / std::string(ControlPanelSourceResolver::bundledDirectoryName) /
                      std::string(ControlPanelSourceResolver::entryPageName);
    if (!isFile(page)) return std::nullopt;
    return ControlPanelSource::file(page);
}

}  // namespace

std::string fileURLOf(const std::filesystem::path& absolutePath) {
    return "file://" + percentEncode(absolutePath.string(), urlPathAllowedPunctuation);
}

std::optional<std::filesystem::path> filePathOfFileURL(std::string_view url) {
    const auto scheme = schemeOf(url);
    if (!scheme || *scheme != "file") return std::nullopt;
    // Lower-casing kept the scheme's length, so its size also fits the original text; the extra
    // one skips the colon.
    auto rest = url.substr(scheme->size() + 1);
    if (const auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        const auto host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost") return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    // Refuses a relative form such as "file:a.html", which names no definite place.
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    auto decoded = percentDecodedURLText(rest);
    if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(std::move(*decoded));
}

std::optional<std::filesystem::path> ControlPanelSource::filePath() const {
    if (!readAccessURL) return std::nullopt;
    return filePathOfFileURL(url);
}

ControlPanelSource ControlPanelSource::file(const std::filesystem::path& page) {
    // Made absolute once, so that the URL and the directory are derived from the same path.
    const auto absolute = absolutePath(page);
    return ControlPanelSource{fileURLOf(absolute), directoryOf(absolute)};
}

namespace ControlPanelSourceResolver {

std::optional<ControlPanelSource> resolve(const Environment& environment,
                                          const std::optional<std::filesystem::path>& resourceRoot,
                                          DesktopPersistenceScope scope) {
    if (scope != DesktopPersistenceScope::development) return bundledSource(resourceRoot);
    // A blank or malformed value gives none here and is passed over silently, so a bad variable
    // does not stop the search.
    if (auto source = sourceFromExplicitURL(environment.value(explicitURLVariable))) return source;
    if (const auto directory = environment.value(distDirectoryVariable)) {
        if (auto source = sourceFromDirectoryPath(*directory)) return source;
    }
    if (auto source = bundledSource(resourceRoot)) return source;
    // Nothing is checked at this address, so the development scope ends with a source in every
    // case.
    return ControlPanelSource{std::string(defaultDevelopmentURL), std::nullopt};
}

}  // namespace ControlPanelSourceResolver

}  // namespace plovtern
