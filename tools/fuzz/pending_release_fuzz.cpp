// Any bytes as the pending release hand-off record, loaded by its store beside a downloaded package. A record
// loads only with every key of its type, this schema version and a package name that is a plain name inside
// the release-updates folder naming a package that is there; it comes back the same through its writer's
// encoding, and checking the package against it reads only that package.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "FuzzSupport.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/PolicyDecoding.hpp"
#include "updates/PendingReleaseUpdateStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    fuzz::silenceLog();
    const auto updates = fuzz::freshScratchDirectory("release-updates");
    static const auto prototype = PendingReleaseUpdateStore::make({}, DesktopPolicyProvider::fallback());
    auto store = prototype;
    store.updatesDirectory = updates;
    // The packages the seeds name.
    fuzz::writeScratchFile("release-updates/app-1.2.3.dmg", "package bytes");
    fuzz::writeScratchFile("release-updates/Plovtern-0.2.0.zip", "");
    fuzz::writeScratchFile(std::filesystem::relative(store.metadataURL(), fuzz::scratchDirectory()),
                           fuzz::bytesOf(data, size));

    std::optional<PendingReleaseUpdate> record;
    try {
        record = store.load();
    } catch (const DesktopBridgeFailure& failure) {
        if (failure.code.rfind("release_", 0) != 0) fuzz::contractBroken();
        return 0;
    } catch (const DecodingError&) {
        return 0;
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    if (!record) fuzz::contractBroken();  // the file is there
    if (store.packageURL(*record).parent_path() != updates || !std::filesystem::is_regular_file(store.packageURL(*record))) {
        fuzz::contractBroken();
    }
    if (PendingReleaseUpdate::decode(record->encoded()) != *record) fuzz::contractBroken();
    (void)store.verifyPackage(*record);
    return 0;
}
