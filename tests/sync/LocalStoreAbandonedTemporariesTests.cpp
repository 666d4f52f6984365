// A kill during a save of one of the local stores leaves the save's hidden temporary beside the store's file; the
// next start opens the store and removes it, and nothing else.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "sync/DesktopLocalSyncStore.hpp"
#include "platform/async/Async.hpp"
#include "support/AbandonedTemporaries.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::TempDirectory;

struct LocalStoreCase {
    std::string name;
    fs::path file;
    // Opens the store on the file, saves a change through it and tells whether the change was read back.
    std::function<void(const fs::path&)> save;
    std::function<bool(const fs::path&)> reopenAndFindSaved;
};

TEST(LocalStoreAbandonedTemporariesTest, OpeningAStoreRemovesWhatItsInterruptedSavesLeft) {
    TempDirectory folder;
    async::ManualExecutor executor;
    const std::vector<LocalStoreCase> cases{
        {"device state", folder / "Plovtern" / "Production" / "desktop-local-device-state.v1.json",
         [](const fs::path& file) { std::make_shared<DesktopLocalDeviceStateStore>(file)->setSelectedPetId("p1"); },
         [](const fs::path& file) {
             return std::make_shared<DesktopLocalDeviceStateStore>(file)->snapshot().selectedPetId ==
                    std::optional<std::string>("p1");
         }},
        {"sync files", folder / "Plovtern" / "Production" / "desktop-local-sync.v1.json",
         [&executor](const fs::path& file) {
             DesktopLocalSyncStore(file, executor).updateGenerationTaskStreamLastEventIdBlocking("event-7");
         },
         [&executor](const fs::path& file) {
             return DesktopLocalSyncStore(file, executor).storedGenerationTaskStreamLastEventId() ==
                    std::optional<std::string>("event-7");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.save(c.file);
        const auto planted = testing::plantAtomicTemporaries(c.file, AtomicTemporaryName::hidden);

        const CapturedLog log;
        EXPECT_TRUE(c.reopenAndFindSaved(c.file));
        testing::expectOnlyTheAbandonedTemporaryRemoved(planted);
        EXPECT_TRUE(log.contains(planted.abandoned.filename().string()));
    }
}

}  // namespace
}  // namespace plovtern
