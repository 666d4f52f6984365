/*
 * Gives sync store tests a fixture that can open and reopen a store over one file, plus ways to
 * write that file beforehand and read it afterwards.
 */
#pragma once

// A sync store in a temp folder, on a manual executor and a clock the test sets.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "sync/DesktopLocalSyncStore.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern::testing {

class DesktopLocalSyncStoreTest : public ::testing::Test {
public:
    std::filesystem::path file() const { return folder / "Plovtern" / "Production" / "desktop-local-sync.v1.json"; }

    DesktopLocalSyncStore& open() {
        // The old store is destroyed before the new one is built, so the two never work on the
        // file at the same time.
        store.reset();
        // The clock reads `now` at the time of the call, so a later change to it reaches the open
        // store.
        store = std::make_unique<DesktopLocalSyncStore>(file(), executor, [this] { return now; });
        return *store;
    }

    void writeFile(const std::string& text) {
        // The temp folder starts without the nested folders, so they are made before the write.
        std::filesystem::create_directories(file().parent_path());
        writeAtomically(file(), text);
    }
    void writeFile(const nlohmann::json& document) { writeFile(document.dump(2)); }

    nlohmann::json fileJSON() const { return nlohmann::json::parse(readFile(file())); }

    void setNow(const char* text) { now = *parseISO8601(text); }
    std::string nowText() const { return formatISO8601(now); }

    TempDirectory folder;
    async::ManualExecutor executor;
    std::chrono::system_clock::time_point now = *parseISO8601("2026-12-14T10:00:00Z");
    // Declared last and so destroyed first, while the executor and clock it uses still exist.
    std::unique_ptr<DesktopLocalSyncStore> store;
};

// A minimal valid document to build file fixtures from.
inline nlohmann::json emptyDocument() {
    return {{"schemaVersion", 1},
            {"outboxOperations", nlohmann::json::array()},
            {"remoteTasks", nlohmann::json::array()},
            {"localJobs", nlohmann::json::array()}};
}

}  // namespace plovtern::testing
