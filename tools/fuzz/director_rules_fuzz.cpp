// Any bytes as a director pack's rule graph, parsed and read the way a pack load reads it: refused with
// "cache_manifest_schema_invalid" and no details only, or read whole. A graph that reads keeps its counts
// inside their bounds and its ids unique, finds every entrypoint's sequence and each object by its own id,
// nests random steps no deeper than the limit, keeps each capability step's kind, payload and raw "type"
// in agreement, and lists the action ids of its sequences in walk order.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FuzzJSON.hpp"
#include "FuzzSupport.hpp"
#include "director/DirectorRuleGraph.hpp"
#include "platform/JSONParsing.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace {

using namespace plovtern;

// The action ids of the steps, walked recursively (the reader bounds the depth), checking each step.
void collect(const std::vector<DirectorRuleStep>& steps, std::size_t randomDepth, std::size_t maximumSteps,
             std::vector<std::string>& actionIds) {
    if (steps.empty() || steps.size() > maximumSteps) fuzz::contractBroken();
    for (const auto& step : steps) {
        if (const auto* play = std::get_if<DirectorRuleStep::PlayAction>(&step.value)) {
            if (play->actionId.empty()) fuzz::contractBroken();
            actionIds.push_back(play->actionId);
        } else if (const auto* random = std::get_if<DirectorRuleStep::Random>(&step.value)) {
            if (step.type() != "random") fuzz::contractBroken();
            if (randomDepth + 1 > DirectorRuleStep::maximumRandomNesting) fuzz::contractBroken();
            if (random->branches.size() < 2 || random->branches.size() > 16) fuzz::contractBroken();
            for (const auto& branch : random->branches) {
                if (!(branch.weight > 0 && branch.weight <= 10000)) fuzz::contractBroken();
                collect(branch.steps, randomDepth + 1, 200, actionIds);
            }
        } else if (const auto* capability = std::get_if<DirectorRuleStep::HostCapability>(&step.value)) {
            const auto type = capability->rawPayload.find("type");
            if (capability->payload.kind() != capability->kind || type == capability->rawPayload.end() ||
                type->second.string() == nullptr || *type->second.string() != toString(capability->kind) ||
                step.type() != toString(capability->kind)) {
                fuzz::contractBroken();
            }
        }
    }
}

void checkGraph(const DirectorRuleGraph& graph, const JSONValue::Object& document) {
    if (graph.schemaVersion != "director-rules.v1") fuzz::contractBroken();
    if (graph.entrypoints.empty() || graph.entrypoints.size() > 200) fuzz::contractBroken();
    if (graph.sequences.empty() || graph.sequences.size() > 200) fuzz::contractBroken();
    std::set<std::string> ids;
    for (const auto& sequence : graph.sequences) {
        if (!ids.insert(sequence.sequenceId).second || graph.sequence(sequence.sequenceId) != &sequence) {
            fuzz::contractBroken();
        }
        std::vector<std::string> walked;
        collect(sequence.steps, 0, 500, walked);
        if (DirectorRuleStep::actionIds(sequence.steps) != walked) fuzz::contractBroken();
    }
    ids.clear();
    for (const auto& entrypoint : graph.entrypoints) {
        if (!ids.insert(entrypoint.entrypointId).second || graph.entrypoint(entrypoint.entrypointId) != &entrypoint) {
            fuzz::contractBroken();
        }
        if (graph.sequence(entrypoint.sequenceId) == nullptr) fuzz::contractBroken();
        if (entrypoint.priority < 0 || entrypoint.priority > 10000) fuzz::contractBroken();
        if (const auto* pointer = std::get_if<DirectorPointerRuleTrigger>(&entrypoint.trigger.value)) {
            if (pointer->minDistancePx && pointer->maxDistancePx && *pointer->maxDistancePx < *pointer->minDistancePx) {
                fuzz::contractBroken();
            }
            if (pointer->interaction == DirectorPointerInteractionKind::dwell && !pointer->minDwellMs) {
                fuzz::contractBroken();
            }
        }
    }
    const auto metadata = document.find("metadata");
    if (graph.metadata != (metadata == document.end() ? std::nullopt : std::optional(metadata->second))) {
        fuzz::contractBroken();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto json = fuzz::jsonOf(data, size);
    if (!json) return 0;
    try {
        const auto graph = DirectorRuleGraph::read(*json);
        checkGraph(graph, *json->object());
    } catch (const DesktopBridgeFailure& failure) {
        if (failure.code != "cache_manifest_schema_invalid" || failure.details) fuzz::contractBroken();
    }
    return 0;
}
