// Any bytes as a task object of a cloud reply (the task list, a task's detail, an event's "task"), read into a
// remote task record as the stream coordinator reads it, alone and over a stored record, then taken as a stream
// event on that record. A record needs a text "taskId"; whatever record comes out is stored by the sync file's
// coding and reads back the same.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "FuzzJSON.hpp"
#include "FuzzSupport.hpp"
#include "cloud/DesktopRemoteTaskRecordMapping.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/JSONTextWriter.hpp"

namespace {

void checkStorable(const plovtern::DesktopRemoteTaskRecord& record) {
    const auto reread =
        plovtern::DesktopRemoteTaskRecord::fromJSON(plovtern::readJSONText(plovtern::jsontext::text(record.json())));
    if (reread != record) plovtern::fuzz::contractBroken();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    const auto value = fuzz::jsonOf(data, size);
    if (!value) return 0;
    const DesktopRemoteTaskRecord stored{.taskId = "task-1",
                                         .kind = "pet_generation",
                                         .status = "running",
                                         .progressPercent = 40,
                                         .petId = "pet-1",
                                         .actionIds = std::vector<std::string>{"wave"},
                                         .createdAt = "2026-01-02T03:04:05Z",
                                         .updatedAt = "2026-01-02T03:04:06Z",
                                         .lastEventId = "7"};
    for (const auto& existing : {std::optional<DesktopRemoteTaskRecord>(), std::optional(stored)}) {
        auto record = DesktopRemoteTaskRecordMapping::remoteTaskRecord(*value, existing);
        if (!record) continue;
        const auto* object = value->object();
        const auto taskId = object ? object->find("taskId") : JSONValue::Object::const_iterator();
        if (!object || taskId == object->end() || !taskId->second.string()) fuzz::contractBroken();
        checkStorable(*record);
        DesktopRemoteTaskRecordMapping::applyGenerationEvent(*value, *record);
        checkStorable(*record);
    }
    auto existing = stored;
    DesktopRemoteTaskRecordMapping::applyGenerationEvent(*value, existing);
    checkStorable(existing);
    if (const auto* object = value->object()) {
        if (const auto status = object->find("status"); status != object->end() && status->second.string()) {
            (void)DesktopRemoteTaskRecordMapping::remoteTaskStatus(*status->second.string());
        }
    }
    return 0;
}
