#pragma once

#include <chrono>
#include <string>

#include "director/DirectorPackCloudPayloads.hpp"
#include "platform/ISO8601.hpp"

namespace plovtern::testing {

// A binding with every field the receipts read set to a distinct value.
inline DesktopDirectorPackBindingPayload receiptBinding(const std::string& versionId = "dv_1") {
    DesktopDirectorPackBindingPayload binding;
    binding.bindingId = "db_7";
    binding.status = "active";
    binding.projectId = "dp_project";
    binding.packId = "pack_3";
    binding.versionId = versionId;
    binding.versionNo = 4;
    binding.runtimeMode = "directorOverlay";
    binding.packObject.objectId = "obj_pack";
    binding.packObject.sha256 = std::string(64, 'a');
    return binding;
}

// The wall-clock instant the tests' virtual time starts at.
inline std::chrono::system_clock::time_point receiptEpoch() { return *parseISO8601("2026-12-15T08:00:00Z"); }

inline std::string receiptTime(double secondsAfterEpoch) {
    return formatISO8601(receiptEpoch() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                              std::chrono::duration<double>(secondsAfterEpoch)));
}

}  // namespace plovtern::testing
