/*
 * Fetches remote content over HTTP in three ways: to a file with resume and retry, to a file in
 * one attempt up to a byte limit, and into memory. The three share one request builder that checks
 * the address, then open a stream and pull chunks until it ends. Transport and body errors are
 * parked in an exception_ptr and sorted once the stream is released: bridge failures and
 * cancellations pass unchanged, the rest become a DesktopBridgeFailure carrying the underlying
 * domain, code and message. The resumable download keeps its progress in the destination file
 * itself, whose size at the start of a pass decides where the next request begins.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "cloud/DesktopAPIClient.hpp"
#include "platform/async/Async.hpp"
#include "policy/DownloadAddress.hpp"

namespace plovtern {

namespace {

// The longest wait without data; bodies are large and links may be slow.
constexpr double downloadTimeoutInterval = 900;
// Retries after the first attempt; the retry count travels with the attempt.
constexpr int maxTransientRetries = 5;

// Plain range checks do not depend on the locale and accept negative char values, which
// std::isalpha does not.
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Characters an address may hold as it stands.
bool isAddressCharacter(char c) {
    if (isAsciiLetter(c) || isAsciiDigit(c)) return true;
    // "%" is in the set so that an address which is already percent-encoded passes; a space, a
    // quote or a non-ASCII byte does not.
    return std::string_view("-._~!$&'()*+,;=:@/?#[]%").find(c) != std::string_view::npos;
}

// Absolute addresses are used as given; anything else is a path under the base address.
bool isAbsoluteAddress(std::string_view reference) {
    return urlScheme(reference) && std::all_of(reference.begin(), reference.end(), isAddressCharacter);
}

// Builds the GET used by all three downloads. It throws before anything is sent if the address is
// not permitted, so callers run it ahead of opening a stream or touching file contents for that
// attempt.
HTTPRequest downloadRequest(const DesktopAPIClient& client, const std::string& reference,
                            const std::string& failureCode, const std::string& failureSubject) {
    std::string url =
        isAbsoluteAddress(reference) ? reference : DesktopAPIEndpoint::url(client.baseURL(), reference);
    // Whether plain http is acceptable depends on the client's backend mode and persistence scope,
    // so the scope is worked out per client.
    const auto scope = DesktopAPIEndpoint::plainHTTPScope(client.backendMode(), client.persistenceScope());
    // The check runs on the final url, so it covers absolute references and paths joined to the
    // base address alike.
    if (!isPermittedDownloadAddress(url, scope)) {
        // The address may carry a signed query: it stays out of the failure.
        throw DesktopBridgeFailure(failureCode,
                                   failureSubject + " download address must be https or http to this machine");
    }
    HTTPRequest request;
    request.url = std::move(url);
    request.method = "GET";
    request.timeoutInterval = downloadTimeoutInterval;
    return request;
}

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    // The error_code overload keeps a missing file or a failed delete from throwing, which would
    // hide the failure the caller is about to report.
    std::filesystem::remove(path, ignored);
}

// Shared by the two size checks in downloadFile: too many bytes while reading, and too few at the
// end.
DesktopBridgeFailure sizeMismatch() {
    return DesktopBridgeFailure("artifact_size_mismatch", "Downloaded artifact size does not match");
}

// An exception_ptr can only be inspected by rethrowing it. The pointer must not be null, so
// callers test it first.
bool isBridgeFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DesktopBridgeFailure&) {
        return true;
    } catch (...) {
        return false;
    }
}

// True when the transport itself reports a cancellation. That alone does not prove the task was
// cancelled, so callers also ask async::cancellationRequested().
bool isTransportCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HTTPTransportError& transportError) {
        return transportError.code() == HTTPTransportError::cancelled;
    } catch (...) {
        return false;
    }
}

// A flat view of any exception, in the form downloadFailure puts into the failure's details.
struct UnderlyingError {
    std::string domain;
    int code = 0;
    std::string message;
};

// The handlers run from specific to general: std::system_error derives from std::exception, so the
// general handler has to come after it. A filesystem_error is a system_error, which is how a
// failed write keeps its errno here.
UnderlyingError underlyingError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HTTPTransportError& transportError) {
        return {HTTPTransportError::domain, transportError.code(), transportError.localizedDescription()};
    } catch (const std::system_error& systemError) {
        return {"NSPOSIXErrorDomain", systemError.code().value(), systemError.what()};
    } catch (const async::TaskCancelled& cancelled) {
        // A task cancellation borrows the transport's domain and code, so both kinds of
        // cancellation read the same in the details.
        return {HTTPTransportError::domain, HTTPTransportError::cancelled, cancelled.what()};
    } catch (const std::exception& other) {
        return {"PlovternErrorDomain", -1, other.what()};
    } catch (...) {
        return {"PlovternErrorDomain", -1, "Unknown error"};
    }
}

// The destination, open for writing; closed on every way out.
class DestinationFile {
public:
    // If this constructor throws, the destructor does not run, so the failing path after a
    // successful open has to close the descriptor itself.
    DestinationFile(const std::filesystem::path& path, bool append) : path_(path) {
        // O_TRUNC is left out because a resumed download must keep the bytes already there; the
        // next step decides between keeping and clearing. O_CLOEXEC keeps the descriptor out of
        // programs started by exec.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) fail("cannot open the download destination");
        // Appending moves to the end of the file, so a 300-byte partial gets its next byte at
        // offset 300. Otherwise the file is cut to zero length.
        if (append ? ::lseek(fd_, 0, SEEK_END) < 0 : ::ftruncate(fd_, 0) != 0) {
            // Saved first, because close() may overwrite errno.
            const int error = errno;
            close();
            fail("cannot prepare the download destination", error);
        }
    }
    // A copy would close the same descriptor number a second time.
    DestinationFile(const DestinationFile&) = delete;
    DestinationFile& operator=(const DestinationFile&) = delete;
    ~DestinationFile() { close(); }

    // The errno of a failed write, or 0.
    int write(std::string_view bytes) {
        // The system may accept fewer bytes than offered: if 4 of 10 are written, the view shrinks
        // to the remaining 6 and the loop goes on.
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
            if (written < 0) {
                // A signal interrupted the call before anything was written, so the same bytes are
                // offered again.
                if (errno == EINTR) continue;
                return errno;
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return 0;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Makes a second close harmless. Callers close early and the destructor closes again, and
        // by then the number could belong to another file.
        fd_ = -1;
    }

private:
    // The default argument is evaluated at each call, so a call without an explicit error picks up
    // errno as it stands at that moment.
    [[noreturn]] void fail(const char* what, int error = errno) const {
        throw std::filesystem::filesystem_error(what, path_, std::error_code(error, std::generic_category()));
    }

    std::filesystem::path path_;
    int fd_ = -1;
};

// A whole-body download's answer: an HTTP reply with a 2xx status, else its failure.
void requireSuccessfulDownload(const HTTPResponse& response, const std::string& failureCode,
                               const std::string& failureSubject) {
    if (!response.isHTTP) throw DesktopBridgeFailure("invalid_response", failureSubject + " response is not HTTP");
    const int status = response.statusCode;
    // 200, 204 and 206 pass; 304 and 404 throw.
    if (status < 200 || status > 299) {
        throw DesktopBridgeFailure(failureCode, failureSubject + " download failed with HTTP " + std::to_string(status));
    }
}

}  // namespace

// A missing, unreadable or empty file counts as 0, which downloadFile takes as nothing to resume
// from.
std::int64_t DesktopAPIClient::fileSize(const std::filesystem::path& at) {
    std::error_code error;
    const auto size = std::filesystem::file_size(at, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

// Picks out connection-level failures that a new attempt may get past. Other transport codes,
// cancellation among them, and other exception types count as lasting.
bool DesktopAPIClient::isTransientDownloadFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HTTPTransportError& transportError) {
        switch (transportError.code()) {
            case HTTPTransportError::timedOut:
            case HTTPTransportError::cannotFindHost:
            case HTTPTransportError::cannotConnectToHost:
            case HTTPTransportError::networkConnectionLost:
            case HTTPTransportError::dnsLookupFailed:
            case HTTPTransportError::notConnectedToInternet:
                return true;
            default:
                return false;
        }
    } catch (...) {
        return false;
    }
}

// Wraps a lower-level error in the caller's code and message and adds the original domain, code
// and text as structured details. The error must not be null.
DesktopBridgeFailure DesktopAPIClient::downloadFailure(const std::string& code, const std::string& message,
                                                       const std::exception_ptr& error) {
    const UnderlyingError underlying = underlyingError(error);
    return DesktopBridgeFailure(code, message,
                                JSONValue(JSONValue::Object{{"underlyingDomain", underlying.domain},
                                                            {"underlyingCode", underlying.code},
                                                            {"underlyingMessage", underlying.message}}));
}

// Parameters are taken by value because the coroutine can outlive the caller's temporaries.
// allowRangeRetry and transientRetryCount also serve as loop state and change between passes.
async::Task<std::filesystem::path> DesktopAPIClient::downloadFile(std::string reference,
                                                                  std::filesystem::path destinationURL,
                                                                  std::optional<std::int64_t> expectedSizeBytes,
                                                                  std::string failureCode, std::string failureSubject,
                                                                  bool allowRangeRetry, int transientRetryCount) const {
    const std::filesystem::path& destination = destinationURL;
    // Each pass is one attempt; a range restart or a transient retry starts the next pass from what is on disk.
    for (;;) {
        if (destination.has_parent_path()) std::filesystem::create_directories(destination.parent_path());

        const std::int64_t existingSize = fileSize(destination);
        // Bytes on disk are taken as the start of the body even when no expected size is given.
        std::int64_t resumeOffset = existingSize;
        if (expectedSizeBytes) {
            // A file that already has the expected size ends the call without a request.
            if (existingSize == *expectedSizeBytes) co_return destination;
            // A file longer than expected cannot be the beginning of the body, so it is dropped
            // and the download starts from zero.
            if (existingSize > *expectedSizeBytes) {
                removeQuietly(destination);
                resumeOffset = 0;
            }
        }

        // Rebuilt in each pass, since the previous request was moved into the transport and the
        // offset may have changed.
        HTTPRequest request = downloadRequest(*this, reference, failureCode, failureSubject);
        // With 300 bytes on disk this sends "bytes=300-", which asks for the rest from the 301st
        // byte on.
        if (resumeOffset > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(resumeOffset) + "-");

        // The error is kept for later because co_await is not allowed inside a catch handler, and
        // because the stream and file should be released before a retry or a delete.
        std::exception_ptr failure;
        bool bodyFailed = false;
        HTTPDownloadStream stream;
        std::optional<DestinationFile> file;
        try {
            stream = co_await downloadTransport_->downloadStream(std::move(request));
        } catch (...) {
            failure = std::current_exception();
        }

        std::int64_t received = 0;
        if (!failure) {
            if (!stream.response.isHTTP) {
                throw DesktopBridgeFailure("invalid_response", failureSubject + " response is not HTTP");
            }
            const int status = stream.response.statusCode;
            bool append = false;
            // No Range was sent, so the reply, whatever its 2xx status, is read as the whole body.
            if (status >= 200 && status <= 299 && resumeOffset == 0) {
                // a fresh body
            } else if (status == 200) {
                // The server ignored the range and sends everything.
                removeQuietly(destination);
            } else if (status == 416 && allowRangeRetry) {
                // The server cannot serve the requested range, so the partial file goes and the
                // next pass asks for everything. Clearing the flag limits this to one restart; a
                // second 416 is reported as a failure. The restart does not use up a transient
                // retry.
                removeQuietly(destination);
                allowRangeRetry = false;
                continue;
            } else if (status == 206) {
                // Reached only with a resume offset above zero, because a 206 without one was
                // taken by the first branch.
                append = true;
            } else {
                throw DesktopBridgeFailure(failureCode,
                                           failureSubject + " download failed with HTTP " + std::to_string(status),
                                           JSONValue(JSONValue::Object{{"status", status}}));
            }

            file.emplace(destination, append);
            // Counts the whole file, not just this reply, so it can be compared with the expected
            // size: 300 bytes on disk plus 700 received makes 1000.
            received = append ? resumeOffset : 0;
            try {
                for (;;) {
                    std::optional<std::string> chunk = co_await stream.chunks->next();
                    if (!chunk) break;
                    // Asked before the write, so a cancelled task adds nothing more to the file.
                    co_await async::checkCancellation();
                    if (const int error = file->write(*chunk); error != 0) {
                        // A half-written chunk cannot be trusted to resume from.
                        file->close();
                        removeQuietly(destination);
                        const auto writeError = std::make_exception_ptr(std::filesystem::filesystem_error(
                            "cannot write the download", destination, std::error_code(error, std::generic_category())));
                        // Thrown inside the try, so the handler below catches it; as a bridge
                        // failure it is then rethrown unchanged and not retried.
                        throw downloadFailure(failureCode, failureSubject + " download failed: " + std::strerror(error),
                                              writeError);
                    }
                    received += static_cast<std::int64_t>(chunk->size());
                    // Stops at the first excess byte count instead of reading to the end: with
                    // 1000 expected and 990 received, a 20-byte chunk gives 1010 and ends the
                    // download.
                    if (expectedSizeBytes && received > *expectedSizeBytes) {
                        file->close();
                        removeQuietly(destination);
                        throw sizeMismatch();
                    }
                }
                // A cancelled wait may end the body early: that is a cancellation, not a short download.
                co_await async::checkCancellation();
            } catch (...) {
                failure = std::current_exception();
                // Separates a failure while reading the body from one before it; only the former
                // can lead to the partial file being removed below.
                bodyFailed = true;
            }
        }
        // Released before any decision, so a retry opens a fresh stream and a removal acts on a
        // closed file.
        stream.chunks.reset();
        if (file) file->close();

        if (failure) {
            // These were raised on purpose, with their own code and with the file already dealt
            // with, so they must not be wrapped again.
            if (isBridgeFailure(failure)) std::rethrow_exception(failure);
            // A cancelled download keeps its partial file, so the next try resumes from it.
            if (async::isCancellation(failure)) std::rethrow_exception(failure);
            const bool transportCancelled = isTransportCancellation(failure);
            // When the task was cancelled, the transport's own cancellation code is turned into
            // TaskCancelled, so callers see one kind of cancellation.
            if (transportCancelled && co_await async::cancellationRequested()) throw async::TaskCancelled{};
            const bool transient = isTransientDownloadFailure(failure);
            // Starting from 0, the counts 0 to 4 lead to another pass, which makes five retries
            // and six attempts at most. The next pass measures the file again and continues after
            // the bytes already written.
            if (transient && transientRetryCount < maxTransientRetries) {
                ++transientRetryCount;
                continue;
            }
            // The partial file survives when retries run out, when the transport cancelled, or
            // when the failure came before the body, so a later call can resume. Another error
            // during the body removes it.
            if (bodyFailed && !transient && !transportCancelled) removeQuietly(destination);
            throw downloadFailure(failureCode, failureSubject + " download failed: " + underlyingError(failure).message,
                                  failure);
        }

        // Only a short body gets here, since an overlong one already threw: a stream that ends
        // cleanly at 980 of 1000 bytes is discarded.
        if (expectedSizeBytes && received != *expectedSizeBytes) {
            removeQuietly(destination);
            throw sizeMismatch();
        }
        co_return destination;
    }
}

// Makes a single attempt from the first byte and returns the number of bytes received. It neither
// creates the parent directory nor removes the file after a failure.
async::Task<std::int64_t> DesktopAPIClient::downloadDataToFileWithProgress(
    std::string reference, std::filesystem::path destination, std::string failureCode, std::string failureSubject,
    std::int64_t limitBytes, DownloadProgress onProgress) const {
    HTTPRequest request = downloadRequest(*this, reference, failureCode, failureSubject);

    std::exception_ptr failure;
    HTTPDownloadStream stream;
    std::int64_t received = 0;
    try {
        stream = co_await downloadTransport_->downloadStream(std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // Checked before the file is opened, because opening clears it: an error reply leaves an
        // existing destination as it was.
        requireSuccessfulDownload(stream.response, failureCode, failureSubject);

        DestinationFile file(destination, false);
        try {
            for (;;) {
                std::optional<std::string> chunk = co_await stream.chunks->next();
                if (!chunk) break;
                co_await async::checkCancellation();
                if (const int error = file.write(*chunk); error != 0) {
                    const auto writeError = std::make_exception_ptr(std::filesystem::filesystem_error(
                        "cannot write the download", destination, std::error_code(error, std::generic_category())));
                    throw downloadFailure(failureCode, failureSubject + " download failed: " + std::strerror(error),
                                          writeError);
                }
                received += static_cast<std::int64_t>(chunk->size());
                // Awaited, so a slow callback delays the next read. An exception from it ends the
                // download like a read error.
                if (onProgress) co_await onProgress(received);
                // More than was asked for: the rest is of no use to anyone.
                if (received > limitBytes) break;
            }
            // A cancelled wait may end the body early: never hand back a cut-off body as the whole.
            co_await async::checkCancellation();
        } catch (...) {
            failure = std::current_exception();
        }
        file.close();
    }
    stream.chunks.reset();

    if (failure) {
        if (isBridgeFailure(failure) || async::isCancellation(failure)) std::rethrow_exception(failure);
        // Asks about the task only for a transport cancellation; without a cancelled task it is
        // reported as an ordinary download failure.
        if (isTransportCancellation(failure) && co_await async::cancellationRequested()) throw async::TaskCancelled{};
        throw downloadFailure(failureCode, failureSubject + " download failed: " + underlyingError(failure).message,
                              failure);
    }
    co_return received;
}

// Collects the body in memory. Unlike the file version with a limit, it throws when the limit is
// passed and returns no part of the body.
async::Task<std::string> DesktopAPIClient::downloadDataWithProgress(std::string reference, std::string failureCode,
                                                                    std::string failureSubject,
                                                                    DownloadProgress onProgress,
                                                                    std::int64_t limitBytes) const {
    HTTPRequest request = downloadRequest(*this, reference, failureCode, failureSubject);
    // One failure for both limit checks, the announced length and the bytes actually collected.
    const auto tooLarge = [&] {
        return DesktopBridgeFailure(
            failureCode, failureSubject + " download is larger than " + std::to_string(limitBytes) + " bytes",
            JSONValue(JSONValue::Object{{"limitBytes", static_cast<double>(limitBytes)}}));
    };

    std::exception_ptr failure;
    HTTPDownloadStream stream;
    std::string body;
    try {
        stream = co_await downloadTransport_->downloadStream(std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        requireSuccessfulDownload(stream.response, failureCode, failureSubject);
        const std::int64_t announced = stream.response.expectedContentLength;
        // Refuses on the announced length before reading any of the body.
        if (announced > limitBytes) throw tooLarge();
        // The check above caps this reservation at limitBytes. A length of zero or below reserves
        // nothing, and the string grows as chunks arrive.
        if (announced >= 1) body.reserve(static_cast<std::size_t>(announced));

        try {
            for (;;) {
                std::optional<std::string> chunk = co_await stream.chunks->next();
                if (!chunk) break;
                co_await async::checkCancellation();
                // Tested before appending, so the body stays within the limit: with a limit of
                // 100, 90 bytes held and a 20-byte chunk, 110 is refused and the 20 bytes are not
                // added. The announced length alone is not relied on.
                if (static_cast<std::int64_t>(body.size() + chunk->size()) > limitBytes) throw tooLarge();
                body += *chunk;
                if (onProgress) co_await onProgress(static_cast<std::int64_t>(body.size()));
            }
            // A cancelled wait may end the body early: never hand back a cut-off body as the whole.
            co_await async::checkCancellation();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    stream.chunks.reset();

    if (failure) {
        if (isBridgeFailure(failure) || async::isCancellation(failure)) std::rethrow_exception(failure);
        if (isTransportCancellation(failure) && co_await async::cancellationRequested()) throw async::TaskCancelled{};
        throw downloadFailure(failureCode, failureSubject + " download failed: " + underlyingError(failure).message,
                              failure);
    }
    co_return body;
}

}  // namespace plovtern
