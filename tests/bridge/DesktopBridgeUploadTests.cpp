// The host's own cloud calls and the reference-image upload: the cloud call's reply rules with a scripted API
// client, and the upload end to end through the dispatcher with the real cloud client, the real HTTP session
// and the headless open panel, against the fake cloud service on 127.0.0.1.

#include <cairo.h>
#include <gtest/gtest.h>
#include <webp/encode.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BridgeHostTesting.hpp"
#include "BridgeJSONTesting.hpp"
#include "bridge/DesktopBridgeCloudCalls.hpp"
#include "bridge/DesktopBridgeHost.hpp"
#include "bridge/GenerationReferenceImage.hpp"
#include "cloud/DesktopAPIClient.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ImageDecoder.hpp"
#include "platform/ImageEncoder.hpp"
#include "platform/Text.hpp"
#include "platform/UUID.hpp"
#include "platform/headless/HeadlessOpenPanel.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "preview/LocalPreviewRegistry.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/ImageFixtures.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BridgeHostHarness;
using testing::BridgeReplyOutcome;
using testing::bridgeRequest;
using testing::FakeCloudServer;
using testing::FakeReply;
using testing::FakeRequest;
using testing::TempDirectory;
using testing::value;

// The failure a host method ended with; fails the test when it succeeded or threw something else.
template <class T>
std::optional<DesktopBridgeFailure> failureOf(BridgeHostHarness& h, async::Task<T> task) {
    // Nothing else drives the executor, so the task makes its progress inside the next call. That
    // is enough when the invoker's answers are scripted.
    auto handle = async::spawn(*h.executor, std::move(task));
    h.executor->runUntilIdle();
    // A task that still waits for something outside the executor has no result yet, so this is
    // reported as a mistake in the test rather than read as a success or a failure.
    if (!handle.isDone()) throw std::logic_error("the task is still suspended");
    try {
        // Reading the result rethrows what the task threw. A bridge failure is caught and
        // returned; another exception passes through to the test framework and fails the test.
        handle.result();
    } catch (const DesktopBridgeFailure& failure) {
        return failure;
    }
    return std::nullopt;
}

// ---- the host's own cloud call

struct CloudReplyCase {
    const char* name;
    // What the scripted invoker answers, before the code under test has checked it.
    JSONValue reply;
    std::optional<JSONValue> body;  // none: "invalid_response"
};

TEST(DesktopBridgeCloudCallTest, TheReplyBodyComesBackOnlyForA2xxStatusWithABody) {
    // NaN fails every comparison, so a range check written as two refusals, below 200 and above
    // 299, would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The status is cut to a whole number before its range is checked: 299.9 becomes 299 and
    // passes, 199.5 becomes 199 and fails. A null body is a body, a missing one is not. NaN, the
    // infinity, 1e300 and 2^63 have no signed 64-bit value, and converting them would be undefined
    // in C++, so they must be refused first. 2^63 is the closest case, one above the largest such
    // integer.
    const std::vector<CloudReplyCase> cases = {
        {"204 with a null body", value({{"status", 204}, {"body", nullptr}}), JSONValue()},
        {"200 with an object", value({{"status", 200}, {"body", {{"a", 1}}}}), value({{"a", 1}})},
        {"a fraction is dropped", value({{"status", 299.9}, {"body", "text"}}), JSONValue("text")},
        {"302", value({{"status", 302}, {"body", json::object()}}), std::nullopt},
        {"199.5 is 199", value({{"status", 199.5}, {"body", 1}}), std::nullopt},
        {"no body", value({{"status", 200}}), std::nullopt},
        {"not an object", value(json::array({200, nullptr})), std::nullopt},
        {"status as text", value({{"status", "200"}, {"body", nullptr}}), std::nullopt},
        {"no status", value({{"body", nullptr}}), std::nullopt},
        {"NaN status", JSONValue(JSONValue::Object{{"status", JSONValue(nan)}, {"body", JSONValue()}}), std::nullopt},
        {"infinite status",
         JSONValue(
             JSONValue::Object{{"status", JSONValue(std::numeric_limits<double>::infinity())}, {"body", JSONValue()}}),
         std::nullopt},
        {"status beyond 64 bits", value({{"status", 1e300}, {"body", nullptr}}), std::nullopt},
        {"status of exactly 2^63", value({{"status", 9223372036854775808.0}, {"body", nullptr}}), std::nullopt},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // A new harness for each case, so that no scripted answer or recorded call carries over.
        BridgeHostHarness h;
        const JSONValue reply = entry.reply;
        // The lambda is a coroutine, and its captured reply lives in the closure rather than in
        // the coroutine's own frame. The answer must therefore stay in place until the task has
        // finished.
        h.invoker->answer = [reply](DesktopBridgeRequest) -> async::Task<JSONValue> { co_return reply; };
        h.build();
        // Tests whether a body is expected at all, not what it is: the 204 case holds a null
        // JSONValue, which still counts as present and is compared below.
        if (entry.body) {
            auto handle = async::spawn(
                *h.executor, h.host->handlers().cloudCalls->invokeCloudRequest("PATCH", "/api/v1/x", JSONValue(1)));
            h.executor->runUntilIdle();
            ASSERT_TRUE(handle.isDone());
            EXPECT_EQ(handle.result(), *entry.body);
        } else {
            // The arguments are the same as in the other branch, so only the scripted reply
            // decides between a body and a failure.
            const auto failure =
                failureOf(h, h.host->handlers().cloudCalls->invokeCloudRequest("PATCH", "/api/v1/x", JSONValue(1)));
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->code, "invalid_response");
            EXPECT_EQ(failure->message, "Cloud request response is invalid");
        }
    }
}

TEST(DesktopBridgeCloudCallTest, TheCallIsAnInternalCloudRequestAndItsFailuresPassUnchanged) {
    BridgeHostHarness h;
    h.invoker->answer = [](DesktopBridgeRequest) -> async::Task<JSONValue> {
        throw DesktopBridgeFailure("api_error", "Service unavailable", JSONValue(JSONValue::Object{{"retry", true}}));
        // Not reached, but the keyword makes the lambda a coroutine. The failure is then kept in
        // the task and comes out where the task is awaited, instead of being thrown by the call
        // itself.
        co_return JSONValue();
    };
    h.build();
    const auto failure =
        failureOf(h, h.host->handlers().cloudCalls->invokeCloudRequest("POST", "/api/v1/desktop/things", JSONValue()));
    ASSERT_TRUE(failure);
    // The invoker's own code and details arrive, not the invalid_response used for a reply of the
    // wrong shape.
    EXPECT_EQ(failure->code, "api_error");
    EXPECT_EQ(failure->details, value({{"retry", true}}));

    ASSERT_EQ(h.invoker->calls.size(), 1u);
    const DesktopBridgeRequest& sent = h.invoker->calls[0];
    const std::string prefix = "native-cloud-request-";
    ASSERT_TRUE(sent.id.starts_with(prefix)) << sent.id;
    const std::string uuid = sent.id.substr(prefix.size());
    ASSERT_TRUE(UUID::parse(uuid)) << uuid;
    // Lower-casing the parsed UUID must change nothing, so the id is already in lower case. The
    // install manifest request uses upper case instead.
    EXPECT_EQ(uuid, UUID::parse(uuid)->lowercasedString());
    EXPECT_EQ(sent.method, "cloudRequest");
    ASSERT_EQ(sent.params.size(), 1u);
    // The method, path and body travel together as one object, the only param. A null body is sent
    // as null rather than left out.
    EXPECT_EQ(sent.params[0], value({{"method", "POST"}, {"path", "/api/v1/desktop/things"}, {"body", nullptr}}));
}

// Asked before the image pick: without an open panel, a request that passes the check ends as a cancelled pick.
TEST(DesktopBridgeCloudCallTest, OnlyARegisteredAccountPassesTheAccountCheck) {
    // Only the exact lower-case text registered passes. A missing kind, a kind that is not text,
    // and a body that is not an object are refused in the same way as a guest, not reported as a
    // malformed reply.
    struct Case {
        const char* name;
        json body;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"registered", {{"accountKind", "registered"}, {"userId", "u-1"}}, true},
        {"guest", {{"accountKind", "guest"}}, false},
        {"upper case", {{"accountKind", "REGISTERED"}}, false},
        {"no kind", json::object(), false},
        {"kind not text", {{"accountKind", true}}, false},
        {"not an object", json::array({"registered"}), false},
        {"null", nullptr, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        BridgeHostHarness h;
        const JSONValue reply = value({{"status", 200}, {"body", entry.body}});
        h.invoker->answer = [reply](DesktopBridgeRequest) -> async::Task<JSONValue> { co_return reply; };
        h.build();
        const auto request = bridgeRequest("uploadGenerationReferenceImage", {value({{"slot", "source"}})});
        const auto failure = BridgeReplyOutcome::of(h.handle(request)).failure;
        // One call in both outcomes: the account is asked for once, and neither the refusal nor
        // the cancelled pick leads to another cloud request.
        ASSERT_EQ(h.invoker->calls.size(), 1u);
        EXPECT_EQ(h.invoker->calls[0].params.at(0),
                  value({{"method", "GET"}, {"path", "/api/v1/desktop/account-context"}, {"body", nullptr}}));
        // Both kinds of case end in a failure; what differs is how far the request got.
        ASSERT_TRUE(failure);
        if (entry.passes) {
            EXPECT_EQ(failure->code, "request_cancelled") << failure->description();
            EXPECT_EQ(failure->message, "Image selection was cancelled");
            continue;
        }
        EXPECT_EQ(failure->code, "invalid_request");
        EXPECT_EQ(failure->message, "Registered account is required");
        // The code invalid_request is a general one, so the details name the particular reason for
        // the page to act on.
        EXPECT_EQ(failure->details, value({{"code", "registered_account_required"}}));
    }
}

// ---- reference image helpers

TEST(GenerationReferenceImageTest, ExtensionsKeepTheirLettersAndDigitsLowerCasedUpToSixteen) {
    // Letters and digits of other scripts count too, so Arabic digits stay. The limit is in
    // characters, not bytes: the Cyrillic case keeps 15 letters and one digit, which take 31 bytes
    // in UTF-8. It applies after the dropping, as the hyphenated case shows: its 17 letters are
    // cut to a through p, while cutting the raw text at 16 would leave only eight letters.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"PNG", "png"},
        {"jpeg", "jpeg"},
        {"", ""},
        {"we bp-2_x.!", "webp2x"},
        {"ÉTÉ", "été"},
        {"画像", "画像"},
        {"٣٤x", "٣٤x"},
        {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnop"},
        {"a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p-q", "abcdefghijklmnop"},
        {"ПРИВЕТмирпривет12345", "приветмирпривет1"},
        {"🙂png", "png"},
    };
    for (const auto& [extension, expected] : cases) {
        EXPECT_EQ(GenerationReferenceImage::sanitizedFileExtension(extension), expected) << extension;
    }
}

TEST(GenerationReferenceImageTest, TheTypeIsToldByTheLeadingBytes) {
    // The strings with an explicit length hold zero bytes, at which a plain literal would end. A
    // RIFF header alone does not settle the type: WebP and WAVE files both begin with it, and the
    // four letters at offset 8 tell them apart. Text and empty input fall back to
    // application/octet-stream.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png"},
        {std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), "image/jpeg"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "application/octet-stream"},
        {"GIF89a\x01\0\x01\0", "image/gif"},
        {"GIF87a\x01\0\x01\0", "image/gif"},
        {"hello, this is text", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(GenerationReferenceImage::referenceImageContentType(bytes), expected);
    }
}

TEST(GenerationReferenceImageTest, JPEGPixelSizeIsReadFromItsFrameHeader) {
    TempDirectory folder;
    // Start of image, an APP0 segment, a restart marker's fill byte, then a baseline frame header of 640 x 480.
    const std::string jpeg = std::string("\xFF\xD8", 2) + std::string("\xFF\xE0\x00\x06JFIF", 8) +
                             std::string("\xFF\xFF\xC0\x00\x0B\x08\x01\xE0\x02\x80\x01\x01\x11\x00", 14);
    // The frame header stores the height before the width: 01 E0 is 480 and 02 80 is 640. To reach
    // it, the reader has to step over the APP0 segment by its length, where 00 06 counts the two
    // length bytes and the four letters, and then skip the extra FF.
    writeAtomically(folder / "a.jpg", jpeg);
    EXPECT_EQ(GenerationReferenceImage::referenceImagePixelSize(folder / "a.jpg", "image/jpeg"),
              (ImagePixelSize{640, 480}));
    // Scan data before any frame header: no size.
    writeAtomically(folder / "b.jpg", std::string("\xFF\xD8\xFF\xDA\x00\x02", 6));
    // FF DA starts the scan, so the search has to end there; the compressed data after it holds no
    // headers to walk.
    EXPECT_EQ(GenerationReferenceImage::referenceImagePixelSize(folder / "b.jpg", "image/jpeg"), std::nullopt);
}

// ---- the preview

// A PNG with a see-through left half, a WebP and the rest drawn with cairo and libwebp.
std::string transparentPNG(const fs::path& path) {
    // A new ARGB surface is fully transparent. Only the half from x = 60 to 120 is painted, so the
    // left half stays see-through.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 120, 80);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgba(cr, 0.1, 0.5, 0.2, 1);
    cairo_rectangle(cr, 60, 0, 60, 80);
    cairo_fill(cr);
    cairo_destroy(cr);
    // The status is kept until the surface has been released, so the throw below does not leak it.
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("could not write the PNG fixture");
    return readFile(path);
}

// The encoder allocates its own output buffer. The bytes are copied into the string before the
// buffer goes back to libwebp. The row stride is passed on its own, as rows may be longer than
// width times four, and 95 is the quality of the lossy encoding.
std::string markedWebP(std::uint32_t width, std::uint32_t height) {
    const BitmapImage image = testing::markedBitmap(width, height, testing::Corner::topLeft);
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeRGBA(image.pixels.data(), static_cast<int>(width), static_cast<int>(height),
                                            static_cast<int>(image.bytesPerRow), 95.0f, &encoded);
    std::string bytes(reinterpret_cast<const char*>(encoded), size);
    WebPFree(encoded);
    return bytes;
}

struct PreviewCase {
    std::string name;
    // A function rather than stored bytes, since the list of cases is built before a test and its
    // folder exist.
    std::function<std::string(const fs::path& file)> write;  // writes the picture, answers its bytes
    std::optional<ImagePixelSize> size;                       // none: no preview
    const char* markedCorner;                                 // nullptr: not checked
};

// Covers the turning, the shrinking and the refusals of the preview. Sizes are given as they must
// be seen, after turning and after limiting the longer side to 720.
std::vector<PreviewCase> previewCases() {
    using testing::Corner;
    const auto jpeg = [](std::uint32_t width, std::uint32_t height, Corner marker, std::string tiff = {}) {
        // Captures by value, because the returned function is called long after the arguments of
        // the outer one are gone.
        return [=](const fs::path& file) {
            std::string bytes = ImageEncoder::encodeJPEG(testing::markedBitmap(width, height, marker), 95);
            // An empty block means a JPEG without Exif data, not one with an empty segment.
            if (!tiff.empty()) bytes = testing::withExifSegment(bytes, tiff);
            writeAtomically(file, bytes);
            return bytes;
        };
    };
    std::vector<PreviewCase> cases;
    for (const auto& orientation : testing::orientationCases()) {
        // A picture stored on its side has its dimensions swapped: 300 x 480 in the file has to
        // come out as 480 x 300. The marker is drawn in the stored corner that lands at the top
        // left once the picture is upright, so one expectation fits all the orientations.
        const bool sideways = orientation.storedSideways;
        cases.push_back({"JPEG with orientation " + std::to_string(orientation.orientation),
                         jpeg(sideways ? 300 : 480, sideways ? 480 : 300, orientation.storedMarker,
                              testing::orientationTIFF(orientation.orientation, orientation.orientation % 2 == 0)),
                         ImagePixelSize{480, 300}, "top left"});
    }
    // The longer side becomes 720 and the other follows: 2000 x 720 / 3000 = 480.
    cases.push_back({"large JPEG", jpeg(3000, 2000, Corner::bottomRight), ImagePixelSize{720, 480}, "bottom right"});
    // Here the height is the longer side: 1000 x 720 / 4000 = 180.
    cases.push_back({"tall JPEG", jpeg(1000, 4000, Corner::topRight), ImagePixelSize{180, 720}, "top right"});
    // Already below 720 on both sides, so the size stays as it is.
    cases.push_back({"small JPEG, not enlarged", jpeg(200, 100, Corner::topLeft), ImagePixelSize{200, 100}, "top left"});
    // One TIFF entry needs at least 22 bytes: 8 of header, 2 of count and 12 for the entry. With
    // 15 bytes no orientation can be read, and the picture is shown as stored instead of being
    // refused.
    cases.push_back({"JPEG with a broken Exif block, as stored",
                     jpeg(480, 300, Corner::bottomLeft, testing::orientationTIFF(6).substr(0, 15)),
                     ImagePixelSize{480, 300}, "bottom left"});
    cases.push_back({"WebP", [](const fs::path& file) {
                         // 1440 x 900 is halved to 720 x 450. The marker is drawn at the top left,
                         // and with no Exif data it has to stay there.
                         const std::string bytes = markedWebP(1440, 900);
                         writeAtomically(file, bytes);
                         return bytes;
                     },
                     ImagePixelSize{720, 450}, "top left"});
    // This picture has no corner marker, so only its size is checked here; its colours have a test
    // of their own.
    cases.push_back({"PNG with transparency", transparentPNG, ImagePixelSize{120, 80}, nullptr});
    cases.push_back({"corrupt JPEG", [](const fs::path& file) {
                         std::string bytes = ImageEncoder::encodeJPEG(testing::markedBitmap(64, 64, Corner::topLeft));
                         // Half of the data is gone, so the header is still that of a JPEG but the
                         // picture can't be decoded in full. The expected answer is no preview,
                         // not a partly filled one.
                         bytes.resize(bytes.size() / 2);
                         writeAtomically(file, bytes);
                         return bytes;
                     },
                     std::nullopt, nullptr});
    cases.push_back({"JPEG whose Exif block runs past the end", [](const fs::path& file) {
                         // With 0xFFF0 the block claims to reach beyond the end of the data.
                         // Unlike the short block above, which only loses its orientation, this
                         // leaves no preview.
                         const std::string bytes = testing::withExifSegment(
                             ImageEncoder::encodeJPEG(testing::markedBitmap(64, 64, Corner::topLeft)),
                             testing::orientationTIFF(6), 0xFFF0);
                         writeAtomically(file, bytes);
                         return bytes;
                     },
                     std::nullopt, nullptr});
    return cases;
}

// GoogleTest finds this by the parameter's type and prints the name; otherwise a failure would
// show the raw bytes of the struct.
void PrintTo(const PreviewCase& entry, std::ostream* out) { *out << entry.name; }

class GenerationReferencePreviewTest : public ::testing::TestWithParam<PreviewCase> {};

// One body serves the accepted and the refused pictures. The case's write function makes the file,
// the preview is asked for, and the address is then followed through the registry back to a file
// that can be decoded.
TEST_P(GenerationReferencePreviewTest, IsAnUprightJPEGOfAtMost720Pixels) {
    const PreviewCase& entry = GetParam();
    TempDirectory folder;
    const fs::path source = folder / "picture";
    // Kept for the comparison after the preview has been made.
    const std::string sourceBytes = entry.write(source);
    LocalPreviewRegistry registry(DesktopPolicyProvider::fallback());

    const auto previewUrl = GenerationReferenceImage::makeGenerationReferencePreviewURL(source, &registry);
    EXPECT_EQ(readFile(source), sourceBytes);  // the source is only read
    if (!entry.size) {
        EXPECT_FALSE(previewUrl) << *previewUrl;
        // Everything below needs a preview to look at.
        return;
    }
    ASSERT_TRUE(previewUrl);
    // The address ends in a token after its last slash, and the registry turns that token back
    // into the file.
    const auto previewFile = registry.frameURL(previewUrl->substr(previewUrl->rfind('/') + 1));
    ASSERT_TRUE(previewFile) << *previewUrl;
    EXPECT_EQ(previewFile->parent_path(), GenerationReferenceImage::previewsDirectory());
    EXPECT_EQ(previewFile->extension(), ".jpg");
    EXPECT_TRUE(UUID::parse(previewFile->stem().string()));
    // The parse does not settle the letter case; an unchanged name after lower-casing does.
    EXPECT_EQ(previewFile->stem().string(), lowercased(previewFile->stem().string()));
    const std::string bytes = readFile(*previewFile);
    // The three bytes that open a JPEG file: the start-of-image marker and the first byte of the
    // next one.
    ASSERT_TRUE(bytes.starts_with("\xFF\xD8\xFF")) << "not a JPEG";
    const BitmapImage preview = ImageDecoder::decode(bytes, ImageDecodeLimits(4096, 4096 * 4096));
    // Taken from the decoded pixels, which also proves that the preview can be read back in full.
    EXPECT_EQ((ImagePixelSize{preview.width, preview.height}), *entry.size);
    if (entry.markedCorner) {
        EXPECT_EQ(testing::markedCorner(preview), entry.markedCorner);
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, GenerationReferencePreviewTest, ::testing::ValuesIn(previewCases()),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must differ from each other. Other characters
                             // become underscores: "small JPEG, not enlarged" gives
                             // small_JPEG__not_enlarged.
                             std::string name;
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char can have.
                             for (const char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// A see-through PNG turns white in the JPEG preview, where its opaque half keeps its colour.
TEST(GenerationReferencePreviewTransparencyTest, SeeThroughPartsAreWhite) {
    // JPEG has no transparency, so the see-through pixels need some colour. Without a white ground
    // they would typically come out black, the colour stored under fully transparent pixels.
    TempDirectory folder;
    transparentPNG(folder / "clear.png");
    LocalPreviewRegistry registry(DesktopPolicyProvider::fallback());
    const auto previewUrl = GenerationReferenceImage::makeGenerationReferencePreviewURL(folder / "clear.png", &registry);
    ASSERT_TRUE(previewUrl);
    const auto previewFile = registry.frameURL(previewUrl->substr(previewUrl->rfind('/') + 1));
    ASSERT_TRUE(previewFile);
    const BitmapImage preview = ImageDecoder::decodeFile(*previewFile, ImageDecodeLimits(4096, 4096 * 4096));
    // The top left quadrant lies wholly in the transparent half and the bottom right one wholly in
    // the painted half. The paint of 0.1, 0.5 and 0.2 times 255 rounds to 26, 128 and 51. JPEG is
    // lossy, so a small distance is allowed.
    EXPECT_TRUE(testing::looksLike(testing::quadrantMean(preview, testing::Corner::topLeft), {255, 255, 255}, 4));
    EXPECT_TRUE(testing::looksLike(testing::quadrantMean(preview, testing::Corner::bottomRight), {26, 128, 51}, 8));
}

// ---- the upload, end to end

FakeReply plainReply(int status, std::string body) {
    // The signed address is a plain storage endpoint, so its answer is a bare status and text
    // rather than the JSON of the cloud API.
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.contentType = "text/plain";
    return reply;
}

// A real PNG of the given size, drawn with cairo.
std::string writePNG(const fs::path& path, int width, int height) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    // This coat covers the whole surface opaquely, so the rectangle painted over it at 0.7 mixes
    // the two colours but leaves no see-through pixel.
    cairo_set_source_rgba(cr, 0.9, 0.4, 0.1, 1);
    cairo_paint(cr);
    cairo_set_source_rgba(cr, 0.1, 0.3, 0.8, 0.7);
    cairo_rectangle(cr, width / 4.0, height / 4.0, width / 2.0, height / 2.0);
    cairo_fill(cr);
    cairo_destroy(cr);
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("could not write the PNG fixture");
    return readFile(path);
}

// Sets up an upload that would succeed: a registered account, a storage service that hands out a
// signed address, and a panel waiting for its scripted answer. A test changes what it needs, then
// calls h.build() and upload(). The services must be changed before the build, since the host is
// made from them there.
class DesktopBridgeUploadTest : public ::testing::Test {
public:
    // The descriptor as the storage route answers it. Routes run on the fake server's own threads, which reach the
    // test through sockets ThreadSanitizer does not follow (tests/tsan.supp): they read the test's descriptor under
    // a lock, which upload() takes before the request goes out and after its reply came, so that the test's changes
    // come before the route's read and the route's read before the test's next change.
    json storageDescriptor() const {
        // Answers a copy, so the caller can go on using it once the lock is released. The method
        // is public because routes in the refusal table call it through a reference to the test.
        std::lock_guard lock(descriptorMutex);
        return descriptor;
    }

protected:
    void SetUp() override {
        const auto session = CurlHTTPSession::shared();
        // The real client, pointed at the fake server, with one shared session for all three of
        // its session arguments. The token provider answers at once with a fixed token, so no
        // sign-in is involved.
        h.services.apiClient = std::make_shared<DesktopAPIClient>(
            server.baseURL(), session, session, session, plovtern::testing::patientSeconds(10.0),
            DesktopAPIBackendMode::serverApiLocal,
            []() -> async::Task<std::optional<std::string>> { co_return std::string("token-1"); },
            DesktopAPIClient::noAccessTokenInvalidator(), nullptr, nullptr, DesktopPersistenceScope::development);
        h.services.openPanel = panel;
        h.services.previewRegistry = registry;
        // The signed address is plain http on this machine, which only the development scope allows.
        h.services.persistenceScope = DesktopPersistenceScope::development;

        // These routes answer as a working service does. A test that needs another answer
        // registers the same method and path again before it starts the upload.
        server.route("GET", "/api/v1/desktop/account-context", [](const FakeRequest&) {
            return FakeCloudServer::ok({{"accountKind", "registered"}});
        });
        // The descriptor is read when the request arrives, not here, so a change made by the test
        // after SetUp still reaches the host.
        server.route("POST", "/api/v1/desktop/storage-objects/upload-requests", [this](const FakeRequest&) {
            return FakeCloudServer::ok(
                {{"object", {{"objectId", "obj-1"}, {"status", "pending"}}}, {"upload", storageDescriptor()}});
        });
        // Registered without the query, although the signed address carries one; the query is
        // recorded separately on the request.
        server.route("PUT", "/signed/obj-1", [](const FakeRequest&) { return plainReply(200, ""); });
        server.route("POST", "/api/v1/desktop/storage-objects/obj-1/complete-upload", [](const FakeRequest&) {
            return FakeCloudServer::ok(
                {{"object", {{"objectId", "obj-1"}, {"status", "uploaded"}}}, {"refId", "ref-1"}});
        });
    }

    json defaultDescriptor() const {
        // Holds only the address and the method. A size limit and headers are optional, and the
        // tests about them add their own.
        return {{"uploadUrl", server.url("/signed/obj-1?signature=abc")}, {"method", "PUT"}};
    }

    // The page's request for the slot, through the dispatcher; the HTTP work finishes on the session's thread.
    json upload(const std::string& slot = "source") {
        { std::lock_guard published(descriptorMutex); }
        auto handle = async::spawn(
            *h.executor, h.host->handle(bridgeRequest("uploadGenerationReferenceImage", {value({{"slot", slot}})})));
        // A steady clock, so that a change of the system time neither shortens nor lengthens the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + plovtern::testing::patientDuration(20);
        // The executor moves only when it is driven here, while the HTTP answers arrive from
        // another thread. The loop therefore runs what is ready, looks for the result and sleeps
        // briefly before the next round.
        while (true) {
            h.executor->runUntilIdle();
            if (handle.isDone()) break;
            // Makes a lost answer a failed test instead of one that hangs.
            if (std::chrono::steady_clock::now() > deadline) throw std::logic_error("the upload did not finish");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Without this run the removal would still be waiting, and a test that looks into the
        // uploads folder right after the reply would find the copy.
        h.executor->runUntilIdle();  // the queued removal of the copy
        { std::lock_guard answered(descriptorMutex); }
        return handle.result().reply.foundationValue();
    }

    std::vector<FakeRequest> requestsTo(const std::string& method, const std::string& path) const {
        std::vector<FakeRequest> matching;
        for (auto& request : server.requests()) {
            // The path is compared without its query, which is a field of its own. Matches stay in
            // the order in which the server lists them.
            if (request.method == method && request.path == path) matching.push_back(request);
        }
        return matching;
    }

    // Whatever the runs of this test left in the uploads folder.
    static std::vector<fs::path> leftUploadCopies() {
        std::vector<fs::path> left;
        // With an error code, a folder that does not exist gives an empty walk instead of an
        // exception. That happens when a refusal comes before the first copy, as the folder is
        // made only on first use.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(GenerationReferenceImage::uploadsDirectory(), error)) {
            left.push_back(entry.path());
        }
        return left;
    }

    // Declared before the descriptor, whose initial value asks the server for its address. Members
    // are initialised in this order.
    FakeCloudServer server;
    TempDirectory folder;
    BridgeHostHarness h;
    std::shared_ptr<HeadlessOpenPanel> panel = std::make_shared<HeadlessOpenPanel>();
    std::shared_ptr<LocalPreviewRegistry> registry =
        std::make_shared<LocalPreviewRegistry>(DesktopPolicyProvider::fallback());
    json descriptor = defaultDescriptor();
    // Mutable because the const read of the descriptor has to lock it.
    mutable std::mutex descriptorMutex;
};

// Follows one picture through the whole exchange, in the order of the requests: storage request,
// PUT to the signed address, completion, and last the preview in the reply.
TEST_F(DesktopBridgeUploadTest, APickedPNGGoesStraightToTheSignedAddressAndIsConfirmed) {
    const fs::path picked = folder / "Portrait.PNG";
    const std::string bytes = writePNG(picked, 1000, 500);
    descriptor["maxSizeBytes"] = bytes.size();  // equal is allowed
    // Only the x-goog-meta-slot header may arrive as given. Host and Content-Length belong to the
    // transport, and the value 5 is not text, so that header is dropped.
    descriptor["headers"] = {{"x-goog-meta-slot", "source"},
                             {"Host", "elsewhere.example"},
                             {"Content-Length", "1"},
                             {"x-ignored-number", 5}};
    panel->scriptAnswer(picked);
    h.build();

    const json reply = upload();
    ASSERT_EQ(reply.at("ok"), true) << reply;
    const json& result = reply.at("result");
    EXPECT_EQ(result.at("objectId"), "obj-1");
    EXPECT_EQ(result.at("fileName"), "Portrait.PNG");
    EXPECT_EQ(result.at("contentType"), "image/png");
    EXPECT_EQ(result.at("sizeBytes"), bytes.size());
    EXPECT_EQ(result.at("objectStatus"), "uploaded");
    EXPECT_EQ(result.at("refId"), "ref-1");

    // The storage request describes the file.
    const auto requested = requestsTo("POST", "/api/v1/desktop/storage-objects/upload-requests");
    ASSERT_EQ(requested.size(), 1u);
    const json body = json::parse(requested[0].body);
    EXPECT_EQ(body.at("kind"), "reference_image");
    EXPECT_EQ(body.at("contentType"), "image/png");
    EXPECT_EQ(body.at("sizeBytes"), bytes.size());
    EXPECT_EQ(body.at("scopeType"), "user");
    EXPECT_EQ(body.at("purpose"), "generation_reference");
    // Lower-cased from Portrait.PNG for the extension, while the file name in the metadata keeps
    // its spelling.
    EXPECT_EQ(body.at("extension"), "png");
    EXPECT_EQ(body.at("metadata"), (json{{"fileName", "Portrait.PNG"}, {"slot", "source"}}));
    // The key is made of a fixed prefix, the slot and a new UUID, so two uploads for the same slot
    // have different keys.
    const std::string key = body.at("idempotencyKey");
    ASSERT_TRUE(key.starts_with("generation-reference:source:")) << key;
    EXPECT_TRUE(UUID::parse(key.substr(std::string("generation-reference:source:").size())));

    // The file's exact bytes with its type; the descriptor's own headers, but not over the transport's.
    const auto puts = requestsTo("PUT", "/signed/obj-1");
    ASSERT_EQ(puts.size(), 1u);
    // The signature is in the query, so the address must be used exactly as the descriptor gave
    // it.
    EXPECT_EQ(puts[0].query, "signature=abc");
    EXPECT_EQ(puts[0].body, bytes);
    EXPECT_EQ(puts[0].header("Content-Type"), "image/png");
    EXPECT_EQ(puts[0].header("x-goog-meta-slot"), "source");
    // The server's real address and port, not the elsewhere.example from the descriptor.
    EXPECT_EQ(puts[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    // The true length of the file. The descriptor's 1 would make the server stop reading after the
    // first byte.
    EXPECT_EQ(puts[0].header("Content-Length"), std::to_string(bytes.size()));
    EXPECT_FALSE(puts[0].header("x-ignored-number"));

    // The completion repeats what was stored.
    const auto completed = requestsTo("POST", "/api/v1/desktop/storage-objects/obj-1/complete-upload");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(json::parse(completed[0].body), (json{{"contentType", "image/png"},
                                                    {"sizeBytes", bytes.size()},
                                                    {"metadata", {{"fileName", "Portrait.PNG"}, {"slot", "source"}}}}));

    // The preview is a JPEG no larger than 720 pixels, served through the registry.
    const std::string previewUrl = result.at("previewUrl");
    const std::string token = previewUrl.substr(previewUrl.rfind('/') + 1);
    const auto previewFile = registry->frameURL(token);
    ASSERT_TRUE(previewFile) << previewUrl;
    EXPECT_EQ(previewFile->parent_path(), GenerationReferenceImage::previewsDirectory());
    EXPECT_EQ(previewFile->extension(), ".jpg");
    EXPECT_TRUE(readFile(*previewFile).starts_with("\xFF\xD8"));
    // 1000 x 500 shrunk to a width of 720. Reading the header is enough here, since the pixels
    // have tests of their own.
    EXPECT_EQ(ImageDecoder::readFileHeader(*previewFile).size, (ImagePixelSize{720, 360}));

    EXPECT_TRUE(leftUploadCopies().empty());
    // The user is asked for a picture once for each request.
    EXPECT_EQ(panel->openCount(), 1u);
}

// A photo as cameras store it: on its side, with the Exif orientation saying it is turned clockwise to be seen.
TEST_F(DesktopBridgeUploadTest, APickedJPEGGoesUpWithAnUprightPreview) {
    const fs::path picked = folder / "IMG_0001.JPG";
    // Stored as 2000 x 3000 with the marker at the bottom left. Orientation 6 asks for a quarter
    // turn clockwise, which gives 3000 x 2000 and moves that corner to the top left; limited to
    // 720, it is 720 x 480.
    const std::string bytes = testing::withExifSegment(
        ImageEncoder::encodeJPEG(testing::markedBitmap(2000, 3000, testing::Corner::bottomLeft), 90),
        testing::orientationTIFF(6, true));
    writeAtomically(picked, bytes);
    panel->scriptAnswer(picked);
    h.build();

    const json reply = upload();
    ASSERT_EQ(reply.at("ok"), true) << reply;
    const json& result = reply.at("result");
    EXPECT_EQ(result.at("contentType"), "image/jpeg");
    // The upload sends the file untouched, with its Exif block and its stored orientation. Only
    // the preview is turned.
    EXPECT_EQ(requestsTo("PUT", "/signed/obj-1").at(0).body, bytes);

    const std::string previewUrl = result.at("previewUrl");
    const auto previewFile = registry->frameURL(previewUrl.substr(previewUrl.rfind('/') + 1));
    ASSERT_TRUE(previewFile) << previewUrl;
    EXPECT_EQ(previewFile->parent_path(), GenerationReferenceImage::previewsDirectory());
    EXPECT_EQ(previewFile->extension(), ".jpg");
    const BitmapImage preview = ImageDecoder::decodeFile(*previewFile, ImageDecodeLimits(4096, 4096 * 4096));
    EXPECT_EQ((ImagePixelSize{preview.width, preview.height}), (ImagePixelSize{720, 480}));
    EXPECT_EQ(testing::markedCorner(preview), "top left");
    EXPECT_TRUE(leftUploadCopies().empty());
}

// Naming the folders (the preview service does at every start) makes nothing in the temporary directory; the
// first copied picture makes them, and the quit removes them with everything in them. Run in a fresh process:
// the folder is the process's own.
TEST(GenerationReferenceImageTemporaryFolder, IsMadeOnFirstUseAndRemovedOnQuit) {
    // In this style the child starts the test program anew instead of going on from a fork, so no
    // earlier test in it has already made the folder. The child also runs the lines before the
    // exit check, and so has temporary directories of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDirectory temporary;
    // Apart from the other directory, because the picture itself would otherwise spoil the check
    // that nothing has been made there.
    TempDirectory pictures;
    const fs::path picked = pictures / "a.png";
    writePNG(picked, 8, 8);
    // The exit code says which part failed: 1 for naming the folders, 2 for the copy and the
    // preview, 4 for the removal. They add up, so 5 means the first and the last. TMPDIR is set
    // before a folder is first named, and only in the child, so the other tests keep theirs.
    EXPECT_EXIT(
        {
            ::setenv("TMPDIR", temporary.path().c_str(), 1);
            const auto previews = GenerationReferenceImage::previewsDirectory();
            const auto uploads = GenerationReferenceImage::uploadsDirectory();
            const bool namedOnly = fs::is_empty(temporary.path()) &&
                                   previews.parent_path() == GenerationReferenceImage::temporaryRoot() &&
                                   GenerationReferenceImage::temporaryRoot().parent_path() == temporary.path();
            LocalPreviewRegistry registry(DesktopPolicyProvider::fallback());
            const auto copy = uploads / GenerationReferenceImage::uploadCopyFileName("png");
            const auto file = GenerationReferenceImage::readGenerationReferenceImage(picked, copy, &registry);
            const bool made = fs::exists(copy) && file.previewUrl.has_value() && !fs::is_empty(previews);
            GenerationReferenceImage::removeTemporaryRoot();
            const bool removed = fs::is_empty(temporary.path());
            std::_Exit((namedOnly ? 0 : 1) | (made ? 0 : 2) | (removed ? 0 : 4));
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DesktopBridgeUploadTest, TheTemporaryFoldersArePrivateToTheUser) {
    const fs::path picked = folder / "a.png";
    writePNG(picked, 8, 8);
    panel->scriptAnswer(picked);
    h.build();
    // The folders do not exist until a picture is copied, so an upload has to succeed before their
    // permissions can be read.
    ASSERT_EQ(upload().at("ok"), true);
    for (const fs::path& directory :
         {GenerationReferenceImage::temporaryRoot(), GenerationReferenceImage::uploadsDirectory(),
          GenerationReferenceImage::previewsDirectory()}) {
        // Read, write and search for the owner and nothing for others, 0700. The mask leaves out
        // the set-id and sticky bits, which are not the concern here.
        EXPECT_EQ(fs::status(directory).permissions() & fs::perms::all, fs::perms::owner_all) << directory;
    }
}

TEST_F(DesktopBridgeUploadTest, AFileWithoutExtensionIsCopiedAsImageAndSentWithoutOne) {
    const fs::path picked = folder / "scan";
    writePNG(picked, 16, 16);
    panel->scriptAnswer(picked);
    // Without a registry there is nothing to serve a preview from. The upload must still succeed,
    // only with no previewUrl in its reply.
    h.services.previewRegistry = nullptr;
    h.build();

    const json reply = upload("supplemental");
    ASSERT_EQ(reply.at("ok"), true) << reply;
    EXPECT_FALSE(reply.at("result").contains("previewUrl"));
    const json body = json::parse(requestsTo("POST", "/api/v1/desktop/storage-objects/upload-requests").at(0).body);
    // Left out altogether, not sent as an empty text.
    EXPECT_FALSE(body.contains("extension"));
    EXPECT_EQ(body.at("metadata").at("slot"), "supplemental");
    EXPECT_TRUE(leftUploadCopies().empty());
}

// One way for an upload to fail: the service's answers are changed first, then the file is picked.
// Either the picture or the service is at fault; the rest stays as the fixture set it up.
struct RefusalCase {
    const char* name;
    // Writes the picked file into the folder and answers its path; nothing: the panel is cancelled.
    std::function<std::optional<fs::path>(const fs::path& folder)> pick;
    // Changes the service's answers before the run.
    std::function<void(DesktopBridgeUploadTest& test, FakeCloudServer& server, json& descriptor)> arrange;
    const char* code;
    const char* message;
    // None means that the error must have no details member at all, not that it is ignored.
    std::optional<json> details;
    bool reachesUpload;  // whether the PUT was sent
};

// Returns an optional although it has a path to give, so that it can stand directly as the pick
// function of a case.
std::optional<fs::path> pngFile(const fs::path& folder) {
    writePNG(folder / "photo.png", 32, 24);
    return folder / "photo.png";
}

// The fixture is already a GoogleTest test class, so the parameter comes in through the interface
// alone.
class DesktopBridgeUploadRefusalTest : public DesktopBridgeUploadTest,
                                       public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DesktopBridgeUploadRefusalTest, IsRefusedAndLeavesNoCopy) {
    const RefusalCase& entry = GetParam();
    // Runs before the host is built and before a request goes out, so no route can be reading the
    // descriptor while it changes.
    if (entry.arrange) entry.arrange(*this, server, descriptor);
    // An empty answer from the pick function scripts a cancelled panel.
    panel->scriptAnswer(entry.pick(folder.path()));
    h.build();

    const json reply = upload();
    ASSERT_EQ(reply.at("ok"), false) << reply;
    EXPECT_EQ(reply.at("error").at("code"), entry.code) << reply;
    EXPECT_EQ(reply.at("error").at("message"), entry.message) << reply;
    if (entry.details) {
        EXPECT_EQ(reply.at("error").at("details"), *entry.details) << reply;
    } else {
        EXPECT_FALSE(reply.at("error").contains("details")) << reply;
    }
    // Shows where the upload stopped. Problems with the account, the picture or the descriptor
    // must be found before the picture is sent; only the last two cases get as far as the PUT.
    EXPECT_EQ(requestsTo("PUT", "/signed/obj-1").size(), entry.reachesUpload ? 1u : 0u);
    EXPECT_TRUE(leftUploadCopies().empty());
}

// The cases follow the course of an upload: the picture, the account, the storage reply, the
// signed descriptor, the PUT and the completion.
const RefusalCase refusalCases[] = {
    {"RenamedText",
     [](const fs::path& folder) -> std::optional<fs::path> {
         // The name says PNG and the content does not. The type is taken from the bytes, so the
         // extension does not help.
         writeAtomically(folder / "x.png", "just some text, not an image");
         return folder / "x.png";
     },
     nullptr, "invalid_params", "Unsupported reference image type", json{{"contentType", "application/octet-stream"}},
     false},
    {"GIF",
     [](const fs::path& folder) -> std::optional<fs::path> {
         // A GIF is recognised, as its content type in the details shows, but it is not among the
         // types accepted. The length is given because the data holds zero bytes.
         writeAtomically(folder / "anim.gif",
                         std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00,\x00\x00\x00\x00"
                                     "\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                                     35));
         return folder / "anim.gif";
     },
     nullptr, "invalid_params", "Unsupported reference image type", json{{"contentType", "image/gif"}}, false},
    {"ZeroBytes",
     [](const fs::path& folder) -> std::optional<fs::path> {
         writeAtomically(folder / "empty.png", "");
         return folder / "empty.png";
     },
     nullptr, "invalid_params", "Reference image is empty", std::nullopt, false},
    {"Oversized",
     [](const fs::path& folder) -> std::optional<fs::path> {
         const auto path = *pngFile(folder);
         // Growing the file adds zeros behind a real PNG, so its leading bytes still say PNG and
         // the size is the reason for the refusal. One byte over the limit is the smallest file
         // that is too large.
         fs::resize_file(path, GenerationReferenceImage::maximumSizeBytes + 1);
         return path;
     },
     nullptr, "invalid_params", "Reference image is too large", std::nullopt, false},
    {"TruncatedPNG",
     [](const fs::path& folder) -> std::optional<fs::path> {
         const auto path = *pngFile(folder);
         // 12 bytes keep the 8-byte PNG signature, so the type is still found, but the width and
         // height begin at byte 16 and are gone.
         fs::resize_file(path, 12);
         return path;
     },
     nullptr, "invalid_params", "Reference image is unreadable", json{{"contentType", "image/png"}}, false},
    {"Cancelled", [](const fs::path&) -> std::optional<fs::path> { return std::nullopt; }, nullptr, "request_cancelled",
     "Image selection was cancelled", std::nullopt, false},
    {"UnregisteredAccount", pngFile,
     [](DesktopBridgeUploadTest&, FakeCloudServer& server, json&) {
         server.route("GET", "/api/v1/desktop/account-context", [](const FakeRequest&) {
             return FakeCloudServer::ok({{"accountKind", "guest"}});
         });
     },
     "invalid_request", "Registered account is required", json{{"code", "registered_account_required"}}, false},
    {"MalformedStorageRequestReply", pngFile,
     [](DesktopBridgeUploadTest&, FakeCloudServer& server, json&) {
         server.route("POST", "/api/v1/desktop/storage-objects/upload-requests", [](const FakeRequest&) {
             // The id is a number and the descriptor has no address. The failure names the storage
             // reply, not the descriptor.
             return FakeCloudServer::ok({{"object", {{"objectId", 7}}}, {"upload", {{"method", "PUT"}}}});
         });
     },
     "invalid_response", "Storage upload request response is invalid", std::nullopt, false},
    // The id goes into the completion's path: a dot segment would climb out of it.
    {"ObjectIdThatIsADotSegment", pngFile,
     [](DesktopBridgeUploadTest& test, FakeCloudServer& server, json&) {
         server.route("POST", "/api/v1/desktop/storage-objects/upload-requests", [&test](const FakeRequest&) {
             // The descriptor is the working one, so the id alone has to cause the refusal. The
             // route holds a reference to the test, which owns the server and so outlives its use.
             return FakeCloudServer::ok({{"object", {{"objectId", ".."}}}, {"upload", test.storageDescriptor()}});
         });
     },
     "invalid_response", "Storage upload request response is invalid", std::nullopt, false},
    {"DescriptorMethodPOST", pngFile,
     [](DesktopBridgeUploadTest&, FakeCloudServer&, json& descriptor) { descriptor["method"] = "POST"; },
     "invalid_response", "Signed upload descriptor is invalid", std::nullopt, false},
    {"DescriptorWithoutURL", pngFile,
     [](DesktopBridgeUploadTest&, FakeCloudServer&, json& descriptor) { descriptor.erase("uploadUrl"); },
     "invalid_response", "Signed upload descriptor is invalid", std::nullopt, false},
    {"PlainHTTPToAnotherHost", pngFile,
     [](DesktopBridgeUploadTest&, FakeCloudServer&, json& descriptor) {
         // Plain http is accepted for this machine alone, even in the development scope.
         descriptor["uploadUrl"] = "http://uploads.example.com/signed/obj-1";
     },
     "invalid_response", "Signed upload descriptor is invalid", std::nullopt, false},
    {"FileURL", pngFile,
     [](DesktopBridgeUploadTest&, FakeCloudServer&, json& descriptor) {
         // Not an HTTP address, so it is refused as a descriptor before the transport sees it.
         descriptor["uploadUrl"] = "file:///etc/passwd";
     },
     "invalid_response", "Signed upload descriptor is invalid", std::nullopt, false},
    {"HeaderWithLineBreak", pngFile,
     [](DesktopBridgeUploadTest&, FakeCloudServer&, json& descriptor) {
         // Written into a request as it stands, the break would end this header and start a second
         // one, so the whole descriptor is refused instead of this header being dropped.
         descriptor["headers"] = {{"x-meta", "a\r\nInjected: yes"}};
     },
     "invalid_response", "Signed upload descriptor is invalid", std::nullopt, false},
    {"SizeLimitBelowTheFile", pngFile,
     [](DesktopBridgeUploadTest&, FakeCloudServer&, json& descriptor) { descriptor["maxSizeBytes"] = 10; },
     "invalid_params", "Reference image exceeds signed upload size limit", std::nullopt, false},
    {"UploadAnswers500", pngFile,
     [](DesktopBridgeUploadTest&, FakeCloudServer& server, json&) {
         // The type, the size and the descriptor are all in order here. Only the answer to the PUT
         // is bad, and its status goes into the message.
         server.route("PUT", "/signed/obj-1", [](const FakeRequest&) { return plainReply(500, "no"); });
     },
     "api_error", "Reference image upload failed with HTTP 500", std::nullopt, true},
    {"MalformedCompletion", pngFile,
     [](DesktopBridgeUploadTest&, FakeCloudServer& server, json&) {
         server.route("POST", "/api/v1/desktop/storage-objects/obj-1/complete-upload", [](const FakeRequest&) {
             // Reached after the picture has been stored, so the PUT is expected. The local copy
             // must be gone in this case too.
             return FakeCloudServer::ok({{"object", {{"status", "uploaded"}}}, {"refId", nullptr}});
         });
     },
     "invalid_response", "Storage upload completion response is invalid", std::nullopt, true},
};

// The names in the table are already single words, so they need no replacing as the preview names
// do.
INSTANTIATE_TEST_SUITE_P(Cases, DesktopBridgeUploadRefusalTest, ::testing::ValuesIn(refusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Outside development not even this machine is sent a picture over plain http.
TEST_F(DesktopBridgeUploadTest, PlainHTTPToThisMachineIsRefusedOutsideDevelopment) {
    // Replaces the scope chosen in SetUp before the host is built. The descriptor is the usual
    // one, on this machine and over http, so the scope alone makes the difference.
    h.services.persistenceScope = DesktopPersistenceScope::production;
    panel->scriptAnswer(pngFile(folder.path()));
    h.build();
    const json reply = upload();
    ASSERT_EQ(reply.at("ok"), false) << reply;
    EXPECT_EQ(reply.at("error").at("code"), "invalid_response");
    EXPECT_EQ(reply.at("error").at("message"), "Signed upload descriptor is invalid");
    EXPECT_TRUE(requestsTo("PUT", "/signed/obj-1").empty());
    EXPECT_TRUE(leftUploadCopies().empty());
}

TEST_F(DesktopBridgeUploadTest, AnUnreachableUploadAddressIsAnAPIError) {
    // A port nobody listens on: take one from a server that is gone.
    std::string deadURL;
    {
        // The server is gone at the end of this block and its port closed, while the address lives
        // on in the string.
        FakeCloudServer gone;
        deadURL = gone.url("/signed/obj-1");
    }
    descriptor["uploadUrl"] = deadURL;
    panel->scriptAnswer(pngFile(folder.path()));
    h.build();
    const json reply = upload();
    ASSERT_EQ(reply.at("ok"), false) << reply;
    EXPECT_EQ(reply.at("error").at("code"), "api_error");
    // The rest of the message is the transport's own wording, which can differ from system to
    // system, so only the beginning is fixed.
    EXPECT_TRUE(reply.at("error").at("message").get<std::string>().starts_with("Reference image upload failed: "))
        << reply;
    EXPECT_TRUE(leftUploadCopies().empty());
}

TEST_F(DesktopBridgeUploadTest, WithoutAnOpenPanelThePickIsCancelled) {
    // A missing panel is treated like a user who closes it without choosing, so the page has one
    // case to handle instead of two.
    h.services.openPanel = nullptr;
    h.build();
    const json reply = upload();
    EXPECT_EQ(reply.at("error").at("code"), "request_cancelled");
    EXPECT_EQ(reply.at("error").at("message"), "Image selection was cancelled");
    // The pick comes before the storage request, so giving up there leaves no pending object with
    // the service.
    EXPECT_TRUE(requestsTo("POST", "/api/v1/desktop/storage-objects/upload-requests").empty());
}

}  // namespace
}  // namespace plovtern
