/*
 * Turns the untyped params of a bridge request into typed records, each built by a constructor
 * that either fills its fields or throws. The constructors share a few small readers: one takes
 * the object at position 0, others fetch a member by key and check its type, and ids then go
 * through the one id rule. Each constructor passes its own message down to these readers, so a
 * missing, mistyped or malformed member of one record mostly reads the same to the page. Optional
 * numbers are the exception, as a value of the wrong type there counts as absent. The web address
 * check is written out here and works on the text alone, without any lookup.
 */
#include "bridge/DesktopBridgeParameters.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <vector>

#include "cloud/DesktopAPIPathIds.hpp"
#include "director/DirectorJSONReading.hpp"
#include "platform/Text.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

// Marked as not returning, so the readers below may use a pointer right after the null test that
// calls this.
[[noreturn]] void reject(const char* message) { throw DesktopBridgeFailure("invalid_params", message); }

// Element 0 as an object; only element 0 is ever read.
const JSONValue::Object& objectParameter(const DesktopBridgeRequest& request, const char* message) {
    if (request.params.empty()) reject(message);
    const JSONValue::Object* object = request.params.front().object();
    if (object == nullptr) reject(message);
    return *object;
}

// Null means the key is absent; a key that holds a JSON null still gives a pointer. The pointer
// leads into the object and lasts no longer than the request does.
const JSONValue* lookUp(const JSONValue::Object& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

enum class Emptiness { allowed, refused };

std::string requiredString(const JSONValue::Object& object, const std::string& key, Emptiness emptiness,
                           const char* message) {
    const JSONValue* value = lookUp(object, key);
    const std::string* text = value == nullptr ? nullptr : value->string();
    // A missing key, a value that is not a string and a refused empty text all end in the same
    // failure.
    if (text == nullptr || (emptiness == Emptiness::refused && text->empty())) reject(message);
    return *text;
}

// A string member that passes the id rule.
std::string requiredId(const JSONValue::Object& object, const std::string& key, const char* message,
                       BridgeIdKind kind = BridgeIdKind::pathComponent) {
    std::string id = requiredString(object, key, Emptiness::refused, message);
    // The default kind is the cache component rule; pet ids and trigger ids must name their kind,
    // or they would be held to the wrong rule.
    if (!isAcceptedBridgeId(id, kind)) reject(message);
    return id;
}

// The "petId" member, which names the pet's folders in the cache roots.
std::string requiredPetId(const JSONValue::Object& object, const char* message) {
    return requiredId(object, "petId", message, BridgeIdKind::petId);
}

// Takes a JSON boolean only, with no conversion from numbers or texts and no default for a missing
// key.
bool requiredBool(const JSONValue::Object& object, const std::string& key, const char* message) {
    const JSONValue* value = lookUp(object, key);
    const bool* flag = value == nullptr ? nullptr : value->boolean();
    if (flag == nullptr) reject(message);
    return *flag;
}

// Compares exactly, case included: "Next" does not match "next".
template <std::size_t N>
bool isOneOf(const std::string& text, const std::array<std::string_view, N>& allowed) {
    for (const std::string_view candidate : allowed) {
        if (text == candidate) return true;
    }
    return false;
}

// A value present for a display preview must be finite and inside a two-element [low, high] range.
bool isWithin(double value, const std::vector<double>& range) {
    // Both ends belong to the range: with [0.5, 2.0] the value 2.0 passes and 2.01 does not. The
    // size is tested before the elements are read, so a range without exactly two elements refuses
    // every value.
    return std::isfinite(value) && range.size() == 2 && value >= range[0] && value <= range[1];
}

// A missing key and a value that is not a number look the same to the caller.
std::optional<double> optionalNumber(const JSONValue::Object& object, const std::string& key) {
    const JSONValue* value = lookUp(object, key);
    const double* number = value == nullptr ? nullptr : value->number();
    if (number == nullptr) return std::nullopt;
    return *number;
}

// Written out because the standard character tests depend on the locale and are undefined for
// negative char values, which bytes of non-ASCII text can be.
bool isASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// The value of one hex digit, 0 to 15, so 'F' gives 15; -1 marks a character that is not one.
int hexValue(char c) {
    if (isASCIIDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters a URI may hold per RFC 3986 (reserved and unreserved), "%" checked separately as an escape.
bool isURICharacter(char c) {
    // Spaces, quotes, backslashes, control characters and non-ASCII bytes are missing from this
    // list and so refuse the whole text.
    static constexpr std::string_view punctuation = "-._~:/?#[]@!$&'()*+,;=";
    return isASCIIAlpha(c) || isASCIIDigit(c) || punctuation.find(c) != std::string_view::npos;
}

// The lower-cased scheme of an absolute http(s) URL with a non-empty host, or nothing. Strict: only the
// characters a URI may hold, every "%" a full escape, and "//" plus a host after the scheme, so texts such as
// "http:example" or "https://" never reach the system's opener.
std::optional<std::string> webURLScheme(std::string_view text) {
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (c == '%') {
            // An escape needs three characters counted from the "%": a text ending in "%4" has two
            // left and is refused before the reads below could pass the end.
            if (text.size() - index < 3) return std::nullopt;
            if (hexValue(text[index + 1]) < 0 || hexValue(text[index + 2]) < 0) return std::nullopt;
            // Skips the two digits; the loop's own step then passes the "%".
            index += 2;
            continue;
        }
        if (!isURICharacter(c)) return std::nullopt;
    }

    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
    const std::size_t colon = text.find(':');
    // A colon at position 0 would mean an empty scheme. That test also covers text[0], as an empty
    // text has no colon and stops at the first condition.
    if (colon == std::string_view::npos || colon == 0 || !isASCIIAlpha(text[0])) return std::nullopt;
    std::string scheme;
    for (const char c : text.substr(0, colon)) {
        if (!isASCIIAlpha(c) && !isASCIIDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        // Among ASCII letters only the capitals are at or below 'Z', so "HTTPS" becomes "https"
        // and digits and signs stay as they are.
        scheme.push_back(isASCIIAlpha(c) && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (scheme != "http" && scheme != "https") return std::nullopt;

    const std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host;
    // A bracketed IPv6 host holds colons itself, so it is taken up to the "]": "[::1]:80" gives
    // "::1". Cutting at the first colon would leave only "[:" stripped to "[".
    if (authority.starts_with("[")) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
    } else {
        // Drops the port; "example.com:8080" gives "example.com", and ":80" gives an empty host,
        // refused below.
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) return std::nullopt;
    return scheme;
}

}  // namespace

// The length limit counts bytes and applies to each kind before any other test.
bool isAcceptedBridgeId(std::string_view id, BridgeIdKind kind) {
    if (id.size() > maximumAcceptedIdLength) return false;
    // The built-in fallback policy is used on purpose of the rule being fixed: a policy handed to
    // the application does not change which ids are accepted.
    const DesktopPolicyProvider& rules = DesktopPolicyProvider::fallback();
    if (kind == BridgeIdKind::directorTrigger) {
        // The identifier test looks at characters only, so names the cache policy forbids are
        // ruled out separately.
        const auto& forbidden = rules.policy.cache.forbiddenComponents;
        return DirectorJSONReading::isIdentifier(id, maximumAcceptedIdLength) &&
               std::find(forbidden.begin(), forbidden.end(), id) == forbidden.end();
    }
    if (kind == BridgeIdKind::petId) return isAcceptedPetId(id);
    // safeCacheComponent reports a refused id by throwing. That is turned into false, so the
    // caller can fail with the message of its own record; other exceptions pass through.
    try {
        (void)rules.safeCacheComponent(std::string(id));
    } catch (const DesktopBridgeFailure&) {
        return false;
    }
    return true;
}

InstallDesktopPetBridgeInput::InstallDesktopPetBridgeInput(const DesktopBridgeRequest& request) {
    static constexpr const char* message = "Invalid pet install input";
    petId = requiredPetId(objectParameter(request, message), message);
}

InstalledActionVersionsBridgeInput::InstalledActionVersionsBridgeInput(const DesktopBridgeRequest& request) {
    static constexpr const char* message = "Invalid installed action versions input";
    // Further params after the second are ignored.
    if (request.params.size() < 2) reject(message);
    const std::string* pet = request.params[0].string();
    const std::string* action = request.params[1].string();
    // The null tests come first, as the id tests dereference both pointers. The first id follows
    // the pet rule, the second the component rule.
    if (pet == nullptr || action == nullptr || !isAcceptedBridgeId(*pet, BridgeIdKind::petId) ||
        !isAcceptedBridgeId(*action)) {
        reject(message);
    }
    petId = *pet;
    actionId = *action;
}

PrepareActionVersionPreviewBridgeInput::PrepareActionVersionPreviewBridgeInput(const DesktopBridgeRequest& request) {
    static constexpr const char* message = "Invalid action preview input";
    const auto& object = objectParameter(request, message);
    petId = requiredPetId(object, message);
    actionId = requiredId(object, "actionId", message);
    actionVersionId = requiredId(object, "actionVersionId", message);
}

PreviewPetActionBridgeInput::PreviewPetActionBridgeInput(const DesktopBridgeRequest& request) {
    static constexpr const char* message = "Invalid pet action preview input";
    const auto& object = objectParameter(request, message);
    petId = requiredPetId(object, message);
    actionId = requiredId(object, "actionId", message);
    // A value of another case (a numeric text included) counts as no value: the default duration.
    const std::optional<double> duration = optionalNumber(object, "durationMs");
    // Leaves durationMs at its default of 8000.
    if (!duration) return;
    // The bounds test also refuses NaN and the infinities before the conversion.
    if (!(*duration >= 500 && *duration <= 10000) || std::floor(*duration) != *duration) {
        reject("Invalid pet action preview duration");
    }
    // The conversion is exact, since the value is whole and at most 10000 here.
    durationMs = static_cast<std::int64_t>(*duration);
}

ListDirectorManualTriggersBridgeInput::ListDirectorManualTriggersBridgeInput(const DesktopBridgeRequest& request) {
    static constexpr const char* message = "Invalid director manual trigger list input";
    petId = requiredPetId(objectParameter(request, message), message);
}

TriggerDirectorManualActionBridgeInput::TriggerDirectorManualActionBridgeInput(const DesktopBridgeRequest& request) {
    static constexpr const char* message = "Invalid director manual trigger input";
    const auto& object = objectParameter(request, message);
    petId = requiredPetId(object, message);
    triggerId = requiredId(object, "triggerId", message, BridgeIdKind::directorTrigger);
}

TriggerPetCrossScreenTraverseBridgeInput::TriggerPetCrossScreenTraverseBridgeInput(const DesktopBridgeRequest& request) {
    static constexpr const char* message = "Invalid pet cross-screen traverse input";
    static constexpr std::array<std::string_view, 4> targets{"next", "previous", "leftmost", "rightmost"};
    const auto& object = objectParameter(request, message);
    petId = requiredPetId(object, message);
    const JSONValue* target = lookUp(object, "targetScreen");
    const std::string* text = target == nullptr ? nullptr : target->string();
    // A missing or non-string target keeps the default, while a string outside the list is refused
    // below.
    if (text == nullptr) return;  // "next"
    if (!isOneOf(*text, targets)) reject("Invalid pet cross-screen target screen");
    targetScreen = *text;
}

NativeBehaviorSettingBridgeInput::NativeBehaviorSettingBridgeInput(const DesktopBridgeRequest& request) {
    static constexpr const char* message = "Invalid native behavior setting input";
    static constexpr std::array<std::string_view, 3> levels{"quiet", "balanced", "lively"};
    const auto& object = objectParameter(request, message);
    key = requiredString(object, "key", Emptiness::refused, message);
    value = requiredString(object, "value", Emptiness::refused, message);
    // The levels belong to this single key, so key and value are checked together; a new key would
    // need its own list of values.
    if (key != "activityLevel" || !isOneOf(value, levels)) reject(message);
}

SetLaunchAtLoginEnabledBridgeInput::SetLaunchAtLoginEnabledBridgeInput(const DesktopBridgeRequest& request) {
    static constexpr const char* message = "Invalid launch at login setting input";
    enabled = requiredBool(objectParameter(request, message), "enabled", message);
}

PreviewPetDisplaySettingsBridgeInput::PreviewPetDisplaySettingsBridgeInput(const DesktopBridgeRequest& request,
                                                                           const DesktopPolicyProvider& policyProvider) {
    static constexpr const char* message = "Invalid display settings preview input";
    const auto& object = objectParameter(request, message);
    petId = requiredPetId(object, message);
    scale = optionalNumber(object, "scale");
    opacity = optionalNumber(object, "opacity");
    // A value that is not a number was read as absent, so an object with only "scale": "1.5" as
    // text is refused here.
    if (!scale && !opacity) reject(message);
    // The ranges come from the provider passed in, unlike the id rule, which uses the fallback
    // policy.
    const auto& display = policyProvider.policy.display;
    if (scale && !isWithin(*scale, display.scaleRange)) reject("Invalid display scale preview");
    if (opacity && !isWithin(*opacity, display.opacityRange)) reject("Invalid display opacity preview");
}

UploadGenerationReferenceImageBridgeInput::UploadGenerationReferenceImageBridgeInput(const DesktopBridgeRequest& request) {
    static constexpr const char* message = "Invalid reference image upload input";
    // Checks the method name as well as the params, so the record cannot be built from a request
    // for another method.
    if (request.method != "uploadGenerationReferenceImage") reject(message);
    slot = requiredString(objectParameter(request, message), "slot", Emptiness::refused, message);
    if (slot != "source" && slot != "supplemental") reject(message);
}

BoolBridgeInput::BoolBridgeInput(const DesktopBridgeRequest& request) {
    static constexpr const char* message = "Expected boolean input";
    const bool* flag = request.params.empty() ? nullptr : request.params.front().boolean();
    if (flag == nullptr) reject(message);
    value = *flag;
}

SelectPetBridgeInput::SelectPetBridgeInput(const DesktopBridgeRequest& request) {
    static constexpr const char* message = "Invalid pet selection input";
    if (request.params.empty()) reject(message);
    const JSONValue& first = request.params.front();
    // A bare string is judged and finished here, so an empty or refused one fails at once.
    // Anything else has to be an object, which objectParameter checks.
    if (const std::string* bare = first.string()) {
        if (!isAcceptedBridgeId(*bare, BridgeIdKind::petId)) reject(message);
        petId = *bare;
        return;
    }
    petId = requiredPetId(objectParameter(request, message), message);
}

SetDesktopPetActiveBridgeInput::SetDesktopPetActiveBridgeInput(const DesktopBridgeRequest& request) {
    static constexpr const char* message = "Invalid pet active input";
    const auto& object = objectParameter(request, message);
    petId = requiredPetId(object, message);
    // "active" is required: leaving it out fails and does not count as false.
    active = requiredBool(object, "active", message);
}

ApplyActionVersionBridgeInput::ApplyActionVersionBridgeInput(const DesktopBridgeRequest& request) {
    static constexpr const char* message = "Invalid action version input";
    const auto& object = objectParameter(request, message);
    petId = requiredPetId(object, message);
    actionId = requiredId(object, "actionId", message);
    actionVersionId = requiredId(object, "actionVersionId", message);
}

SettingBridgeInput::SettingBridgeInput(const DesktopBridgeRequest& request) {
    static constexpr const char* message = "Invalid setting input";
    const auto& object = objectParameter(request, message);
    key = requiredString(object, "key", Emptiness::refused, message);
    const JSONValue* given = lookUp(object, "value");
    // Only a missing "value" is refused; one given as null is kept. The key is tested just for
    // being non-empty, so which keys exist is not decided here.
    if (given == nullptr) reject(message);
    value = *given;
}

std::optional<CloudRequestBridgeInput> CloudRequestBridgeInput::from(const DesktopBridgeRequest& request) {
    static constexpr const char* message = "Invalid cloud request input";
    // Tested before the params, so a request for another method yields nothing even when its
    // params would not fit.
    if (request.method != "cloudRequest") return std::nullopt;
    const auto& object = objectParameter(request, message);
    CloudRequestBridgeInput input;
    input.method = requiredString(object, "method", Emptiness::refused, message);
    // Upper-cased in ASCII so that later comparisons work on one form: "delete" is stored as
    // "DELETE", which petDeletePetId tests for.
    for (char& c : input.method) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    input.path = requiredString(object, "path", Emptiness::refused, message);
    const JSONValue* body = lookUp(object, "body");
    // Only a missing body becomes an empty object; a body given as null stays as it was.
    input.body = body == nullptr ? JSONValue(JSONValue::Object{}) : *body;
    return input;
}

std::optional<std::string> CloudRequestBridgeInput::pathPetId(const std::string& suffix) const {
    return desktopAPIPathPetId(path, suffix);
}

std::optional<std::string> CloudRequestBridgeInput::petDeletePetId() const {
    // Without this test a request that merely reads or updates a pet would be taken for its
    // deletion, as the path is the same.
    if (method != "DELETE") return std::nullopt;
    // The empty suffix asks for the path that ends with the pet id itself.
    return desktopAPIPathPetId(path, "");
}

DeleteActionVersionBridgeInput::DeleteActionVersionBridgeInput(const DesktopBridgeRequest& request) {
    static constexpr const char* message = "Invalid action version delete input";
    const auto& object = objectParameter(request, message);
    petId = requiredPetId(object, message);
    actionId = requiredId(object, "actionId", message);
    actionVersionId = requiredId(object, "actionVersionId", message);
}

OpenExternalUrlBridgeInput::OpenExternalUrlBridgeInput(const DesktopBridgeRequest& request) {
    static constexpr const char* message = "Invalid external URL input";
    url = requiredString(objectParameter(request, message), "url", Emptiness::refused, message);
    if (!webURLScheme(url)) reject(message);
}

}  // namespace plovtern
