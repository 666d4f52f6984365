// Any bytes as the data of a release check's reply, read into the check result and its release as the update
// checker reads them. Either it reads or it fails with "release_update_invalid" and a message, nothing else.
#include <cstddef>
#include <cstdint>

#include "FuzzJSON.hpp"
#include "FuzzSupport.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "updates/DesktopReleaseContract.hpp"

namespace {

template <typename Read>
void readOrRefuse(Read read) {
    try {
        read();
    } catch (const plovtern::DesktopBridgeFailure& failure) {
        if (failure.code != "release_update_invalid" || failure.message.empty() || failure.details) {
            plovtern::fuzz::contractBroken();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    const auto value = fuzz::jsonOf(data, size);
    if (!value) return 0;
    readOrRefuse([&] { (void)DesktopUpdateCheckResult::fromJSON(*value); });
    readOrRefuse([&] { (void)DesktopUpdateRelease::fromJSON(*value); });
    // The release as the reply's member, whatever the reply around it.
    if (const auto* object = value->object()) {
        if (const auto release = object->find("release"); release != object->end()) {
            readOrRefuse([&] { (void)DesktopUpdateRelease::fromJSON(release->second); });
        }
    }
    return 0;
}
