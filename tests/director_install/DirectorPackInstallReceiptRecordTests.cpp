/*
 * Pins down how an install receipt is built from a pack binding and how it is written to and read
 * back from JSON. The factory tests feed a fixed binding and instant to make() and compare the
 * fields and the nested input that is to be sent. The record test then passes a failed receipt
 * through json() and fromJSON(), and tries hand-written objects that must be read or refused. No
 * files, timers or shared state are involved, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "director_install/DirectorPackInstallReceiptRecord.hpp"
#include "director_install/DirectorPackInstallReceiptFixtures.hpp"
#include "platform/JSONParsing.hpp"
#include "policy/DesktopBridgeFailure.hpp"

#include <nlohmann/json.hpp>

using namespace plovtern;
using namespace plovtern::testing;

namespace {

// The result of fromAny is dereferenced unchecked, so the text must be JSON that converts to a
// JSONValue.
JSONValue parsed(const std::string& text) { return *JSONValue::fromAny(parseJSON(text)); }

}  // namespace

TEST(DirectorPackInstallReceiptFactory, BuildsTheRecordAndItsInputFromTheBinding) {
    // The stage argument "promote" loses to the "stage" member of the extra metadata, so the
    // expected stage is "overridden"; "durationMs" has no counterpart and is simply added. The
    // bare true comes out as cacheHit.
    const auto record = DirectorPackInstallReceiptFactory::make(
        receiptBinding(), "installed", "attempt-9", "promote", true, nullptr,
        JSONValue::Object{{"durationMs", 120}, {"stage", "overridden"}}, "2.3.1", receiptEpoch());

    // The id joins version, attempt and status: dv_1, attempt-9 and installed. The same string is
    // the idempotencyKey in the input below, so a repeat of one step in one attempt yields the
    // same key, while a new status yields another.
    EXPECT_EQ(record.localId, "director-install:dv_1:attempt-9:installed");
    EXPECT_EQ(record.versionId, "dv_1");
    EXPECT_EQ(record.retryCount, 0);
    EXPECT_EQ(record.nextRetryAt, std::nullopt);
    EXPECT_EQ(record.latestError, std::nullopt);
    EXPECT_EQ(record.createdAt, "2026-12-15T08:00:00Z");
    EXPECT_EQ(record.updatedAt, "2026-12-15T08:00:00Z");
    EXPECT_EQ(record.input, parsed(R"({
        "bindingId": "db_7", "status": "installed", "clientVersion": "2.3.1",
        "idempotencyKey": "director-install:dv_1:attempt-9:installed",
        "metadata": {"stage": "overridden", "cacheHit": true, "projectId": "dp_project", "packId": "pack_3",
                     "versionNo": 4, "runtimeMode": "directorOverlay", "packObjectId": "obj_pack",
                     "packSha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                     "durationMs": 120}})"));
}

TEST(DirectorPackInstallReceiptFactory, AFailedReceiptCarriesTheFailureCodeAndTheStartOfItsMessage) {
    // The limit is 1000 characters, not bytes: 999 letters plus the two-byte é are kept whole,
    // 1001 bytes in all, and the 500 x's are cut.
    const std::string longMessage = std::string(999, 'm') + "\xC3\xA9" + std::string(500, 'x');  // é is one character
    // "e" + combining acute accent is one character of two code points.
    const std::string combined = std::string(999, 'c') + "e\xCC\x81" + "tail";
    struct Case {
        std::string name;
        std::string status;
        std::exception_ptr error;
        std::optional<std::string> code;  // none: no error members at all
        std::string message;
    };
    // Only the status "failed" brings in error members. A failure without an exception still gets
    // a code and a message, and an exception that is no bridge failure keeps its own text under
    // the general code native_error. In the combining mark case the cut must fall after the
    // accent, not between it and its "e".
    const std::vector<Case> cases{
        {"no error given", "failed", nullptr, "native_error", "unknown"},
        {"bridge failure", "failed", std::make_exception_ptr(DesktopBridgeFailure("download_failed", "Gone")),
         "download_failed", "Gone"},
        {"other error", "failed", std::make_exception_ptr(std::runtime_error("disk full")), "native_error",
         "disk full"},
        {"long message", "failed", std::make_exception_ptr(DesktopBridgeFailure("x", longMessage)), "x",
         std::string(999, 'm') + "\xC3\xA9"},
        {"combining mark", "failed", std::make_exception_ptr(DesktopBridgeFailure("x", combined)), "x",
         std::string(999, 'c') + "e\xCC\x81"},
        {"not failed", "installing", std::make_exception_ptr(DesktopBridgeFailure("x", "ignored")), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = DirectorPackInstallReceiptFactory::make(receiptBinding(), c.status, "a1", "stage", false,
                                                                    c.error, {}, "1.0.0", receiptEpoch());
        const auto& input = *record.input.object();
        if (!c.code) {
            EXPECT_FALSE(input.contains("errorCode"));
            EXPECT_FALSE(input.contains("errorMessage"));
            continue;
        }
        EXPECT_EQ(input.at("errorCode"), JSONValue(*c.code));
        EXPECT_EQ(input.at("errorMessage"), JSONValue(c.message));
    }
}

TEST(DirectorPackInstallReceiptRecord, ReadsBackWhatItWritesAndRefusesMalformedRecords) {
    auto record = DirectorPackInstallReceiptFactory::make(receiptBinding(), "failed", "a1", "download", false,
                                                          nullptr, {}, "1.0.0", receiptEpoch());
    // Set by hand because a new record has a count of zero and no retry time or error, which would
    // leave these members untested in the round trip.
    record.retryCount = 3;
    record.nextRetryAt = "2026-12-15T08:01:00Z";
    record.latestError = "download_failed: Gone";
    EXPECT_EQ(DirectorPackInstallReceiptRecord::fromJSON(record.json()), record);

    // Has every required member but retryCount, so that each case can supply its own; used alone
    // it is the case for a missing count. The outer braces are added when the case is parsed.
    const std::string base =
        R"("localId": "l", "versionId": "v", "input": {"a": "b/c"}, "createdAt": "t", "updatedAt": "t")";
    struct Case {
        std::string members;
        bool readable;
    };
    // The retry time and the error may be absent or null, and unknown members are ignored. The
    // count must be a whole number: 2.5 and the string "2" are both refused, not converted.
    const std::vector<Case> cases{
        {base + R"(, "retryCount": 2)", true},
        {base + R"(, "retryCount": 2, "nextRetryAt": null, "latestError": null, "extra": 1)", true},
        {base + R"(, "retryCount": 2.5)", false},
        {base + R"(, "retryCount": "2")", false},
        {base, false},
        {base + R"(, "retryCount": 0, "nextRetryAt": 5)", false},
        {R"("localId": "l", "versionId": "v", "createdAt": "t", "updatedAt": "t", "retryCount": 0)", false},
        {R"("localId": 7, "versionId": "v", "input": 1, "createdAt": "t", "updatedAt": "t", "retryCount": 0)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        EXPECT_EQ(DirectorPackInstallReceiptRecord::fromJSON(parsed("{" + c.members + "}")).has_value(), c.readable);
    }
    EXPECT_FALSE(DirectorPackInstallReceiptRecord::fromJSON(parsed("[]")));
}
