// Cloud requests that change a pet's configuration, pinning or action switches, answered on the device: the
// change is written to the device state, queued for the cloud, and answered in the shape of a cloud reply.
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/DesktopBridgeLocalMutations.hpp"
#include "bridge/DesktopBridgeLocalReads.hpp"
#include "bridge/DesktopBridgeOutbox.hpp"
#include "bridge/DesktopBridgeParameters.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "platform/Text.hpp"
#include "platform/UUID.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "sync/DesktopOfflineReadProjection.hpp"

namespace plovtern {

namespace {

// The closing slash is part of the prefix, so what follows it begins directly with the pet id.
constexpr std::string_view petPathPrefix = "/api/v1/desktop/pets/";

// Builds a request the device issues on its own behalf. The fresh UUID keeps its id apart from the
// caller's and from other internal ones, while the prefix tells which step sent it.
DesktopBridgeRequest internalRequest(const std::string& prefix, const std::string& method,
                                     std::vector<JSONValue> params) {
    return DesktopBridgeRequest{prefix + UUID::random().uuidString(), method, std::move(params)};
}

// Never returns, so the code after a failed check in petConfigPatch can dereference the value
// without a further test.
[[noreturn]] void invalidConfig(const char* message) { throw DesktopBridgeFailure("invalid_params", message); }

// The ids of a path the device answers pass the bridge's id rule before anything is read or stored under them.
void requireAcceptedPathId(const std::string& id, BridgeIdKind kind = BridgeIdKind::pathComponent) {
    if (!isAcceptedBridgeId(id, kind)) throw DesktopBridgeFailure("invalid_params", "Invalid cloud request input");
}

// The number of user-perceived characters (extended grapheme clusters) of UTF-8 text.
std::size_t characterCount(const std::string& text) {
    if (text.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    // The UText reads the caller's bytes in place instead of copying them, so `text` has to
    // outlive it. Handing it to a unique_ptr closes it on every return path.
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    // The root locale keeps the count, and with it the length limits, the same whatever language
    // the device is set to.
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // If ICU fails, the byte count takes over. It is never smaller than the number of characters,
    // so a fallback can refuse a text that would fit but cannot let an overlong one through.
    if (U_FAILURE(status) || !utext || !characters) return text.size();
    characters->setText(utext.get(), status);
    if (U_FAILURE(status)) return text.size();
    std::size_t count = 0;
    // The start of the text is not reported by next(), so each boundary it returns is the end of
    // one character. An emoji flag takes 8 bytes and counts as 1.
    for (auto boundary = characters->next(); boundary != icu::BreakIterator::DONE; boundary = characters->next()) {
        ++count;
    }
    return count;
}

// A text of 1 to `limit` characters once trimmed; the trimmed text.
std::optional<std::string> trimmedText(const JSONValue& value, std::size_t limit) {
    const auto* text = value.string();
    if (!text) return std::nullopt;
    // Trimming comes before counting: "  Momo \n" becomes "Momo" with 4 characters, and a text of
    // nothing but blanks counts 0 and is refused.
    std::string trimmed = trimmingWhitespaceAndNewlines(*text);
    const std::size_t count = characterCount(trimmed);
    if (count < 1 || count > limit) return std::nullopt;
    return trimmed;
}

bool isWithinRange(const JSONValue& value, const std::vector<double>& range) {
    const auto* number = value.number();
    // A range that does not have exactly two ends accepts nothing, and neither does a value that
    // is not a finite number. Both ends are included: with 0.5 to 2, the value 2 passes and 2.01
    // does not.
    if (!number || !std::isfinite(*number) || range.size() != 2) return false;
    return *number >= range[0] && *number <= range[1];
}

// A missing member and one of another type, such as the string "true", both give nothing, so a
// caller can tell "not given" from an explicit false.
std::optional<bool> booleanMember(const JSONValue& body, const std::string& key) {
    const auto* object = body.object();
    if (!object) return std::nullopt;
    const auto found = object->find(key);
    if (found == object->end() || !found->second.boolean()) return std::nullopt;
    return *found->second.boolean();
}

// The validated change of a pet's configuration. The keys are looked at in a fixed order and the first bad one
// fails the whole change; keys it does not know are left out.
PetConfigPatch petConfigPatch(const JSONValue& body, const DesktopPolicyProvider& policyProvider) {
    const auto* object = body.object();
    if (!object) invalidConfig("Invalid pet config input");
    PetConfigPatch patch;
    // Each accepted value is stored twice, flat in `values` for the device state and in its
    // profile or display group for the queued change. Writing both here keeps them in step. The
    // copy into `values` has to come first, because the value is moved into the group afterwards.
    auto accept = [&patch](JSONValue::Object& group, const std::string& key, JSONValue value) {
        patch.values.insert_or_assign(key, value);
        group.insert_or_assign(key, std::move(value));
    };
    auto find = [object](const std::string& key) -> const JSONValue* {
        const auto found = object->find(key);
        return found == object->end() ? nullptr : &found->second;
    };
    if (const auto* value = find("displayName")) {
        // The limit is 32 characters as the user sees them, not bytes, and the trimmed text is
        // what gets stored.
        auto name = trimmedText(*value, 32);
        if (!name) invalidConfig("Invalid pet display name");
        accept(patch.profile, "displayName", JSONValue(std::move(*name)));
    }
    if (const auto* value = find("personality")) {
        auto personality = trimmedText(*value, 16);
        if (!personality) invalidConfig("Invalid pet personality");
        accept(patch.profile, "personality", JSONValue(std::move(*personality)));
    }
    if (const auto* value = find("birthday")) {
        // An explicit null is a change of its own and is recorded as null, whereas a missing key
        // leaves the birthday out of the patch altogether.
        if (value->isNull()) {
            accept(patch.profile, "birthday", JSONValue());
        } else {
            // Static, so the expression is compiled once and not on every change. It is matched
            // against the trimmed text: " 2021-04-05 " passes and is stored as "2021-04-05".
            static const std::regex pattern("^[0-9]{4}-[0-9]{2}-[0-9]{2}$");
            const auto* text = value->string();
            if (!text) invalidConfig("Invalid pet birthday");
            std::string trimmed = trimmingWhitespaceAndNewlines(*text);
            if (!std::regex_match(trimmed, pattern)) invalidConfig("Invalid pet birthday");
            accept(patch.profile, "birthday", JSONValue(std::move(trimmed)));
        }
    }
    // The limits for scale and opacity come from the policy in force; a value outside them is
    // refused, not clamped.
    const auto& display = policyProvider.policy.display;
    if (const auto* value = find("scale")) {
        if (!isWithinRange(*value, display.scaleRange)) invalidConfig("Invalid pet display scale");
        accept(patch.display, "scale", *value);
    }
    if (const auto* value = find("opacity")) {
        if (!isWithinRange(*value, display.opacityRange)) invalidConfig("Invalid pet display opacity");
        accept(patch.display, "opacity", *value);
    }
    if (const auto* value = find("alwaysOnTop")) {
        if (!value->boolean()) invalidConfig("Invalid pet always-on-top setting");
        accept(patch.display, "alwaysOnTop", *value);
    }
    // Reached with nothing accepted when the body is empty or holds just unknown keys. A body of
    // {"birthday": null} is not empty in this sense, since the null was recorded as a value.
    if (patch.values.empty()) invalidConfig("Invalid pet config input");
    return patch;
}

// PATCH .../pets/<pet>/actions/<action>/runtime-preference with a Boolean "enabled"; the method is the caller's.
std::optional<ActionRuntimePreferenceBridgeInput> actionRuntimePreferenceInput(const CloudRequestBridgeInput& input) {
    static constexpr std::string_view suffix = "/runtime-preference";
    const std::string& path = input.path;
    if (!path.starts_with(petPathPrefix) || !path.ends_with(suffix)) return std::nullopt;
    // Prefix and suffix can share one slash: "/api/v1/desktop/pets/runtime-preference" begins with
    // the one and ends with the other but has 39 characters against 21 + 19 = 40. Without this
    // check the unsigned subtraction below would wrap around.
    if (path.size() < petPathPrefix.size() + suffix.size()) return std::nullopt;
    const std::string_view middle =
        std::string_view(path).substr(petPathPrefix.size(), path.size() - petPathPrefix.size() - suffix.size());
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Unlike a split that drops empties, this one keeps empty pieces, so a doubled slash raises
    // the count and the path no longer matches. "p1/actions/wave" gives exactly p1, actions and
    // wave.
    while (true) {
        const auto slash = middle.find('/', start);
        pieces.push_back(
            middle.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (pieces.size() != 3 || pieces[1] != "actions") return std::nullopt;
    // Decoding comes after the split, so an encoded slash inside an id cannot change how many
    // pieces the path has.
    auto petId = percentDecodedPathSegment(pieces[0]);
    auto actionId = percentDecodedPathSegment(pieces[2]);
    if (!petId || !actionId || petId->empty() || actionId->empty()) return std::nullopt;
    // Up to here a mismatch means the request is not this one and gives nothing. Once path and
    // body both fit, an id that breaks the rule throws instead, so the caller gets a refusal
    // rather than having the request treated as unhandled.
    const auto enabled = booleanMember(input.body, "enabled");
    if (!enabled) return std::nullopt;
    requireAcceptedPathId(*petId, BridgeIdKind::petId);
    requireAcceptedPathId(*actionId);
    return ActionRuntimePreferenceBridgeInput{std::move(*petId), std::move(*actionId), *enabled};
}

// The cloud's reply shape: the given result's numeric "status" (200 without one) and the body.
JSONValue localCloudResponse(const JSONValue& result, JSONValue::Object body) {
    // A status that came with a remote reply is carried over beside the rebuilt body, so a 404
    // stays a 404. A result that is no object, or has no numeric status, counts as 200.
    double status = 200;
    if (const auto* object = result.object()) {
        if (const auto found = object->find("status"); found != object->end() && found->second.number()) {
            status = *found->second.number();
        }
    }
    return JSONValue(JSONValue::Object{{"status", JSONValue(status)}, {"body", JSONValue(std::move(body))}});
}

// For answers made wholly on the device, where the status is fixed and the body may be any JSON
// value; localCloudResponse takes its status from an earlier result instead.
JSONValue okResponse(JSONValue body) {
    return JSONValue(JSONValue::Object{{"status", JSONValue(200.0)}, {"body", std::move(body)}});
}

// Throws when the host has no device state store: a change that cannot be recorded must not be
// answered as done.
std::shared_ptr<DesktopLocalDeviceStateStore> requiredStore(const DesktopBridgeHostServices& services) {
    if (!services.localDeviceStateStore) {
        throw DesktopBridgeContext::localDeviceStateStoreUnavailable();
    }
    return services.localDeviceStateStore;
}

// The pet's workspace from this device's files, else from the cloud.
async::Task<JSONValue> offlinePetWorkspaceOrRemote(const DesktopBridgeContext& host, std::string petId) {
    const auto projection = host.services().offlineReadProjection;
    // The cloud is asked both when there is no projection and when the projection does not know
    // the pet.
    if (projection) {
        std::optional<JSONValue> local = projection->petWorkspace(petId);
        if (local) co_return std::move(*local);
    }
    const auto api = host.services().apiClient;
    auto request = internalRequest("native-local-workspace-", "getPetWorkspace", {JSONValue(petId)});
    co_return co_await api->invoke(std::move(request));
}

// The workspace read, with a failure turned into nothing.
async::Task<std::optional<JSONValue>> workspaceIfReadable(const DesktopBridgeContext& host, std::string petId) {
    // Used after the change has been written, when an unreadable workspace must not make the
    // request fail; callers build a smaller answer from what they know. Cancellation still goes
    // through.
    std::optional<JSONValue> workspace;
    try {
        auto read = offlinePetWorkspaceOrRemote(host, std::move(petId));
        workspace = co_await std::move(read);
    } catch (const async::TaskCancelled&) {
        throw;
    } catch (const std::exception&) {
        workspace.reset();
    }
    co_return workspace;
}

}  // namespace

// Answers four requests: reading a configuration, and changing a configuration, a pin or an action
// switch. An empty result means the request is none of these. Each change goes in the same order,
// validate, write to the device state, queue for the cloud if the pet is synchronised, then build
// the reply, so a refused or failed write is never queued.
async::Task<std::optional<DesktopBridgeReply>> DesktopBridgeLocalMutations::handleLocalCloudMutation(
    DesktopBridgeRequest request) {
    const auto input = CloudRequestBridgeInput::from(request);
    if (!input) co_return std::nullopt;
    // Captures the request by reference, which holds across suspensions because the parameter
    // lives in the coroutine's own frame. The event list of these replies is empty.
    auto reply = [&request](JSONValue result) {
        return std::optional<DesktopBridgeReply>(
            DesktopBridgeReply{DesktopBridgeResponse::success(request.id, std::move(result)), {}});
    };

    if (input->method == "GET") {
        const auto petId = input->pathPetId("config");
        if (!petId) co_return std::nullopt;
        requireAcceptedPathId(*petId, BridgeIdKind::petId);
        // The configuration of a local pet, else of a built-in one (seeded into the cache on the way).
        auto lookUp = [projection = services_.offlineReadProjection, provider = services_.bundledOfficialPetProvider,
                       petId = *petId]() -> std::optional<JSONValue> {
            if (projection) {
                if (auto local = projection->petConfig(petId)) return local;
            }
            if (provider) return provider->petConfig(petId);
            return std::nullopt;
        };
        // Runs as file work because the lookup may read or seed cache files; the closure carries
        // its own copies of the providers and the id.
        std::optional<JSONValue> local = co_await context_->performFileIO(std::move(lookUp));
        JSONValue result;
        if (local) {
            result = okResponse(std::move(*local));
        } else {
            bool unreachable = false;
            try {
                const auto api = services_.apiClient;
                // The request is passed on without being moved from, since `reply` still needs its
                // id afterwards.
                auto remote = api->invoke(request);
                result = co_await std::move(remote);
            } catch (const async::TaskCancelled&) {
                throw;
            } catch (const std::exception&) {
                unreachable = true;
            }
            // A cloud that cannot be reached is answered as an empty configuration with status
            // 200, so settings held on this device can still be laid over it and returned.
            if (unreachable) result = okResponse(JSONValue(JSONValue::Object{}));
        }
        // Unwraps the reply: {"status": 200, "body": {"scale": 1}} gives {"scale": 1} as the base.
        // A result without a body is itself taken as the base.
        JSONValue base = result;
        if (const auto* object = result.object()) {
            if (const auto body = object->find("body"); body != object->end()) base = body->second;
        }
        // A plain read has no freshly written override to hand over; the PATCH branch below passes
        // the one its write returned.
        std::optional<JSONValue::Object> noOverride;
        auto config = co_await reads_->localPetConfig(std::move(base), *petId, std::move(noOverride));
        co_return reply(localCloudResponse(result, std::move(config)));
    }

    // Everything after this point is a change. actionRuntimePreferenceInput does not look at the
    // method itself and depends on this check.
    if (input->method != "PATCH") co_return std::nullopt;

    if (const auto petId = input->pathPetId("config")) {
        requireAcceptedPathId(*petId, BridgeIdKind::petId);
        // The whole body is validated before the store is touched, so one bad key leaves the
        // configuration entirely as it was.
        PetConfigPatch patch = petConfigPatch(input->body, services_.desktopPolicyProvider);
        const std::string updatedAt = DesktopBridgeContext::bridgeTimestamp();
        const auto store = requiredStore(services_);
        // The closure takes a copy of the flat values, because the patch itself is needed again
        // and moved into the outbox further down. The write returns the resulting override, which
        // the reply is built from.
        auto write = [petId = *petId, values = patch.values, updatedAt](DesktopLocalDeviceStateStore& state) {
            return state.setPetConfigOverride(petId, values, updatedAt);
        };
        JSONValue::Object override = co_await store->performIO(std::move(write));
        // Asked only after the write has succeeded. When the answer is no, the change stays on
        // this device and the reply is the same.
        if (co_await shouldQueueForCloud(*petId)) {
            co_await outbox_->enqueuePetConfigOutbox(*petId, std::move(patch));
        }
        std::optional<JSONValue> workspace = co_await workspaceIfReadable(*context_, *petId);
        // If the workspace or its "config" cannot be had, the override is laid over an empty
        // object and the reply still shows what was changed.
        JSONValue base(JSONValue::Object{});
        if (workspace && workspace->object()) {
            if (const auto config = workspace->object()->find("config"); config != workspace->object()->end()) {
                base = config->second;
            }
        }
        std::optional<JSONValue::Object> given = std::move(override);
        auto config = co_await reads_->localPetConfig(std::move(base), *petId, std::move(given));
        co_return reply(okResponse(JSONValue(JSONValue::Object{{"config", JSONValue(std::move(config))}})));
    }

    if (const auto petId = input->pathPetId("pinned")) {
        // A body without a Boolean "pinned" does not throw, unlike a bad configuration. It drops
        // out of this branch to the runtime-preference check below, and if that does not match
        // either, the request counts as unhandled.
        const std::optional<bool> flag = booleanMember(input->body, "pinned");
        if (flag) {
            requireAcceptedPathId(*petId, BridgeIdKind::petId);
            const bool pinned = *flag;
            const auto store = requiredStore(services_);
            auto write = [petId = *petId, pinned](DesktopLocalDeviceStateStore& state) {
                state.setPetPinned(petId, pinned);
            };
            co_await store->performIO(std::move(write));
            if (co_await shouldQueueForCloud(*petId)) {
                co_await outbox_->enqueuePetPinnedOutbox(*petId, pinned);
            }
            std::optional<JSONValue> library;
            // The pin is already stored at this point, so a library that cannot be read affects
            // just the reply, which then falls back to a minimal pet entry. Cancellation is still
            // passed on.
            try {
                if (const auto projection = services_.offlineReadProjection) {
                    auto read = [projection] { return projection->petLibrary(); };
                    library = co_await context_->performFileIO(std::move(read));
                } else {
                    const auto api = services_.apiClient;
                    auto libraryRequest = internalRequest("native-local-pinned-library-", "getPetLibrary", {});
                    auto remote = api->invoke(std::move(libraryRequest));
                    library = co_await std::move(remote);
                }
            } catch (const async::TaskCancelled&) {
                throw;
            } catch (const std::exception&) {
                library.reset();
            }
            JSONValue current;
            if (library) {
                // The library is overlaid with the device's state before the pet is picked out of
                // it.
                JSONValue overlaid = co_await reads_->localPetLibrary(std::move(*library));
                current = DesktopBridgeLocalReads::currentPet(overlaid, *petId);
            } else {
                // With no library to read, the id doubles as the name and one timestamp serves for
                // both dates. The entry is wrapped as a library of one selected pet, so currentPet
                // produces the answer in the same shape as in the branch above.
                const std::string now = DesktopBridgeContext::bridgeTimestamp();
                JSONValue pet(JSONValue::Object{{"petId", JSONValue(*petId)},
                                                {"name", JSONValue(*petId)},
                                                {"pinned", JSONValue(pinned)},
                                                {"createdAt", JSONValue(now)},
                                                {"updatedAt", JSONValue(now)}});
                JSONValue onePet(JSONValue::Object{{"pets", JSONValue(JSONValue::Array{std::move(pet)})},
                                                   {"selectedPetId", JSONValue(*petId)}});
                current = DesktopBridgeLocalReads::currentPet(onePet, *petId);
            }
            co_return reply(okResponse(std::move(current)));
        }
    }

    // The last request this handler knows. A path or body that does not fit ends in an empty
    // result, before the store is even asked for.
    const auto preference = actionRuntimePreferenceInput(*input);
    if (!preference) co_return std::nullopt;
    const auto store = requiredStore(services_);
    // The closure holds its own copy of the preference, which is read again below for the queue
    // and the reply.
    auto write = [preference = *preference](DesktopLocalDeviceStateStore& state) {
        state.setActionRuntimePreference(preference.petId, preference.actionId, preference.enabled);
    };
    co_await store->performIO(std::move(write));
    if (co_await shouldQueueForCloud(preference->petId)) {
        co_await outbox_->enqueueActionRuntimePreferenceOutbox(*preference);
    }
    std::optional<JSONValue> workspace = co_await workspaceIfReadable(*context_, preference->petId);
    // When no workspace can be read, one with just this action is made up from the request.
    // Version, frame count and rate are null because they are not known here, the id serves as
    // display name, and the switch carries the value that was just stored.
    if (!workspace) {
        JSONValue summary(JSONValue::Object{{"actionId", JSONValue(preference->actionId)},
                                            {"displayName", JSONValue(preference->actionId)},
                                            {"status", JSONValue("ready")},
                                            {"currentActionVersionId", JSONValue()},
                                            {"availableVersionCount", JSONValue(0.0)},
                                            {"frameCount", JSONValue()},
                                            {"fps", JSONValue()},
                                            {"previewFrameUrls", JSONValue(JSONValue::Array{})},
                                            {"previewFps", JSONValue()},
                                            {"updatedAt", JSONValue()},
                                            {"regenerable", JSONValue(false)},
                                            {"runtimeEnabled", JSONValue(preference->enabled)},
                                            {"runtimeToggleable", JSONValue(true)}});
        workspace = JSONValue(JSONValue::Object{{"petId", JSONValue(preference->petId)},
                                                {"actions", JSONValue(JSONValue::Array{std::move(summary)})}});
    }
    auto workspaceRequest = internalRequest("native-local-action-runtime-workspace-request-", "getPetWorkspace",
                                            {JSONValue(preference->petId)});
    // Both kinds of workspace, the one read and the one made above, pass through the same overlay,
    // so the action is reported as the workspace read would show it.
    JSONValue overlaid = co_await reads_->localPetWorkspace(std::move(*workspace), std::move(workspaceRequest));
    // Stays null if the overlaid workspace has no action with this id. The reply is then
    // {"action": null} with status 200, since the switch has been stored all the same.
    JSONValue action;
    if (const auto* object = overlaid.object()) {
        if (const auto actions = object->find("actions"); actions != object->end() && actions->second.array()) {
            for (const auto& candidate : *actions->second.array()) {
                const auto* fields = candidate.object();
                if (!fields) continue;
                const auto id = fields->find("actionId");
                // The type is tested before the dereference, so an entry with a missing or
                // non-string id is passed over. The first match is taken.
                if (id != fields->end() && id->second.string() && *id->second.string() == preference->actionId) {
                    action = candidate;
                    break;
                }
            }
        }
    }
    co_return reply(okResponse(JSONValue(JSONValue::Object{{"action", std::move(action)}})));
}

}  // namespace plovtern
