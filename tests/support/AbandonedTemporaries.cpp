/*
 * Plants half-written temporaries beside a target file and later checks that just the abandoned
 * one has gone. The returned paths carry the expectation from planting to check, so the cleanup
 * under test has to run between the two calls.
 */
#include "support/AbandonedTemporaries.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

namespace plovtern::testing {

namespace {

constexpr const char* abandonedUUID = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
constexpr const char* inFlightUUID = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

void plant(const std::filesystem::path& path, bool old) {
    std::ofstream(path, std::ios::binary) << "{\"half\": ";
    // The extra hour puts the write time clearly past the age limit; otherwise the file keeps its
    // fresh time and stands for a write in flight.
    if (old) {
        std::filesystem::last_write_time(
            path, std::filesystem::file_time_type::clock::now() - abandonedAtomicTemporaryAge - std::chrono::hours(1));
    }
}

}  // namespace

PlantedTemporaries plantAtomicTemporaries(const std::filesystem::path& file, AtomicTemporaryName naming) {
    std::filesystem::create_directories(file.parent_path());
    const std::string name = file.filename().string();
    const std::string hidden = naming == AtomicTemporaryName::hidden ? "." : "";
    const std::string otherNaming = naming == AtomicTemporaryName::hidden ? "" : ".";
    const auto folder = file.parent_path();

    PlantedTemporaries planted;
    planted.abandoned = folder / (hidden + name + "." + abandonedUUID + ".tmp");
    planted.inFlight = folder / (hidden + name + "." + inFlightUUID + ".tmp");
    // Each differs from the abandoned name in one respect: leading dot, file name, letter case of
    // the UUID, or ending. With hidden naming, "a.json" gives a first look-alike starting
    // "a.json." instead of ".a.json.".
    planted.lookAlikes = {
        folder / (otherNaming + name + "." + abandonedUUID + ".tmp"),
        folder / (hidden + "other-" + name + "." + abandonedUUID + ".tmp"),
        folder / (hidden + name + ".3f2504e0-4f89-41d3-9a0c-0305e82c3301.tmp"),
        folder / (hidden + name + "." + abandonedUUID + ".tmp.keep"),
    };
    plant(planted.abandoned, true);
    plant(planted.inFlight, false);
    // Planted old, so that their names alone, not their age, can spare them.
    for (const auto& path : planted.lookAlikes) plant(path, true);
    return planted;
}

void expectOnlyTheAbandonedTemporaryRemoved(const PlantedTemporaries& planted) {
    EXPECT_FALSE(std::filesystem::exists(planted.abandoned)) << planted.abandoned;
    EXPECT_TRUE(std::filesystem::exists(planted.inFlight)) << planted.inFlight;
    for (const auto& path : planted.lookAlikes) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

}  // namespace plovtern::testing
