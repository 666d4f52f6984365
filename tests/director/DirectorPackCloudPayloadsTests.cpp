/*
 * Tests the readers that turn cloud JSON about director packs into typed payloads: the projection
 * with its binding and manifest, and the download addresses of the pack and its objects. Small
 * builders return a fresh valid document on each call; a test changes a few members and reads the
 * result. Refusals are listed in tables and run through one shared helper that compares the
 * failure's code and message. Nested readers report failures in their own words, so a message also
 * tells which layer refused and, with two faults at once, which check ran first.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "director/DirectorPackCloudPayloads.hpp"
#include "director/DirectorPackManifestFixture.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FailureTesting.hpp"

using namespace plovtern;
using namespace plovtern::testing::directorpack;
using nlohmann::json;

namespace {

// Valid on purpose but not tidy: the pack hash is in capitals, which reading turns to lower case,
// and "x-extra" shows that an unknown member does not cause a refusal.
json binding() {
    return json{{"bindingId", "bind-1"},
                {"status", "active"},
                {"projectId", "proj-1"},
                {"packId", "pack-1"},
                {"versionId", "ver-3"},
                {"versionNo", 3},
                {"displayName", "Evening"},
                {"runtimeMode", "directorExclusive"},
                {"packObject", descriptor("obj-pack", "application/zip", 4096, std::string(64, 'C'))},
                {"manifest", manifest()},
                {"updatedAt", "2026-12-01T10:00:00Z"},
                {"x-extra", true}};
}

json projection() {
    return json{{"projectionKind", "director_pack"},
                {"petId", "pet-7"},
                {"binding", binding()},
                {"generatedAt", "2026-12-01T10:00:01Z"}};
}

json packAddress() {
    return json{{"versionId", "ver-3"},
                {"downloadUrl", "https://cdn.example.com/packs/ver-3.zip?sig=abc"},
                {"expiresAt", "2026-12-01T11:00:00Z"},
                {"sizeBytes", 4096},
                {"sha256", std::string(64, 'D')}};
}

json objectAddress(const std::string& objectId) {
    return json{{"objectId", objectId},
                {"downloadUrl", "https://cdn.example.com/o/" + objectId},
                {"expiresAt", "2026-12-01T11:00:00Z"},
                {"contentType", "image/png"},
                {"sizeBytes", 2048},
                {"sha256", std::string(64, 'E')}};
}

json addressResult() {
    // The inner braces become a JSON array because their elements are objects. nlohmann::json
    // makes an object only when each element is a two-item array that starts with a string.
    return json{{"versionId", "ver-3"}, {"assets", {objectAddress("obj-a"), objectAddress("obj-b")}}};
}

// Reader is a template parameter because the `read` functions passed in return different payload
// types; the helper drops the payload and looks only at the failure.
template <typename Reader>
void expectRefusals(const json& base, Reader read, const std::vector<Refusal>& cases) {
    for (const auto& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        // Each case works on its own copy, so one mutation cannot leak into the next case.
        auto document = base;
        refusal.mutation(document);
        const auto failure = plovtern::testing::failureOf([&] { (void)read(value(document)); });
        EXPECT_EQ(failure.code, refusal.code);
        EXPECT_EQ(failure.message, refusal.message);
        // A refusal carries a code and a message only. A reader that starts to attach details
        // would fail each table here.
        EXPECT_FALSE(failure.details.has_value());
    }
}

TEST(DirectorPackCloudPayloadsTest, ReadsAProjectionWithItsBindingAndManifest) {
    const auto document = projection();
    const auto payload = DesktopDirectorPackProjectionPayload::read(value(document));
    EXPECT_EQ(payload.projectionKind, "director_pack");
    EXPECT_EQ(payload.petId, "pet-7");
    EXPECT_EQ(payload.generatedAt, "2026-12-01T10:00:01Z");
    ASSERT_TRUE(payload.binding);
    const auto& bound = *payload.binding;
    EXPECT_EQ(bound.bindingId, "bind-1");
    EXPECT_EQ(bound.status, "active");
    EXPECT_EQ(bound.projectId, "proj-1");
    EXPECT_EQ(bound.packId, "pack-1");
    EXPECT_EQ(bound.versionId, "ver-3");
    EXPECT_EQ(bound.versionNo, 3);
    EXPECT_EQ(bound.displayName, "Evening");
    EXPECT_EQ(bound.runtimeMode, "directorExclusive");
    // The document holds 64 capital "C" characters. Hashes are stored in lower case, so code that
    // compares them can rely on one spelling.
    EXPECT_EQ(bound.packObject.sha256, std::string(64, 'c'));
    EXPECT_EQ(bound.packObject.sizeBytes, 4096);
    EXPECT_EQ(bound.updatedAt, "2026-12-01T10:00:00Z");
    // The manifest is read whole, and the member is kept a second time as received.
    EXPECT_EQ(bound.manifest, DirectorPackManifestPayload::read(value(manifest())));
    // The received manifest is reachable from the binding and from the parsed manifest, and both
    // copies must stay equal to the input.
    EXPECT_EQ(bound.manifestJSON, value(manifest()));
    EXPECT_EQ(bound.manifest.rawJSON, bound.manifestJSON);
}

TEST(DirectorPackCloudPayloadsTest, ProjectionWithoutABindingAndItsRefusals) {
    // A missing, null, text or array binding reads as no binding, not as a failure. An object is
    // handed to the binding reader, and a fault inside it refuses the whole projection, as the
    // last two cases of the table below show.
    for (const auto& mutation : {erase("/binding"), set("/binding", nullptr), set("/binding", "bind-1"),
                                 set("/binding", json::array({binding()}))}) {
        auto document = projection();
        mutation(document);
        EXPECT_FALSE(DesktopDirectorPackProjectionPayload::read(value(document)).binding);
    }
    // The kind is compared exactly, so neither other capitals nor one extra letter passes.
    // Failures of the binding and its manifest come through unchanged, and the scope failure even
    // keeps its own code, given as the fourth entry of its case. Cases without that entry expect
    // the default code of Refusal.
    expectRefusals(
        projection(), DesktopDirectorPackProjectionPayload::read,
        {
            {"not an object", [](json& d) { d = "director_pack"; }, "Director pack projection is invalid"},
            {"kind missing", erase("/projectionKind"), "Director pack projection is invalid"},
            {"petId a number", set("/petId", 7), "Director pack projection is invalid"},
            {"generatedAt null", set("/generatedAt", nullptr), "Director pack projection is invalid"},
            {"kind in capitals", set("/projectionKind", "Director_Pack"),
             "Director pack projection kind is unsupported"},
            {"kind other", set("/projectionKind", "director_packs"), "Director pack projection kind is unsupported"},
            {"binding status", set("/binding/status", "paused"), "Director pack binding status is unsupported"},
            {"binding manifest scope", set("/binding/manifest/scope/targetPetId", ""), "Director pack scope is invalid",
             "director_pack_scope_invalid"},
        });
}

// Cases with two faults pin the order of checks: the binding's own shape before its status, its
// mode before the manifest's mode, and the pack object before the manifest. Swapping these steps
// in the reader changes which message the caller gets.
TEST(DirectorPackCloudPayloadsTest, RefusesBindings) {
    constexpr const char* invalid = "Director pack binding is invalid";
    // For packObject and manifest the binding itself tests only presence: a missing one gives the
    // binding's message, while a text or null in its place gives the nested reader's. The
    // versionNo 1e19 is a whole number, but it lies above the signed 64-bit limit of about
    // 9.22e18, so a test for fractions alone would let it pass.
    expectRefusals(
        binding(), DesktopDirectorPackBindingPayload::read,
        {
            {"not an object", [](json& d) { d = json::array(); }, invalid},
            {"bindingId missing", erase("/bindingId"), invalid},
            {"status a number", set("/status", 1), invalid},
            {"projectId null", set("/projectId", nullptr), invalid},
            {"packId missing", erase("/packId"), invalid},
            {"versionId a number", set("/versionId", 3), invalid},
            {"versionNo fractional", set("/versionNo", 3.5), invalid},
            {"versionNo a text", set("/versionNo", "3"), invalid},
            {"versionNo past 64 bits", set("/versionNo", 1e19), invalid},
            {"displayName missing", erase("/displayName"), invalid},
            {"runtimeMode missing", erase("/runtimeMode"), invalid},
            {"packObject missing", erase("/packObject"), invalid},
            {"manifest missing", erase("/manifest"), invalid},
            {"updatedAt a number", set("/updatedAt", 0), invalid},
            // Shape first: a bad status does not hide a missing member further on.
            {"status before shape", both(set("/status", "paused"), erase("/updatedAt")), invalid},
            {"status other", set("/status", "Active"), "Director pack binding status is unsupported"},
            {"runtimeMode other", set("/runtimeMode", "directorexclusive"),
             "Director pack runtime mode is unsupported"},
            // The binding's own mode is tested before the manifest's.
            {"both modes wrong", both(set("/runtimeMode", "none"), set("/manifest/runtimeMode", "none")),
             "Director pack runtime mode is unsupported"},
            {"manifest mode wrong", set("/manifest/runtimeMode", "none"),
             "Director pack manifest constants are unsupported"},
            {"packObject bad", set("/packObject/sha256", "c"), "Director pack object descriptor is invalid"},
            {"packObject a text", set("/packObject", "obj"), "Director pack object descriptor is invalid"},
            {"manifest without actions", erase("/manifest/actions"), "Director pack manifest is invalid"},
            {"manifest null", set("/manifest", nullptr), "Director pack manifest is invalid"},
            {"pack object before manifest", both(set("/packObject/sizeBytes", -1), erase("/manifest/actions")),
             "Director pack object descriptor is invalid"},
        });
}

TEST(DirectorPackCloudPayloadsTest, BindingAcceptsWhatTheInstallerDecidesLater) {
    // Reading judges form and known words, not meaning. A disabled binding, a negative version
    // number and an empty binding id are all read as they stand, so code that uses the payload
    // must decide on them itself.
    auto document = binding();
    document["status"] = "disabled";
    document["versionNo"] = -4;
    document["runtimeMode"] = "directorOverlay";
    document["bindingId"] = "";
    document["projectId"] = "another-project";
    const auto payload = DesktopDirectorPackBindingPayload::read(value(document));
    EXPECT_EQ(payload.status, "disabled");
    EXPECT_EQ(payload.versionNo, -4);
    EXPECT_EQ(payload.runtimeMode, "directorOverlay");
    // The binding's mode and the manifest's are not compared with each other. The binding may say
    // "directorOverlay" while its manifest says "directorExclusive".
    EXPECT_EQ(payload.manifest.runtimeMode, "directorExclusive");
    // The project is not cross-checked either: the binding now names "another-project", and the
    // manifest's scope still holds "proj-1".
    EXPECT_EQ(payload.manifest.scope.projectId, "proj-1");
    EXPECT_EQ(payload.bindingId, "");
}

TEST(DirectorPackCloudPayloadsTest, PackDownloadAddress) {
    const auto payload = DirectorPackDownloadURLPayload::read(value(packAddress()));
    // The expected payload is filled by position, so it depends on the order in which the struct
    // declares its members. The hash sent as "D" comes back as "d".
    EXPECT_EQ(payload, (DirectorPackDownloadURLPayload{"ver-3", "https://cdn.example.com/packs/ver-3.zip?sig=abc",
                                                       "2026-12-01T11:00:00Z", 4096, std::string(64, 'd')}));
    // A pack size of 0 is accepted here, whereas an object address with size 0 is refused below.
    // The two readers therefore cannot share one lower bound.
    auto empty = packAddress();
    empty["sizeBytes"] = 0;
    EXPECT_EQ(DirectorPackDownloadURLPayload::read(value(empty)).sizeBytes, 0);

    constexpr const char* invalid = "Director pack download URL payload is invalid";
    // The double 9223372036854775808.0 is exactly 2^63, one more than the largest signed 64-bit
    // integer. That largest integer itself rounds to 2^63 as a double, so a check for "greater
    // than the maximum" made in doubles would accept this value; the upper bound has to be
    // exclusive.
    expectRefusals(
        packAddress(), DirectorPackDownloadURLPayload::read,
        {
            {"not an object", [](json& d) { d = nullptr; }, invalid},
            {"versionId missing", erase("/versionId"), invalid},
            {"downloadUrl a number", set("/downloadUrl", 1), invalid},
            {"expiresAt missing", erase("/expiresAt"), invalid},
            {"sizeBytes negative", set("/sizeBytes", -1), invalid},
            {"sizeBytes fractional", set("/sizeBytes", 1.25), invalid},
            {"sizeBytes 2^63", set("/sizeBytes", 9223372036854775808.0), invalid},
            {"sha256 short", set("/sha256", "dd"), invalid},
            {"downloadUrl plain http elsewhere", set("/downloadUrl", "http://cdn.example.com/p.zip"), invalid},
            {"downloadUrl a file", set("/downloadUrl", "file:///etc/passwd"), invalid},
            {"downloadUrl relative", set("/downloadUrl", "/packs/ver-3.zip"), invalid},
        });
}

TEST(DirectorPackCloudPayloadsTest, ObjectDownloadAddressesAndTheirResult) {
    const auto result = DirectorPackAssetDownloadURLResultPayload::read(value(addressResult()));
    EXPECT_EQ(result.versionId, "ver-3");
    ASSERT_EQ(result.assets.size(), 2U);
    // Assets keep the order in which they were received, which lets the test address them by
    // position.
    EXPECT_EQ(result.assets[0],
              (DirectorPackAssetDownloadURLPayload{"obj-a", "https://cdn.example.com/o/obj-a", "2026-12-01T11:00:00Z",
                                                   "image/png", 2048, std::string(64, 'e')}));
    EXPECT_EQ(result.assets[1].objectId, "obj-b");
    // An empty asset list is a valid answer, and so is an empty versionId. The object's own id is
    // stricter: the next table refuses it when empty.
    EXPECT_TRUE(
        DirectorPackAssetDownloadURLResultPayload::read(value(json{{"versionId", ""}, {"assets", json::array()}}))
            .assets.empty());

    constexpr const char* invalid = "Director pack asset download URL payload is invalid";
    // "127.0.0.1.example.com" starts like a loopback address but is an ordinary host name. The
    // host has to be judged as a whole, since a prefix test would let plain http through to it.
    expectRefusals(
        objectAddress("obj-a"), DirectorPackAssetDownloadURLPayload::read,
        {
            {"not an object", [](json& d) { d = "obj-a"; }, invalid},
            {"objectId empty", set("/objectId", ""), invalid},
            {"objectId missing", erase("/objectId"), invalid},
            {"downloadUrl missing", erase("/downloadUrl"), invalid},
            {"expiresAt a number", set("/expiresAt", 1), invalid},
            {"contentType missing", erase("/contentType"), invalid},
            {"sizeBytes 0", set("/sizeBytes", 0), invalid},
            {"sizeBytes a text", set("/sizeBytes", "2048"), invalid},
            {"sha256 not hex", set("/sha256", std::string(64, 'z')), invalid},
            {"downloadUrl ftp", set("/downloadUrl", "ftp://cdn.example.com/o"), invalid},
            {"downloadUrl http to a lookalike", set("/downloadUrl", "http://127.0.0.1.example.com/o"), invalid},
        });

    // The result's own message covers its shape only; a bad second entry surfaces with the message
    // for a single asset. Duplicates are judged by objectId alone: the last case has two different
    // addresses for "obj-a" and is still refused.
    expectRefusals(
        addressResult(), DirectorPackAssetDownloadURLResultPayload::read,
        {
            {"not an object", [](json& d) { d = json::array(); }, "Director pack asset download URL result is invalid"},
            {"versionId missing", erase("/versionId"), "Director pack asset download URL result is invalid"},
            {"assets an object", set("/assets", json::object()), "Director pack asset download URL result is invalid"},
            {"second asset bad", set("/assets/1/sizeBytes", 0), invalid},
            {"same objectId, other address",
             both(set("/assets/1/objectId", "obj-a"), set("/assets/1/downloadUrl", "https://other.example/x")),
             "Director pack asset download URL result contains duplicate assets"},
        });
}

TEST(DirectorPackCloudPayloadsTest, LoopbackAddressesMayBePlainHttp) {
    for (const char* url : {"http://127.0.0.1:8080/o", "http://127.2.3.4/o", "http://localhost/o", "http://[::1]:9/o",
                            "HTTP://LOCALHOST/o", "https://cdn.example.com/o"}) {
        SCOPED_TRACE(url);
        auto address = objectAddress("obj-a");
        address["downloadUrl"] = url;
        EXPECT_EQ(DirectorPackAssetDownloadURLPayload::read(value(address)).downloadUrl, url);
        auto pack = packAddress();
        pack["downloadUrl"] = url;
        EXPECT_EQ(DirectorPackDownloadURLPayload::read(value(pack)).downloadUrl, url);
    }
}

}  // namespace
