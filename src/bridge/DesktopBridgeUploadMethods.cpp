// The reference-image upload of the control panel: the user picks an image in the open panel, the host
// checks it and copies it aside, asks the cloud for a signed upload, sends the copy straight to the signed
// address, confirms the upload and answers with the stored object. The copy is removed at the end of every
// run that made it.
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "bridge/DesktopBridgeCloudCalls.hpp"
#include "bridge/DesktopBridgeParameters.hpp"
#include "bridge/DesktopBridgeUploads.hpp"
#include "bridge/GenerationReferenceImage.hpp"
#include "cloud/DesktopAPIClient.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "platform/Text.hpp"
#include "platform/desktop/OpenPanel.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/DownloadAddress.hpp"

namespace plovtern {

namespace {

constexpr std::string_view uploadRequestsPath = "/api/v1/desktop/storage-objects/upload-requests";
constexpr std::string_view storageObjectsPrefix = "/api/v1/desktop/storage-objects/";
// Applies to the transfer of the image itself, not to the two cloud calls around it.
constexpr double signedUploadTimeoutSeconds = 60;

// Null when the value is not an object or lacks the key, so lookups can be chained without
// checking the shape first. The pointer leads into the value, which must outlive it; callers
// therefore keep each response in a local.
const JSONValue* uploadMember(const JSONValue& value, std::string_view key) {
    const auto* object = value.object();
    if (object == nullptr) return nullptr;
    const auto found = object->find(std::string(key));
    return found == object->end() ? nullptr : &found->second;
}

const std::string* uploadString(const JSONValue& value, std::string_view key) {
    const JSONValue* found = uploadMember(value, key);
    return found == nullptr ? nullptr : found->string();
}

// Address, method and header problems all end here, so the page sees one code for any unusable
// descriptor.
[[noreturn]] void failInvalidDescriptor() {
    throw DesktopBridgeFailure("invalid_response", "Signed upload descriptor is invalid");
}

// An absolute http(s) address without credentials: https to anywhere, plain http only to this machine in the
// development scope.
bool isAcceptableUploadURL(const std::string& url, DesktopPersistenceScope scope) {
    // Refuses spaces, control characters and DEL before the address is taken apart. The cast
    // matters where char is signed: a byte such as 0xC3 would be negative there and count as a
    // control character.
    for (const char character : url) {
        if (static_cast<unsigned char>(character) <= 0x20 || character == 0x7F) return false;
    }
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return false;
    const std::size_t authorityStart = schemeEnd + 3;
    const std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    // Only the part up to the first "/", "?" or "#" is searched, so an "@" later in the path or
    // query is allowed while one before the host is refused.
    const std::string authority = url.substr(
        authorityStart, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart);
    if (authority.find('@') != std::string::npos) return false;
    return isPermittedDownloadAddress(url, scope);
}

// Accepts only the characters HTTP allows in a header name. A colon, a space or a line break
// fails, so a name cannot break out of its header line. An empty name fails too.
bool isHeaderToken(std::string_view name) {
    if (name.empty()) return false;
    for (const char character : name) {
        const auto byte = static_cast<unsigned char>(character);
        const bool allowed = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                             (byte >= 'A' && byte <= 'Z') ||
                             std::string_view("!#$%&'*+-.^_`|~").find(character) != std::string_view::npos;
        if (!allowed) return false;
    }
    return true;
}

// The transport sets these from the request itself; a descriptor cannot.
bool isTransportManagedHeader(const std::string& name) {
    const std::string lower = lowercased(name);
    return lower == "host" || lower == "content-length" || lower == "transfer-encoding";
}

// Sets a header, replacing any of the same name in any letter case.
void setHeader(HTTPHeaders& headers, const std::string& name, const std::string& value) {
    // Erasing before appending leaves one header per name, with the latest value. If
    // "Content-Type" is set and "content-type" follows, only the second remains.
    const std::string lower = lowercased(name);
    std::erase_if(headers, [&lower](const auto& header) { return lowercased(header.first) == lower; });
    headers.emplace_back(name, value);
}

}  // namespace

// The parameter is empty after the move, so services_ goes through context_, which must therefore
// be declared first in the class.
DesktopBridgeUploads::DesktopBridgeUploads(std::shared_ptr<DesktopBridgeContext> context,
                                           std::shared_ptr<DesktopBridgeCloudCalls> cloud)
    : context_(std::move(context)), services_(context_->services()), cloud_(std::move(cloud)) {}

// The work falls into two guarded parts: making the copy, then everything that uses it. Each part
// stores its exception in failure instead of letting it escape, so that the removal of the copy is
// queued before the error is rethrown.
async::Task<JSONValue> DesktopBridgeUploads::uploadGenerationReferenceImage(DesktopBridgeRequest request) {
    const UploadGenerationReferenceImageBridgeInput input(request);
    // Comes before the panel, so that a user whose account check fails is not first asked to pick
    // an image.
    co_await cloud_->ensureRegisteredDesktopAccount();
    const std::optional<std::filesystem::path> picked = co_await chooseGenerationReferenceImageURL();
    // A missing open panel also arrives as an empty path and is reported as a cancelled selection.
    if (!picked) throw DesktopBridgeFailure("request_cancelled", "Image selection was cancelled");

    // The copy's path is decided on the file queue; whatever happens to this task, a removal queued after
    // the file work on the same queue finds it.
    const auto copyURL = std::make_shared<std::optional<std::filesystem::path>>();
    // The file job captures this owner, so the raw pointer it passes on stays valid until the job
    // is done.
    const auto registry = services_.previewRegistry;
    std::optional<GenerationReferenceImageFile> prepared;
    std::exception_ptr failure;
    try {
        const std::filesystem::path pickedURL = *picked;
        auto read = [pickedURL, copyURL, registry]() {
            // extension() keeps the dot: "photo.PNG" gives ".PNG", and substr(1) leaves "PNG". A
            // name without an extension gives empty text, on which substr(1) would throw, hence
            // the test.
            const std::string extension = pickedURL.extension().string();
            const std::string sanitized =
                GenerationReferenceImage::sanitizedFileExtension(extension.empty() ? extension : extension.substr(1));
            try {
                *copyURL = GenerationReferenceImage::uploadsDirectory() /
                           GenerationReferenceImage::uploadCopyFileName(sanitized);
            } catch (const std::exception& error) {
                throw DesktopBridgeFailure("native_error",
                                           std::string("Failed to read reference image: ") + error.what());
            }
            // The path is stored before the reading starts, so a copy cut short by an error can
            // still be found and removed.
            return GenerationReferenceImage::readGenerationReferenceImage(pickedURL, **copyURL, registry.get());
        };
        auto reading = context_->performFileIO(std::move(read));
        prepared = co_await std::move(reading);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The path is looked at inside the job and not here, because a cancelled task may arrive
        // while the file work is still running and has yet to set it. If building the path failed,
        // it is empty and nothing is removed.
        services_.fileIOQueue->post([copyURL] {
            std::error_code ignored;
            if (*copyURL) std::filesystem::remove(**copyURL, ignored);
        });
        std::rethrow_exception(failure);
    }
    // From here on the copy exists, and every way out of the next block leads to its removal.
    const GenerationReferenceImageFile file = std::move(*prepared);

    JSONValue reply;
    try {
        const JSONValue metadata(JSONValue::Object{
            {"fileName", JSONValue(file.fileName)},
            {"slot", JSONValue(input.slot)},
        });
        // The idempotency key ends in a fresh random UUID, so two runs for the same slot never
        // count as one upload. metadata is copied in because the completion call sends it again.
        JSONValue::Object uploadRequest{
            {"kind", JSONValue("reference_image")},
            {"contentType", JSONValue(file.contentType)},
            {"sizeBytes", JSONValue(static_cast<long long>(file.sizeBytes))},
            {"scopeType", JSONValue("user")},
            {"purpose", JSONValue("generation_reference")},
            {"idempotencyKey",
             JSONValue("generation-reference:" + input.slot + ":" + UUID::random().lowercasedString())},
            {"metadata", metadata},
        };
        // An image without an extension sends no such key at all, not an empty string.
        if (!file.fileExtension.empty()) uploadRequest.emplace("extension", JSONValue(file.fileExtension));
        auto requesting =
            cloud_->invokeCloudRequest("POST", std::string(uploadRequestsPath), JSONValue(std::move(uploadRequest)));
        const JSONValue requested = co_await std::move(requesting);

        const JSONValue* object = uploadMember(requested, "object");
        const std::string* objectId = object == nullptr ? nullptr : uploadString(*object, "objectId");
        const JSONValue* upload = uploadMember(requested, "upload");
        // The id goes into the completion path as one segment: it must not be empty or a dot segment.
        if (objectId == nullptr || objectId->empty() || *objectId == "." || *objectId == ".." || upload == nullptr ||
            upload->object() == nullptr) {
            throw DesktopBridgeFailure("invalid_response", "Storage upload request response is invalid");
        }
        // The same text goes into the completion path and into the answer's objectId.
        const std::string storedObjectId = DesktopAPIClient::desktopAPIPathSegment(*objectId);

        // Has to finish before the completion call, which tells the cloud that the bytes are in
        // place. A failed transfer throws, so an upload that did not arrive is never confirmed.
        auto putting = putSignedUpload(file.uploadURL, file.sizeBytes, *upload, file.contentType);
        co_await std::move(putting);

        const JSONValue completionBody(JSONValue::Object{
            {"contentType", JSONValue(file.contentType)},
            {"sizeBytes", JSONValue(static_cast<long long>(file.sizeBytes))},
            {"metadata", metadata},
        });
        auto completing = cloud_->invokeCloudRequest(
            "POST", std::string(storageObjectsPrefix) + storedObjectId + "/complete-upload", completionBody);
        const JSONValue completed = co_await std::move(completing);

        // The status sits inside "object", but refId sits beside it at the top level. Both must be
        // strings. The status is handed to the page as it came and is not compared with any value
        // here.
        const JSONValue* completedObject = uploadMember(completed, "object");
        const std::string* status = completedObject == nullptr ? nullptr : uploadString(*completedObject, "status");
        const std::string* refId = uploadString(completed, "refId");
        if (status == nullptr || refId == nullptr) {
            throw DesktopBridgeFailure("invalid_response", "Storage upload completion response is invalid");
        }
        JSONValue::Object answer{
            {"objectId", JSONValue(storedObjectId)},
            {"fileName", JSONValue(file.fileName)},
            {"contentType", JSONValue(file.contentType)},
            {"sizeBytes", JSONValue(static_cast<long long>(file.sizeBytes))},
            {"objectStatus", JSONValue(*status)},
            {"refId", JSONValue(*refId)},
        };
        if (file.previewUrl) answer.emplace("previewUrl", JSONValue(*file.previewUrl));
        reply = JSONValue(std::move(answer));
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached after success and failure alike. The transfer is over by now, so nothing here still
    // reads the copy.
    removeTemporaryFileInBackground(file.uploadURL);
    if (failure) std::rethrow_exception(failure);
    co_return reply;
}

async::Task<std::optional<std::filesystem::path>> DesktopBridgeUploads::chooseGenerationReferenceImageURL() {
    const auto panel = services_.openPanel;  // kept until the user answered
    if (!panel) co_return std::nullopt;
    auto choosing = panel->chooseImageFile();
    std::optional<std::filesystem::path> picked = co_await std::move(choosing);
    // Whatever thread the panel answered on, the caller goes on on the main executor.
    co_await async::switchTo(*services_.mainExecutor);
    co_return picked;
}

// The arguments are taken by value so that they live in the coroutine across its suspensions;
// uploadURL and method point into this copy of upload. Returning normally means that the server
// answered with a 2xx status.
async::Task<void> DesktopBridgeUploads::putSignedUpload(std::filesystem::path fileURL, std::int64_t sizeBytes,
                                                        JSONValue upload, std::string contentType) {
    const std::string* uploadURL = uploadString(upload, "uploadUrl");
    const std::string* method = uploadString(upload, "method");
    if (uploadURL == nullptr || method == nullptr || *method != "PUT" ||
        !isAcceptableUploadURL(*uploadURL, services_.persistenceScope)) {
        failInvalidDescriptor();
    }
    // The limit is optional: when it is missing or not a number, no size check is made. A size
    // equal to the limit passes, so with a limit of 1000 a file of 1000 bytes is sent and one of
    // 1001 is refused.
    if (const JSONValue* limit = uploadMember(upload, "maxSizeBytes"); limit != nullptr && limit->number() != nullptr) {
        if (static_cast<double>(sizeBytes) > *limit->number()) {
            throw DesktopBridgeFailure("invalid_params", "Reference image exceeds signed upload size limit");
        }
    }

    HTTPRequest put;
    put.url = *uploadURL;
    put.method = "PUT";
    put.timeoutInterval = signedUploadTimeoutSeconds;
    put.bodyFile = fileURL;
    // Set before the descriptor's headers, so that a content type named there replaces this one.
    setHeader(put.headers, "Content-Type", contentType);
    if (const JSONValue* headers = uploadMember(upload, "headers");
        headers != nullptr && headers->object() != nullptr) {
        for (const auto& [name, value] : *headers->object()) {
            const std::string* text = value.string();
            // Values that are not strings are skipped, while a malformed name or value below fails
            // the whole upload.
            if (text == nullptr) continue;
            // The view is given its length of 3 because the NUL in it would otherwise end the text
            // early. This test precedes the skip below, so a managed header with a line break in
            // its value still fails.
            if (!isHeaderToken(name) || text->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
                failInvalidDescriptor();
            }
            if (isTransportManagedHeader(name)) continue;
            setHeader(put.headers, name, *text);
        }
    }

    const auto session = CurlHTTPSession::shared();
    std::optional<HTTPDataResponse> response;
    std::optional<std::string> transportFailure;
    // The transport error is kept as text and thrown only after the switch below, since a catch
    // block cannot contain co_await. The caller thus sees this failure on the main executor.
    try {
        auto sending = session->data(std::move(put));
        response = co_await std::move(sending);
    } catch (const HTTPTransportError& error) {
        transportFailure = error.localizedDescription();
    }
    co_await async::switchTo(*services_.mainExecutor);
    if (transportFailure)
        throw DesktopBridgeFailure("api_error", "Reference image upload failed: " + *transportFailure);
    // response is filled whenever there is no transport failure: any other exception has already
    // left the function.
    if (!response->response.isHTTP) {
        throw DesktopBridgeFailure("invalid_response", "Signed upload response is not HTTP");
    }
    const int status = response->response.statusCode;
    // A redirect status counts as a failure here just like an error: 204 passes, 302 does not.
    if (status < 200 || status > 299) {
        throw DesktopBridgeFailure("api_error", "Reference image upload failed with HTTP " + std::to_string(status));
    }
}

void DesktopBridgeUploads::removeTemporaryFileInBackground(std::filesystem::path file) {
    // The job owns its path, and the caller does not wait for it. Errors are dropped, so a file
    // that is already gone or cannot be removed does not change the outcome of the upload.
    services_.fileIOQueue->post([file = std::move(file)] {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    });
}

}  // namespace plovtern
