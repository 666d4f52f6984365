/*
 * Turns the runtime's stored key-value memory into answers about past actions and events, and
 * builds the changes to store after a new one. RuntimeMemory is the reading side: it looks up keys
 * and indexes the recent actions list once for its counting and elapsed-time queries. The writing
 * functions take the request and, for actions and markers, that view, and put new values into a
 * Writes map, leaving the stored map as it was. The recent events list can also be lifted out with
 * take_recent_events before event_memory_writes runs and joined on again by restore_recent_events.
 */
#include "runtime_core/memory.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>

namespace plovtern_runtime::memory {

namespace {

using Object = json::Value::Object;
using Array = json::Value::Array;

// Reader and writer must agree on these keys to the letter. The lists under them are kept oldest
// first, with the newest entry at the back.
constexpr std::string_view recent_actions_key = "runtime.recentActions";
constexpr std::string_view recent_events_key = "runtime.recentEvents";
constexpr std::string_view resume_stack_key = "runtime.resumeStack";

// A fixed set of characters, so the result doesn't hang on the C locale as std::isspace does.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's text, so it's good only as long as that text is. A text of
// nothing but spaces ends up empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// The first `count` pieces of `text` split at `separator`; fewer when the text
// has fewer. Later pieces are ignored.
template <std::size_t count>
std::optional<std::array<std::string_view, count>> first_pieces(std::string_view text, char separator) {
    // The pieces are views into `text`; nothing is copied.
    std::array<std::string_view, count> pieces{};
    for (std::size_t i = 0; i < count; ++i) {
        const auto at = text.find(separator);
        if (at == std::string_view::npos) {
            // Only the last piece may lack a separator after it. Split in three at ':', "10:30"
            // stops here at i = 1 and gives nothing, while "10:30:05" gives "05" as its last
            // piece.
            if (i + 1 < count) return std::nullopt;
            pieces[i] = text;
            return pieces;
        }
        pieces[i] = text.substr(0, at);
        text.remove_prefix(at + 1);
    }
    // Reached when a separator also follows the last wanted piece: "2024-03-05-x" split in three
    // gives 2024, 03 and 05, and "x" is dropped.
    return pieces;
}

// Decimal digits after at most one sign ("+" only, for unsigned); nothing on
// an empty text, any other character or overflow.
template <class Int>
std::optional<Int> parse_integer(std::string_view text) {
    bool plus = false;
    // std::from_chars refuses a leading plus sign, so it has to come off first.
    if (!text.empty() && text.front() == '+') {
        plus = true;
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+') return std::nullopt;
    // For signed types from_chars reads the minus itself, so it stays in the text. This line
    // refuses "+-5", a minus for an unsigned type and a lone "-".
    if (text.front() == '-' && (plus || std::is_unsigned_v<Int> || text.size() == 1)) return std::nullopt;
    Int value{};
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops quietly at the first character it can't use, so "12x" would read as 12
    // without the check on `ptr`.
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// A finite decimal number with optional sign, fraction and exponent. The
// infinities and NaN are refused, and so is a value too large for a double:
// a clock reading is never one of them. A value too small reads as 0.
std::optional<double> parse_seconds(std::string_view text) {
    // The sign is taken off and put back at the end, as from_chars accepts no plus. A second sign,
    // as in "+-5", then fails for having no digits.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const auto isDigit = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
    std::size_t i = 0;
    std::size_t digits = 0;
    // Decimal magnitude of the leading significant digit, to tell overflow from underflow.
    long long magnitude = 0;
    // `magnitude` counts whole digits from the first nonzero one, or goes down for each zero right
    // after the point. "250" gives 3 and "0.001" gives -2, so a result above 0 means the value is
    // at least 1.
    bool significant = false;
    for (; isDigit(i); ++i, ++digits) {
        if (text[i] != '0') significant = true;
        if (significant) ++magnitude;
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; isDigit(i); ++i, ++digits) {
            if (text[i] != '0') significant = true;
            if (!significant) --magnitude;
        }
    }
    // Refuses an empty text, a lone "." and the words for infinity and NaN, which from_chars would
    // otherwise take.
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
        // An exponent mark must be followed by a digit. Otherwise from_chars would read "5e" as 5
        // and leave the "e" over.
        if (!isDigit(i)) return std::nullopt;
        long long exponent = 0;
        // Capped on each step so that a very long exponent can't overflow the integer; the cap is
        // still far outside the range of a double.
        for (; isDigit(i); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000'000LL);
        magnitude += negativeExponent ? -exponent : exponent;
    }
    if (i != text.size()) return std::nullopt;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ptr != text.data() + text.size()) return std::nullopt;
    // from_chars reports too large and too small with the same code and leaves `value` alone, so
    // the magnitude decides. "1e400" has 1 + 400 = 401 and is refused; "1e-400" has 1 - 400 = -399
    // and reads as 0.
    if (ec == std::errc::result_out_of_range) {
        if (magnitude > 0) return std::nullopt;
        value = 0.0;
    } else if (ec != std::errc{}) {
        return std::nullopt;
    }
    if (!std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

// The pointer leads into the map itself and must not be used after that entry is changed or
// removed.
const json::Value* find_in(const Object& values, std::string_view key) {
    const auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

std::optional<double> number_in(const Object& values, std::string_view key) {
    const auto* value = find_in(values, key);
    return value ? value->number() : std::nullopt;
}

// The elements of a list, a list kept as read giving its elements as read;
// empty for any other value.
Array list_elements(const json::Value& value) {
    if (const auto* array = value.array()) return *array;
    const json::Node* node = value.readNode();
    if (node == nullptr || node->kind != json::Node::Kind::array) return {};
    // Each element is wrapped together with the source text of the list it came from, so it stays
    // in its as-read form instead of being built here.
    Array elements;
    elements.reserve(node->elements.size());
    for (const auto& element : node->elements) elements.push_back(json::Value::asRead(element, value.readSource()));
    return elements;
}

// The stored array under `key`; empty when missing or of another kind.
Array stored_array(const Object& values, std::string_view key) {
    const auto* value = find_in(values, key);
    return value ? list_elements(*value) : Array();
}

// A text member of a record; nothing when missing or not a text.
const std::string* text_member(const Object& record, std::string_view key) {
    const auto* value = find_in(record, key);
    return value ? value->string() : nullptr;
}

std::optional<double> number_member(const Object& record, std::string_view key) {
    const auto* value = find_in(record, key);
    return value ? value->number() : std::nullopt;
}

// One element of the stored recent actions list, built or kept as read. Its
// fields read as a built record's would: a repeated key gives the last one.
class RecordView {
public:
    // For an element of a built list. Both pointers are set, and the accessors try the built
    // record first and turn to the node only when there is none.
    explicit RecordView(const json::Value& element) : record_(element.object()), node_(element.readNode()) {}
    explicit RecordView(const json::Node& element) : node_(&element) {}

    // Must be checked before the accessors: with no built record they follow `node_` without a
    // null test.
    bool isRecord() const { return record_ != nullptr || (node_ != nullptr && node_->kind == json::Node::Kind::object); }
    // Only on a record: the text under `key`, nothing when missing or not a text.
    std::optional<std::string_view> text(std::string_view key) const {
        if (record_ != nullptr) {
            const auto* text = text_member(*record_, key);
            return text ? std::optional<std::string_view>(*text) : std::nullopt;
        }
        // The last member under the key decides, even when it has the wrong kind. An earlier text
        // isn't used in its place.
        const json::Node* value = member(key);
        return value && value->kind == json::Node::Kind::string ? std::optional(value->text) : std::nullopt;
    }
    // Only on a record: the number under `key` in any form.
    std::optional<double> number(std::string_view key) const {
        if (record_ != nullptr) return number_member(*record_, key);
        const json::Node* value = member(key);
        return value && value->isNumber() ? std::optional(value->asDouble()) : std::nullopt;
    }

    // Only on a record: what text("actionName"), text("family") and
    // number("startedAt") answer, with a read record's members walked once.
    void fill(RuntimeMemory::RecentAction& entry) const {
        if (record_ != nullptr) {
            entry.action_name = text("actionName");
            entry.family = text("family");
            entry.started_at = number("startedAt");
            return;
        }
        // Forwards, each key's later member replacing an earlier one: the
        // last of a repeated key counts, as in member().
        for (const auto& member : node_->members) {
            const std::string_view key = member.key;
            const json::Node& value = member.value;
            if (key == "actionName") {
                // A later member of another kind clears the field. With "actionName" given first
                // as "yawn" and then as 5, the entry ends with no name, just as text() would
                // answer.
                entry.action_name = value.kind == json::Node::Kind::string ? std::optional(value.text) : std::nullopt;
            } else if (key == "family") {
                entry.family = value.kind == json::Node::Kind::string ? std::optional(value.text) : std::nullopt;
            } else if (key == "startedAt") {
                entry.started_at = value.isNumber() ? std::optional(value.asDouble()) : std::nullopt;
            }
        }
    }

private:
    const json::Node* member(std::string_view key) const {
        const auto& members = node_->members;
        // Backwards, so that the first match is the last of a repeated key. The test comes before
        // the decrement, which keeps the unsigned index from wrapping at 0.
        for (std::size_t i = members.size(); i-- > 0;) {
            // Record keys of one length mostly differ in their first byte.
            const std::string_view member = members[i].key;
            // The test for an empty key has to come before front(), which is undefined on an empty
            // view.
            if (member.size() == key.size() && (key.empty() || member.front() == key.front()) && member == key) {
                return &members[i].value;
            }
        }
        return nullptr;
    }

    const Object* record_ = nullptr;
    const json::Node* node_ = nullptr;
};

// The stored recent actions list, oldest first; empty when missing or not a list.
class RecentActions {
public:
    explicit RecentActions(const Object& values) {
        const auto* value = find_in(values, recent_actions_key);
        if (value == nullptr) return;
        // At most one of the two sources is used, with the built list going first in size() and
        // operator[]. When both stay null the size is 0, so no index is valid.
        list_ = value->array();
        if (const json::Node* node = value->readNode(); node != nullptr && node->kind == json::Node::Kind::array) {
            node_ = node;
        }
    }
    std::size_t size() const { return list_ ? list_->size() : node_ ? node_->elements.size() : 0; }
    RecordView operator[](std::size_t i) const {
        return list_ ? RecordView((*list_)[i]) : RecordView(node_->elements[i]);
    }

private:
    const Array* list_ = nullptr;
    const json::Node* node_ = nullptr;
};

void append_bounded(Array& list, json::Value record, std::size_t limit) {
    list.push_back(std::move(record));
    // Drops from the front, so the newest entries stay. With a limit of 5 and 6 entries, one is
    // erased.
    if (list.size() > limit) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - limit));
}

// The stored array under `key` with `record` appended, keeping the last
// `limit` entries: the same as stored_array then append_bounded, but only the
// entries that stay are copied.
Array stored_array_with(const Object& values, std::string_view key, json::Value record, std::size_t limit) {
    Array list;
    // Needed before the subtraction below, where 0 - 1 would wrap to a huge unsigned number.
    if (limit == 0) return list;
    const std::size_t keep = limit - 1;
    const auto* value = find_in(values, key);
    if (value != nullptr) {
        if (const auto* array = value->array()) {
            // One place is held back for the new record. With a limit of 5 and 9 stored entries,
            // keep is 4 and skip is 5, so entries 5 to 8 are copied and the record becomes the
            // fifth.
            const std::size_t skip = array->size() > keep ? array->size() - keep : 0;
            list.reserve(array->size() - skip + 1);
            list.insert(list.end(), array->begin() + static_cast<std::ptrdiff_t>(skip), array->end());
        } else if (const json::Node* node = value->readNode(); node != nullptr && node->kind == json::Node::Kind::array) {
            const std::size_t skip = node->elements.size() > keep ? node->elements.size() - keep : 0;
            list.reserve(node->elements.size() - skip + 1);
            for (std::size_t i = skip; i < node->elements.size(); ++i) {
                list.push_back(json::Value::asRead(node->elements[i], value->readSource()));
            }
        }
    }
    list.push_back(std::move(record));
    return list;
}

// A memory key "prefix.name.suffix", put together where it is used: most
// keys only look a value up or are copied into the writes, so they are built
// on the stack, and only a key too long for it takes memory of its own.
class MemoryKey {
public:
    MemoryKey(std::string_view prefix, std::string_view name, std::string_view suffix) {
        // The 2 stands for the two dots: "action.yawn.count" takes 6 + 4 + 5 + 2 = 17 characters.
        const std::size_t size = prefix.size() + name.size() + suffix.size() + 2;
        char* out = inline_;
        if (size > sizeof inline_) {
            long_.resize(size);
            out = long_.data();
        }
        char* at = out;
        for (const std::string_view part : {prefix, std::string_view("."), name, std::string_view("."), suffix}) {
            // An empty part may have a null data pointer, which memcpy must not be given even for
            // zero bytes.
            if (!part.empty()) std::memcpy(at, part.data(), part.size());
            at += part.size();
        }
        view_ = std::string_view(out, size);
    }
    // `view_` points into this object's own storage, so a copy would hold a view of the other
    // object's buffer.
    MemoryKey(const MemoryKey&) = delete;
    MemoryKey& operator=(const MemoryKey&) = delete;

    operator std::string_view() const { return view_; }  // NOLINT(google-explicit-constructor): used as a key

private:
    // Left uninitialised on purpose, as `view_` covers just the bytes written. A key of exactly
    // 112 characters still fits.
    char inline_[112];
    std::string long_;
    std::string_view view_;
};

// Returning a type that can't be copied works because the result is constructed directly in its
// destination (C++17 copy elision).
MemoryKey key_of(std::string_view prefix, std::string_view name, std::string_view suffix) {
    return MemoryKey(prefix, name, suffix);
}

std::uint64_t count_in(const Object& values, std::string_view prefix, std::string_view name) {
    const auto stored = number_in(values, key_of(prefix, name, "count"));
    // Written as a negated "greater than" so that NaN counts as 0 too, along with missing, zero
    // and negative values.
    if (!stored || !(*stored > 0.0)) return 0;
    // 2^64: anything at or above saturates.
    if (*stored >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    // A fraction is cut off, so a stored 3.7 counts as 3. The two checks above keep the value in
    // range, without which this cast would be undefined.
    return static_cast<std::uint64_t>(*stored);
}

// A count that was just incremented, stored in the common number form.
json::Value next_count(std::uint64_t count) { return number_value(static_cast<double>(count) + 1.0); }

// Seconds since the newest recent action whose `field` text equals `wanted`
// and that has a numeric start.
std::optional<double> seconds_since(const std::vector<RuntimeMemory::RecentAction>& actions, double now,
                                    std::optional<std::string_view> RuntimeMemory::RecentAction::*field,
                                    std::string_view wanted) {
    // The list is oldest first, so the walk starts at the back and the first match is the newest.
    for (std::size_t i = actions.size(); i-- > 0;) {
        const RuntimeMemory::RecentAction& entry = actions[i];
        // A missing field never equals `wanted`, not even an empty one. A match without a numeric
        // start is passed over, and an older match may answer instead.
        if (!entry.record || entry.*field != wanted || !entry.started_at) continue;
        // A start later than `now` gives 0 rather than a negative age.
        return std::max(now - *entry.started_at, 0.0);
    }
    return std::nullopt;
}

// Gives the "source" text stored with an action when the caller of record_action names no source
// of its own.
std::string_view channel_source_text(std::string_view channel) {
    return channel == "reaction" ? std::string_view("interaction") : std::string_view("director");
}

}  // namespace

// ---------------------------------------------------------------- pure helpers

std::optional<std::int64_t> days_from_civil(std::int32_t year, std::uint32_t month, std::uint32_t day) {
    // The day is checked against 31 for every month, without looking at the month's own length.
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    // Years are counted from March, so that a leap day falls at the very end of one; January and
    // February belong to the year before.
    const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
    // Integer division rounds towards zero, so negative years are shifted first to round down. For
    // y = -1 this gives era -1 and a year of era of 399, not -1.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = month > 2 ? static_cast<std::int64_t>(month) - 3 : static_cast<std::int64_t>(month) + 9;
    // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: 31 for April (mp
    // = 1) and 61 for May (mp = 2).
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + (153 * mp + 2) / 5 + static_cast<std::int64_t>(day);
    // A 400-year era has 146097 days, and the last constant makes 1970-01-01 day 0. That date has
    // y = 1969, era 4 and doe 135081, and 584388 + 135081 - 719469 = 0.
    return era * 146097 + doe - 719469;
}

// Reads date, 'T', time and an optional 'Z' as seconds since 1970-01-01. Any part that can't be
// read gives nothing. A zone offset is refused too: in "10:00:00+02:00" the third piece is
// "00+02", which parse_seconds rejects.
std::optional<double> parse_timestamp_seconds(std::string_view text) {
    const std::string_view trimmed = trim(text);
    const auto t = trimmed.find('T');
    if (t == std::string_view::npos) return std::nullopt;
    const std::string_view datePart = trimmed.substr(0, t);
    std::string_view timePart = trimmed.substr(t + 1);

    // A year with a minus sign doesn't get through, since the split at '-' leaves an empty first
    // piece.
    const auto date = first_pieces<3>(datePart, '-');
    if (!date) return std::nullopt;
    const auto year = parse_integer<std::int32_t>((*date)[0]);
    const auto month = parse_integer<std::uint32_t>((*date)[1]);
    const auto day = parse_integer<std::uint32_t>((*date)[2]);
    if (!year || !month || !day) return std::nullopt;

    // `trimmed` can't be empty here because a 'T' was found in it, so back() is valid.
    if (trimmed.back() == 'Z' && !timePart.empty()) timePart.remove_suffix(1);
    const auto time = first_pieces<3>(timePart, ':');
    if (!time) return std::nullopt;
    const auto hour = parse_integer<std::uint32_t>((*time)[0]);
    const auto minute = parse_integer<std::uint32_t>((*time)[1]);
    const auto seconds = parse_seconds((*time)[2]);
    if (!hour || !minute || !seconds) return std::nullopt;

    const auto days = days_from_civil(*year, *month, *day);
    if (!days) return std::nullopt;
    // For "1970-01-02T01:02:03.5Z" this is 86400 + 3600 + 120 + 3.5 = 90123.5.
    return ((static_cast<double>(*days) * 86400.0 + static_cast<double>(*hour) * 3600.0) +
            static_cast<double>(*minute) * 60.0) +
           *seconds;
}

// An unreadable time becomes 0, the start of 1970. Ages measured from it then mostly clamp to 0,
// as recorded starts lie later.
double event_time_seconds(const RuntimeInput& request) {
    return parse_timestamp_seconds(request.event.occurredAt).value_or(0.0);
}

// The first matching rule wins, so the order is part of the result. "idle_look_left" must meet the
// "idle_look_" rule before the general "idle" and "look" ones, and any name containing "work" is
// work whatever else it contains.
std::string action_family(std::string_view action) {
    const auto contains = [&](std::string_view part) { return action.find(part) != std::string_view::npos; };
    const auto begins = [&](std::string_view part) { return action.substr(0, part.size()) == part; };
    if (contains("work") || action == "wait_ack" || action == "report_pose") return "work";
    if (begins("idle_look_")) return "ambient_look";
    if (action == "yawn") return "ambient_idle";
    if (action == "idle") return "idle";
    if (action == "curious") return "ambient_curious";
    if (action == "self_groom") return "ambient_groom";
    if (action == "study_read") return "ambient_study";
    // Has to stay below the exact and prefix rules above; it takes the remaining names with "idle"
    // in them, even those that also contain "look" or "drag".
    if (contains("idle")) return "idle";
    if (contains("sleep")) return "resting";
    if (contains("look") || contains("blink")) return "attention";
    if (contains("drag") || contains("drop")) return "drag";
    if (begins("toy_swat_") || begins("toy_pounce_")) return "toy_play";
    if (begins("edge_")) return "space";
    if (begins("walk_") || action == "stroll") return "locomotion";
    if (contains("comfort") || contains("affection") || contains("confession")) return "care";
    if (action == "offer_cup" || action == "drink_present" || action == "stretch") return "notification";
    if (action == "greet" || contains("tap") || action == "eat") return "interaction";
    if (action == "happy") return "emotion";
    return "misc";
}

// These are the states record_active_playback may push on the resume stack. Leaving any other
// state adds no entry.
bool is_stable_state(std::string_view state) {
    return state == "idle" || state == "ambient" || state == "focused" || state == "resting" || state == "working" ||
           state == "hiding" || state == "reporting" || state == "do_not_disturb";
}

bool is_stable_state(RuntimeState state) { return is_stable_state(as_str(state)); }

// Gives whole numbers the integer form, so 5.0 is stored as 5 and 2.5 stays floating. Infinities
// and NaN become 0.
json::Value number_value(double value) {
    if (!std::isfinite(value)) return json::Value::integer(0);
    constexpr double two63 = 9223372036854775808.0;
    if (value == std::trunc(value) && std::abs(value) <= two63) {
        // 2^63 is one more than the largest int64, so casting it would be undefined; it becomes
        // the maximum instead. -2^63 fits and goes through the cast below.
        if (value >= two63) return json::Value::integer(std::numeric_limits<std::int64_t>::max());
        return json::Value::integer(static_cast<std::int64_t>(value));
    }
    return json::Value::floating(value);
}

// ---------------------------------------------------------------- the view

RuntimeMemory::RuntimeMemory(const RuntimeInput& request)
    : RuntimeMemory(request, event_time_seconds(request)) {}

// The request has to outlive this view, and its memory must stay unchanged while the view is in
// use, since the recent actions index keeps views of texts in it.
RuntimeMemory::RuntimeMemory(const RuntimeInput& request, double now)
    // Not owning: an empty owner aliasing the request's map.
    : values_(std::shared_ptr<const json::Value::Object>(std::shared_ptr<const void>(), &request.memory)),
      state_(request.state),
      now_(now) {}

// This form owns its map, so it doesn't depend on any request staying alive.
RuntimeMemory::RuntimeMemory(json::Value::Object values, RuntimeState state, double now)
    : values_(std::make_shared<const json::Value::Object>(std::move(values))), state_(state), now_(now) {}

const json::Value* RuntimeMemory::find(std::string_view key) const { return find_in(*values_, key); }

std::optional<double> RuntimeMemory::number(std::string_view key) const { return number_in(*values_, key); }

// Built on the first call and kept, even though the method is const. Later calls return the same
// vector, so a change to a borrowed map after that isn't seen.
const std::vector<RuntimeMemory::RecentAction>& RuntimeMemory::recent_actions() const {
    if (recent_actions_) return *recent_actions_;
    const RecentActions list(*values_);
    std::vector<RecentAction>& index = recent_actions_.emplace();
    index.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const RecordView record = list[i];
        // An element that isn't a record still gets a blank entry, with `record` left unset, so
        // positions match the stored list. Each query has to test that flag.
        RecentAction& entry = index.emplace_back();
        if (!record.isRecord()) continue;
        entry.record = true;
        record.fill(entry);
    }
    return index;
}

// Counts occurrences in the recent list, not the stored "action.<name>.count", so it can't exceed
// the length of that list.
std::uint64_t RuntimeMemory::action_count(std::string_view action) const {
    std::uint64_t count = 0;
    for (const RecentAction& entry : recent_actions()) {
        if (entry.record && entry.action_name == action) ++count;
    }
    return count;
}

std::uint64_t RuntimeMemory::count_for_prefix(std::string_view prefix, std::string_view name) const {
    return count_in(*values_, prefix, name);
}

// Counts entries of the action that started at or after now - window. With now at 1000 and a
// window of 60, a start at 940 counts and one at 939 doesn't.
std::uint64_t RuntimeMemory::action_idle_count(std::string_view action, double window_seconds) const {
    // fmax turns a negative or NaN window into 0, which leaves just the starts at `now` or later.
    const double since = now_ - std::fmax(window_seconds, 0.0);
    std::uint64_t count = 0;
    for (const RecentAction& entry : recent_actions()) {
        // Unlike action_count, a record without a text name is treated here as having an empty
        // one, so it matches an empty `action`.
        if (!entry.record || entry.action_name.value_or(std::string_view()) != action) continue;
        if (entry.started_at.value_or(0.0) >= since) ++count;
    }
    return count;
}

std::uint64_t RuntimeMemory::recent_family_count(const std::vector<std::string>& families,
                                                 double window_seconds) const {
    if (families.empty()) return 0;
    std::uint64_t count = 0;
    for (const RecentAction& entry : recent_actions()) {
        if (!entry.record) continue;
        const std::string_view name = entry.family.value_or(std::string_view());
        if (std::find(families.begin(), families.end(), name) == families.end()) continue;
        // A missing start reads as 0 and so looks very old. The window isn't clamped here: a
        // negative one matches only starts later than `now`.
        if (window_seconds >= now_ - entry.started_at.value_or(0.0)) ++count;
    }
    return count;
}

std::optional<double> RuntimeMemory::seconds_since_action(std::string_view action) const {
    return seconds_since(recent_actions(), now_, &RecentAction::action_name, action);
}

std::optional<double> RuntimeMemory::seconds_since_family(std::string_view family) const {
    return seconds_since(recent_actions(), now_, &RecentAction::family, family);
}

// A stored "elapsed" number wins and is returned as it stands, whatever `now` is. Otherwise the
// age comes from the "lastAt" text, and nothing is returned when that is missing or unreadable.
std::optional<double> RuntimeMemory::elapsed_for_prefix(std::string_view prefix, std::string_view name,
                                                        double now) const {
    if (const auto elapsed = number_in(*values_, key_of(prefix, name, "elapsed"))) return elapsed;
    const auto* lastAt = find_in(*values_, key_of(prefix, name, "lastAt"));
    if (lastAt == nullptr || lastAt->string() == nullptr) return std::nullopt;
    const auto at = parse_timestamp_seconds(*lastAt->string());
    if (!at) return std::nullopt;
    return std::max(now - *at, 0.0);
}

std::optional<double> RuntimeMemory::elapsed_for_prefix(std::string_view prefix, std::string_view name) const {
    return elapsed_for_prefix(prefix, name, now_);
}

// ---------------------------------------------------------------- writers

Writes event_memory_writes(const RuntimeInput& request) {
    const std::string type(as_str(request.event.type));
    const std::string& occurredAt = request.event.occurredAt;
    const double now = event_time_seconds(request);
    const Object& stored = request.memory;

    Writes writes;
    writes.insert_or_assign(key_of("event", type, "lastAt"), occurredAt);
    // The count comes from the stored memory, not from `writes`, so running this twice on the same
    // request gives the same number.
    writes.insert_or_assign(key_of("event", type, "count"), next_count(count_in(stored, "event", type)));
    const auto eventCount = number_in(stored, "runtime.eventCount");
    writes.insert_or_assign("runtime.eventCount", number_value(eventCount ? *eventCount + 1.0 : 1.0));
    writes.insert_or_assign("runtime.lastEventType", type);
    writes.insert_or_assign("runtime.lastEventAt", occurredAt);

    // Members appended in key order.
    Object event;
    event.reserve(4);
    event.append("input", type);
    event.append("outcome", "selected");
    event.append("route", type);
    event.append("timestamp", number_value(now));
    // The list written is a full replacement, made of the stored tail and this event. If
    // take_recent_events ran before, nothing is stored and the list holds this one record.
    writes.insert_or_assign(recent_events_key,
                            stored_array_with(stored, recent_events_key, std::move(event), recent_events_limit));
    return writes;
}

// Moves the list out of the request, so that event_memory_writes has no old entries to copy. The
// result must go to restore_recent_events afterwards, or the written list will lack the older
// events.
json::Value take_recent_events(RuntimeInput& request) {
    const auto stored = request.memory.find(recent_events_key);
    if (stored == request.memory.end() || stored->second.kind() != json::Value::Kind::array) return {};
    json::Value taken = std::move(stored->second);
    // The entry must go as well, or a moved-from value would stay under the key and be read as the
    // stored list.
    request.memory.erase(stored);
    return taken;
}

// With `carry` set, the two recent lists stay in as-read form and every other member is built. The
// list readers here accept both forms.
json::Value::Object read_memory(const json::Document& document, const json::Node& node, bool carry) {
    if (!carry || node.kind != json::Node::Kind::object) return json::readMap(document, node);
    Object memory;
    memory.reserve(node.members.size());
    // As a built map: a repeated key, the last one wins.
    for (const auto& member : node.members) {
        // A repeated key gets the same slot again and is overwritten: {"a":1,"a":2} ends with 2.
        json::Value& value = memory[member.key];
        if ((member.key == recent_events_key || member.key == recent_actions_key) &&
            member.value.kind == json::Node::Kind::array) {
            value = json::Value::asRead(member.value, document.text());
        } else {
            value.assign(member.value);
        }
    }
    return memory;
}

// Puts the taken events in front of those event_memory_writes has written. It needs that written
// list: when `writes` holds no built one, it changes nothing.
void restore_recent_events(Writes& writes, json::Value taken) {
    Array* built = taken.array();
    const json::Node* read = built != nullptr ? nullptr : taken.readNode();
    if (read != nullptr && read->kind != json::Node::Kind::array) read = nullptr;
    const std::size_t taken_count = built != nullptr ? built->size() : read != nullptr ? read->elements.size() : 0;
    if (taken_count == 0) return;
    const auto written = writes.find(recent_events_key);
    if (written == writes.end() || written->second.array() == nullptr) return;

    // The last records of the taken list followed by the appended ones, at most the limit.
    Array& appended = *written->second.array();
    const std::size_t total = taken_count + appended.size();
    // If the limit were 50, with 50 taken and 1 appended, total would be 51 and skip 1: taken
    // entries 1 to 49 stay, followed by the new one.
    const std::size_t skip = total > recent_events_limit ? total - recent_events_limit : 0;
    Array events;
    events.reserve(total - skip);
    for (std::size_t i = skip; i < taken_count; ++i) {
        if (built != nullptr) {
            events.push_back(std::move((*built)[i]));
        } else {
            events.push_back(json::Value::asRead(read->elements[i], taken.readSource()));
        }
    }
    // Starts above 0 only when the appended records alone exceed the limit. With a limit of 3, 1
    // taken and 5 appended, skip is 3 and j starts at 2, leaving the last three.
    for (std::size_t j = skip > taken_count ? skip - taken_count : 0; j < appended.size(); ++j) {
        events.push_back(std::move(appended[j]));
    }
    // Has to come last, since `appended` refers to the very array that is replaced here.
    written->second = json::Value(std::move(events));
}

// The counts and the list are worked out from `memory`, not from `writes`. A second call on the
// same `writes` therefore replaces the list of the first instead of adding to it.
void record_action_with_source(Writes& writes, const RuntimeInput& request, const RuntimeMemory& memory,
                               std::string_view action, std::string_view family, std::string_view state,
                               std::string_view node_id, std::string_view channel, std::string_view source) {
    const std::string actionText(action);
    const std::string stateText(state);
    const std::string& occurredAt = request.event.occurredAt;

    writes.insert_or_assign("runtime.lastActionId", actionText);
    writes.insert_or_assign("runtime.currentActionId", actionText);
    writes.insert_or_assign("runtime.lastState", stateText);
    writes.insert_or_assign("runtime.state", stateText);
    writes.insert_or_assign("runtime.lastActionChannel", std::string(channel));
    writes.insert_or_assign("runtime.lastSelectedNodeId", std::string(node_id));

    writes.insert_or_assign(key_of("action", action, "lastAt"), occurredAt);
    // One more than the occurrences in the recent list, so this count can fall again as old
    // records drop out. The family count below goes on from its stored number instead.
    writes.insert_or_assign(key_of("action", action, "count"), next_count(memory.action_count(action)));
    writes.insert_or_assign(key_of("family", family, "lastAt"), occurredAt);
    writes.insert_or_assign(key_of("family", family, "count"), next_count(memory.count_for_prefix("family", family)));

    record_state_entry_if_changed(writes, request, state);

    // Members appended in key order.
    Object started;
    started.reserve(5);
    started.append("actionName", actionText);
    started.append("family", std::string(family));
    started.append("source", std::string(source));
    // The view's clock is used here, while the "lastAt" keys keep the event's own text; the two
    // can differ when the view was given another `now`.
    started.append("startedAt", number_value(memory.now()));
    started.append("stateName", stateText);
    writes.insert_or_assign(recent_actions_key, stored_array_with(memory.values(), recent_actions_key,
                                                                  std::move(started), recent_actions_limit));
}

void record_action(Writes& writes, const RuntimeInput& request, const RuntimeMemory& memory, std::string_view action,
                   std::string_view family, std::string_view state, std::string_view node_id,
                   std::string_view channel) {
    record_action_with_source(writes, request, memory, action, family, state, node_id, channel,
                              channel_source_text(channel));
}

// Continues the stored counter: a stored count of 4 becomes 5, and a missing one starts at 1.
void record_marker(Writes& writes, const RuntimeInput& request, const RuntimeMemory& memory,
                   std::string_view marker) {
    writes.insert_or_assign(key_of("marker", marker, "lastAt"), request.event.occurredAt);
    writes.insert_or_assign(key_of("marker", marker, "count"), next_count(memory.count_for_prefix("marker", marker)));
}

void record_state_entry_if_changed(Writes& writes, const RuntimeInput& request, std::string_view state) {
    // Compared with the state the request came in with, so "lastAt" marks when a state was
    // entered, not the last time it was seen.
    if (state == as_str(request.state)) return;
    writes.insert_or_assign(key_of("state", state, "lastAt"), request.event.occurredAt);
}

// Stores what is now playing, then updates the resume stack by the return policy: "idle" empties
// it, "previousStableState" may push the state being left, and any other policy or none leaves it
// alone.
void record_active_playback(Writes& writes, const RuntimeInput& request, std::string_view action,
                            const decision::BehaviorPlaybackDecision& decision) {
    const double now = event_time_seconds(request);

    // Members appended in key order.
    Object active;
    active.reserve(9);
    active.append("actionId", std::string(action));
    active.append("channel", std::string(decision::channel_text(decision.channel)));
    active.append("interruptible", decision.interruptible);
    active.append("priority", json::Value::unsignedInteger(decision.priority));
    // The optional members are added at this point and not at the end, because append relies on
    // the caller for key order.
    if (decision.resume_checkpoint) active.append("resumeCheckpoint", *decision.resume_checkpoint);
    if (decision.resume_deadline_seconds) {
        active.append("resumeDeadlineSeconds", number_value(*decision.resume_deadline_seconds));
    }
    // Every producer sets a policy; the reader takes anything but a text as none.
    active.append("returnPolicy", decision.return_policy ? json::Value(*decision.return_policy) : json::Value());
    active.append("startedAt", number_value(now));
    active.append("state", std::string(as_str(decision.state)));
    writes.insert_or_assign("runtime.activePlayback", std::move(active));

    const std::string_view currentState = as_str(request.state);
    if (decision.return_policy == "idle") {
        writes.insert_or_assign(std::string(resume_stack_key), Array{});
    } else if (decision.return_policy == "previousStableState" && is_stable_state(request.state)) {
        Array stack = stored_array(request.memory, resume_stack_key);
        bool alreadyOnTop = false;
        if (!stack.empty()) {
            if (const auto* top = stack.back().object()) {
                const auto* state = text_member(*top, "state");
                // Only the top entry is compared. When it already names the current state nothing
                // is pushed, so its earlier deadline and checkpoint stay as they are.
                alreadyOnTop = state != nullptr && *state == currentState;
            }
        }
        if (!alreadyOnTop) {
            // An absolute time: with now at 1000, a resume deadline of 30 gives 1030, and a
            // negative one gives 1000. A missing one uses the default length.
            const double deadline =
                now + (decision.resume_deadline_seconds ? std::fmax(*decision.resume_deadline_seconds, 0.0)
                                                        : default_resume_deadline_seconds);
            Object record{
                {"state", std::string(currentState)},
                {"decisionId", decision.node_id},
                {"capturedAt", number_value(now)},
                {"deadline", number_value(deadline)},
            };
            if (decision.resume_checkpoint) record.insert_or_assign("checkpoint", *decision.resume_checkpoint);
            // When the stack is full, the oldest state at the bottom is dropped.
            append_bounded(stack, std::move(record), resume_stack_limit);
        }
        writes.insert_or_assign(std::string(resume_stack_key), std::move(stack));
    }

    // Kept only for a real change, so replaying within one state doesn't overwrite the earlier
    // previous state.
    if (request.state != decision.state) writes.insert_or_assign("runtime.previousState", std::string(currentState));

    // Without a positive cooldown neither key is written, so such an action doesn't move
    // "runtime.lastAutomaticActionAt".
    if (decision.cooldown_seconds > 0.0) {
        writes.insert_or_assign("runtime.lastAutomaticActionAt", number_value(now));
        std::string key = "runtime.cooldown.";
        // The key joins the channel's source and the action, so one action has a separate cooldown
        // for each source. A cooldown of 30 at 1000 stores 1030.
        key.append(decision::channel_source(decision.channel)).append(":").append(action).append(".until");
        writes.insert_or_assign(std::move(key), number_value(now + decision.cooldown_seconds));
    }
}

}  // namespace plovtern_runtime::memory
