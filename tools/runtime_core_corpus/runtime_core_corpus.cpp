// Records the behavior core's request corpus: a few thousand varied decision
// requests, each with the envelope a built core library answers, as
// gzip-compressed JSON lines ({"request": text, "envelope": text}; a text that
// is not UTF-8 goes as "requestHex" / "envelopeHex").
//
//   runtime_core_corpus <libplovtern_runtime_core.so> <corpus.jsonl.gz>
//
// The requests come from a fixed seed, so the same program writes the same
// requests. Re-record only on purpose, from a library whose decisions are the
// reference, and review what changed: the corpus test compares every later
// library with it byte for byte.
#include <dlfcn.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// ---------------------------------------------------------------- randomness

// splitmix64: the same numbers on every platform and standard library.
class Random {
public:
    // The seed alone fixes the sequence, since nothing else enters the state. One instance runs
    // through the whole program, so one draw more or less shifts every number that comes after it.
    explicit Random(std::uint64_t seed) : state_(seed) {}

    // Adds an odd constant to the state and scrambles a copy with shifts and multiplications. The
    // step is odd and the arithmetic wraps modulo 2^64, which unsigned integers guarantee, so the
    // state visits all 2^64 values before it repeats. The scrambled value is returned but never
    // stored back.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1 by taking the remainder. n must not be zero, because that would divide by
    // zero.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // Both ends are included: between(3, 45) takes below(43), which is 0 to 42, and adds 3. high
    // must not be smaller than low, or the range computed for below() is wrong.
    int between(int low, int high) { return low + static_cast<int>(below(static_cast<std::size_t>(high - low + 1))); }
    // below(100) gives 0 to 99, so percent(0) is never true and percent(100) is always true. A
    // draw is spent either way. Where the call stands behind && or || it may be skipped, and then
    // the sequence does not advance.
    bool percent(int chance) { return below(100) < static_cast<std::size_t>(chance); }
    // The reference points into the given vector, so that vector must outlive its use. The vector
    // must not be empty. A value listed twice is drawn twice as often, which is how the lists
    // below set their weights.
    template <class T>
    const T& pick(const std::vector<T>& values) {
        return values[below(values.size())];
    }

private:
    std::uint64_t state_;
};

// ---------------------------------------------------------------- JSON text

std::string jsonText(std::string_view text) {
    // Escapes only what JSON demands: the quote, the backslash and control characters below 0x20.
    // Bytes from 0x80 up pass through unchanged, so the result is valid UTF-8 only if the input
    // was.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// to_chars without a precision writes the shortest text that reads back as the same double and
// ignores the locale, so 1797156000.25 stays 1797156000.25. The value must be finite, because
// infinity and NaN would come out as words that JSON does not know.
std::string number(double value) {
    std::array<char, 64> buffer{};
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return error == std::errc() ? std::string(buffer.data(), end) : std::string("0");
}

// Members of an object as raw texts, in the order they were added.
struct Members {
    // A vector rather than a map, because order and repeated names are part of what the requests
    // vary. Each second text is pasted as it stands, so a text value has to bring its own quotes.
    std::vector<std::pair<std::string, std::string>> items;

    // Appends without looking for the name, so adding a name twice yields an object with a
    // duplicate member. Use set() where the name must stay single. Returning the object lets calls
    // be chained.
    Members& add(std::string key, std::string raw) {
        items.emplace_back(std::move(key), std::move(raw));
        return *this;
    }
    // Replaces the first member of that name in its place, or appends one when there is none. If
    // the name is already there twice, the second one keeps its old value.
    void set(const std::string& key, std::string raw) {
        for (auto& [name, value] : items) {
            if (name == key) {
                value = std::move(raw);
                return;
            }
        }
        add(key, std::move(raw));
    }
    // Takes out every member of that name, duplicates included, and does nothing when there is
    // none.
    void remove(const std::string& key) {
        std::erase_if(items, [&](const auto& item) { return item.first == key; });
    }
    // Fisher-Yates from the back: with three items, the last swaps with one of three, then the
    // middle with one of two. An object with no member or one takes no draw.
    void shuffle(Random& random) {
        for (std::size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[random.below(i)]);
    }
    std::string text() const {
        std::string out = "{";
        for (const auto& [key, raw] : items) {
            // The text starts as a single brace, so a length above one means that a member is
            // already written and a comma is due. No members give {}.
            if (out.size() > 1) out += ',';
            out += jsonText(key) + ":" + raw;
        }
        return out + "}";
    }
};

// Joins raw texts without checking or quoting them. An empty list gives [], which the memory lists
// and the capability report rely on.
std::string array(const std::vector<std::string>& raws) {
    std::string out = "[";
    for (const auto& raw : raws) {
        if (out.size() > 1) out += ',';
        out += raw;
    }
    return out + "]";
}

// The same document with a space after every ':' and ',' outside texts and a
// line break before each member of the outermost object.
std::string spaced(std::string_view text) {
    // Turns {"a":[1,2],"b":3} into {"a": [1, 2], a line break, two blanks and "b": 3}. The breaks
    // hang on the commas of depth one, so the first member stays on the line of the opening brace.
    std::string out;
    bool inText = false;
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        out += c;
        if (inText) {
            // The character after a backslash is copied together with it, so an escaped quote does
            // not end the text. Without this, inText would flip and blanks could land inside later
            // texts.
            if (c == '\\' && i + 1 < text.size())
                out += text[++i];
            else if (c == '"')
                inText = false;
            // Inside a text nothing else is looked at, so braces, colons and commas there change
            // neither the depth nor the spacing. Member names such as
            // runtime.cooldown.director:walk.until contain a colon and stay intact.
            continue;
        }
        if (c == '"') inText = true;
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        if (c == ':') out += ' ';
        if (c == ',') out += depth == 1 ? "\n  " : " ";
    }
    return out;
}

// ---------------------------------------------------------------- time

// 2026-12-13T10:00:00Z, the morning the requests happen on.
constexpr double kMorning = 1797156000.0;

// Formats seconds since 1970 as an ISO time. Switching off millis cuts the fraction off instead of
// rounding it, and switching off zone leaves out the Z. Both variants occur in the requests as
// less usual spellings.
std::string iso(double seconds, bool millis = true, bool zone = true) {
    // floor rather than a plain cast, so that the fraction is never negative: -0.25 gives -1 whole
    // seconds and 750 milliseconds.
    const auto whole = static_cast<long long>(std::floor(seconds));
    int ms = static_cast<int>(std::lround((seconds - static_cast<double>(whole)) * 1000.0));
    long long total = whole;
    // Rounding can reach a full second: a fraction of 0.9996 becomes 1000 ms, which would print
    // four digits. It is carried into the seconds before the date is worked out, so it can also
    // turn the minute or the day.
    if (ms >= 1000) {
        ms -= 1000;
        ++total;
    }
    long long days = total / 86400;
    long long rest = total % 86400;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. Second -1
    // gives day 0 and rest -1, which becomes day -1 and 86399, that is 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01.
    days += 719468;
    // Years are counted from the first of March here, so a leap day falls at the end of a year,
    // and 400 of them always have 146097 days. For kMorning: day 20800 becomes 740268, era 5, day
    // 9783 of the era, year 26, day 287 of that year, month index 9, and so the 13th of December
    // 2026.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    // The month index starts at March, so 0 to 9 are March to December, while 10 and 11 are
    // January and February. Those two belong to the next calendar year, which the year line makes
    // up for.
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", year, month, day, rest / 3600,
                  rest / 60 % 60, rest % 60);
    std::string out = buffer;
    if (millis) {
        std::snprintf(buffer, sizeof buffer, ".%03d", ms);
        out += buffer;
    }
    if (zone) out += 'Z';
    return out;
}

// ---------------------------------------------------------------- vocabulary

const std::vector<std::string> kStates = {"idle",
                                          "ambient",
                                          "focused",
                                          "playing",
                                          "reacting",
                                          "dragging",
                                          "hiding",
                                          "resting",
                                          "recovering",
                                          "do_not_disturb",
                                          "working",
                                          "reporting",
                                          "locomotion",
                                          "window_top_locomotion",
                                          "system_bar_locomotion"};

// The states most requests are sent in, several times over.
const std::vector<std::string> kCommonStates = {"idle",    "idle",    "idle",     "ambient", "ambient",  "resting",
                                                "resting", "playing", "reacting", "focused", "dragging", "locomotion"};

// The order counts: validRequest() walks this list by index, so inserting or moving an entry
// changes which event a given request carries.
const std::vector<std::string> kEvents = {"drag.start",
                                          "drag.move",
                                          "drop",
                                          "ambient.tick",
                                          "focus.tick",
                                          "pointer.close",
                                          "pointer.swat",
                                          "pointer.toy_wand",
                                          "click.head",
                                          "click.body",
                                          "locomotion.stroll",
                                          "locomotion.window_top_stroll",
                                          "locomotion.system_bar_stroll",
                                          "playback.finished",
                                          "movement.finished"};

// capabilityReport() goes through this list in order, and for partial reports it spends a draw on
// each entry. A longer list therefore changes all requests that follow, not just those that name
// the new action.
const std::vector<std::string> kActions = {"curious",
                                           "drag_react",
                                           "drop_settle",
                                           "greet",
                                           "happy",
                                           "hop",
                                           "idle",
                                           "idle_bored_rest",
                                           "idle_breathe",
                                           "idle_look_left",
                                           "idle_look_right",
                                           "self_groom",
                                           "sleep",
                                           "sleep_breathe",
                                           "stretch",
                                           "study_read",
                                           "tap_body",
                                           "tap_head",
                                           "toy_pounce_left",
                                           "toy_pounce_right",
                                           "toy_swat_left",
                                           "toy_swat_right",
                                           "walk",
                                           "walk_left",
                                           "walk_right",
                                           "wave",
                                           "yawn",
                                           "edge_peek_left",
                                           "edge_peek_right"};

// Action ids a pet may report that no compiled-in graph names.
const std::vector<std::string> kStrangeActions = {"dance", "work_type", "comfort_hug", "offer_cup", "", "IDLE"};

// Families are drawn apart from the action they are stored with, so a record may pair an action
// with a family that does not suit it.
const std::vector<std::string> kFamilies = {"ambient_look",
                                            "ambient_idle",
                                            "idle",
                                            "ambient_curious",
                                            "ambient_groom",
                                            "ambient_study",
                                            "ambient_stretch",
                                            "ambient_bored_rest",
                                            "resting",
                                            "rest",
                                            "attention",
                                            "drag",
                                            "toy_play",
                                            "space",
                                            "locomotion",
                                            "care",
                                            "notification",
                                            "interaction",
                                            "emotion",
                                            "misc",
                                            "work"};

// Each name becomes the middle of a memory key, as in marker.drag.drop.count or
// marker.drag.drop.lastAt.
const std::vector<std::string> kMarkers = {"pointer.close_decision",
                                           "pointer.swat",
                                           "pointer.toy_pounce",
                                           "pointer.no_reaction",
                                           "focus.companion",
                                           "drag.start",
                                           "drag.drop",
                                           "continuation.look_reaction",
                                           "ambient.micro_idle",
                                           "locomotion.stroll",
                                           "interaction.head_click",
                                           "interaction.body_click",
                                           "drive.sleep_yawn",
                                           "locomotion.window_top_stroll_flow",
                                           "locomotion.system_bar_stroll_flow"};

const std::vector<std::string> kNodes = {"ambient_micro_look",     "click_head_greet",
                                         "toy_wand_swat",          "do_not_disturb_sleep",
                                         "locomotion_stroll_left", "continuation_look_reaction"};

// Elapsed seconds around the thresholds the graphs and policies use.
const std::vector<double> kAges = {0,     0.5,  1,     3,    5,   7.9,  8,   8.1,  11.9, 12,   12.1, 20,   29.9,
                                   30,    44.9, 45,    45.1, 55,  59.9, 60,  60.1, 70,   89.9, 90,   90.1, 120,
                                   179.9, 180,  180.1, 240,  300, 480,  600, 900,  1800, 3600, 7200, 20000};

// These are raw JSON texts, so the list can hold what a double could not: a quoted number, null
// and true next to negative, fractional and very large counts. 1 is listed twice and comes up
// twice as often.
const std::vector<std::string> kCounts = {"0", "0.5", "1",    "1",  "2",    "2.5",  "3",     "4",    "5",
                                          "6", "7",   "0.99", "-1", "-0.5", "1e20", "\"3\"", "null", "true"};

const std::vector<std::string> kSamples = {"0",    "0.01", "0.05", "0.1",  "0.12", "0.2",  "0.25",    "0.3",
                                           "0.31", "0.32", "0.33", "0.42", "0.5",  "0.58", "0.66",    "0.73",
                                           "0.8",  "0.87", "0.9",  "0.91", "0.99", "1",    "0.999999"};

// Raw texts again, with values below 0 and above 100, one quoted number and close neighbours such
// as 61.9 and 62 or 94, 95 and 96.
const std::vector<std::string> kSleepiness = {"0",  "5",    "10", "20", "30",  "41.5", "50", "55",
                                              "60", "61.9", "62", "70", "79",  "80",   "85", "90",
                                              "94", "95",   "96", "99", "100", "120",  "-5", "\"80\""};

// The quotes are part of the entries because they are pasted in as raw JSON. That is what sets the
// text "idle" apart from a bare null.
const std::vector<std::string> kReturnPolicies = {"\"idle\"", "\"hold\"", "\"previousStableState\"", "null",
                                                  "\"elsewhere\""};

const std::vector<std::string> kCapabilities = {
    "framePlayback", "hitZones",         "locomotion.walk",     "locomotion.walk.left",    "locomotion.walk.right",
    "pointer.swat",  "pointer.toy_wand", "desktop.window.move", "desktop.window.top_walk", "desktop.system_bar.walk"};

// Nine in ten resume entries take their state from this list. The rest draw from all states, so
// states missing here, such as dragging, turn up there as well.
const std::vector<std::string> kStableStates = {"idle",    "ambient", "focused",   "resting",
                                                "working", "hiding",  "reporting", "do_not_disturb"};

std::string state(Random& random) { return random.percent(80) ? random.pick(kCommonStates) : random.pick(kStates); }

// An age of 0 gives the moment of the request itself. No age is negative, so the result never lies
// after now.
std::string ago(Random& random, double now) { return number(now - random.pick(kAges)); }

// Sixteen of twenty draws give the full ISO form. The other four give one without milliseconds, a
// text that is no time, bare epoch seconds and a time without a zone. The age is drawn before the
// choice, so each branch uses up the same number of draws.
std::string timeText(Random& random, double now) {
    const double at = now - random.pick(kAges);
    switch (random.below(20)) {
        case 0:
            return jsonText(iso(at, false));
        case 1:
            return jsonText("not a time");
        case 2:
            return number(at);
        case 3:
            return jsonText(iso(at, true, false));
        default:
            return jsonText(iso(at));
    }
}

// ---------------------------------------------------------------- memory

std::string recentAction(Random& random, double startedAt) {
    // A few entries are no object at all but a bare number or a bare text, so a reader of the list
    // meets elements of the wrong type between good ones.
    if (random.percent(2)) return random.percent(50) ? "42" : "\"idle\"";
    Members record;
    const std::string& action = random.pick(kActions);
    // The name is left out now and then, though the action was drawn already. The record then has
    // its other members but nothing that says which action ran.
    if (!random.percent(3)) record.add("actionName", jsonText(action));
    record.add("family", jsonText(random.percent(85) ? random.pick(kFamilies) : "interaction"));
    record.add("source", random.percent(60) ? "\"director\"" : "\"interaction\"");
    record.add("stateName", jsonText(random.pick(kCommonStates)));
    if (random.percent(3))
        record.add("startedAt", jsonText("earlier"));
    else if (!random.percent(2))
        record.add("startedAt", number(startedAt));
    return record.text();
}

// The same event name goes in as input and as route. Unlike recentAction(), this makes no
// malformed records: all four members are there and the timestamp is a number.
std::string recentEvent(Random& random, double timestamp) {
    const std::string& event = random.pick(kEvents);
    Members record;
    record.add("input", jsonText(event)).add("outcome", "\"selected\"").add("route", jsonText(event));
    record.add("timestamp", number(timestamp));
    return record.text();
}

// `count` records, oldest first, the newest a few seconds to minutes ago.
std::vector<std::string> timeline(Random& random, double now, int count, bool actions) {
    std::vector<std::string> records;
    // The newest record lies at least two seconds back. This draw happens even for a count of
    // zero, where the result is an empty list.
    double at = now - random.pick(kAges) - 2.0;
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        // Times are built from the newest backwards. Most gaps are exactly 30 seconds and the
        // others 3 to 45, so with a first age of 0 and two usual gaps the records lie 2, 32 and 62
        // seconds back.
        times.push_back(at);
        at -= random.percent(70) ? 30 : random.between(3, 45);
    }
    // Reversed before any record is made, so the records are drawn from the oldest on and the list
    // ends with the newest.
    std::reverse(times.begin(), times.end());
    for (double t : times) records.push_back(actions ? recentAction(random, t) : recentEvent(random, t));
    return records;
}

// Describes what the pet is said to be playing. Its state is drawn anew and need not match the
// request's own state. The start time runs from this very moment to 20000 seconds ago.
std::string activePlayback(Random& random, double now, const std::string& action) {
    // A plain text where an object belongs, in about three of a hundred cases.
    if (random.percent(3)) return "\"playing\"";
    Members record;
    record.add("actionId", jsonText(action));
    record.add("channel", random.percent(60) ? "\"base\"" : "\"reaction\"");
    // Usually a whole number from 0 to 6, sometimes a text, so the type of this member cannot be
    // taken for granted.
    record.add("priority", random.percent(95) ? std::to_string(random.between(0, 6)) : "\"high\"");
    record.add("interruptible", random.percent(70) ? "true" : "false");
    record.add("state", jsonText(state(random)));
    record.add("returnPolicy", random.pick(kReturnPolicies));
    record.add("startedAt", ago(random, now));
    if (random.percent(30)) record.add("resumeCheckpoint", "\"toy_play\"");
    if (random.percent(20)) record.add("resumeDeadlineSeconds", std::to_string(random.between(5, 120)));
    return record.text();
}

// Up to five entries, and zero gives an empty array. Capture times are drawn one by one and not
// sorted, so the order of the entries says nothing about their age.
std::string resumeStack(Random& random, double now) {
    std::vector<std::string> entries;
    const int size = random.between(0, 5);
    for (int i = 0; i < size; ++i) {
        // A null takes the place of a whole entry, and continue skips the draws for its members.
        if (random.percent(4)) {
            entries.push_back("null");
            continue;
        }
        Members entry;
        // The entry's state may differ from the request's state, and its decisionId is any of the
        // listed nodes, with no tie between the two.
        entry.add("state", jsonText(random.percent(90) ? random.pick(kStableStates) : random.pick(kStates)));
        entry.add("decisionId", jsonText(random.pick(kNodes)));
        entry.add("capturedAt", ago(random, now));
        if (!random.percent(10))
            entry.add("deadline", number(now + (random.percent(50) ? 1 : -1) * random.pick(kAges)));
        if (random.percent(30)) entry.add("checkpoint", "\"toy_play\"");
        entries.push_back(entry.text());
    }
    return array(entries);
}

// Picks a name from the list that fits the prefix, so keys read like event.drop.count. The last
// line serves the prefix "state", and would also catch a prefix added without a line of its own.
std::string subjectOf(Random& random, const std::string& prefix) {
    if (prefix == "event") return random.pick(kEvents);
    if (prefix == "family") return random.pick(kFamilies);
    if (prefix == "marker") return random.pick(kMarkers);
    if (prefix == "action") return random.pick(kActions);
    return random.pick(kStates);
}

// One loose memory key: counts, last times, elapsed seconds, cooldowns and
// the runtime's own bookkeeping.
void looseKey(Random& random, double now, Members& memory) {
    static const std::vector<std::string> prefixes = {"event", "family", "marker", "action", "state"};
    const std::string& prefix = random.pick(prefixes);
    const std::string subject = subjectOf(random, prefix);
    // Of twelve equal chances, three go to counts, three to last times and one to each of the
    // other six kinds. Prefix and subject are drawn beforehand even where the kind ignores them.
    // Keys go in through set(), so drawing one twice overwrites its value instead of making a
    // duplicate.
    switch (random.below(12)) {
        case 0:
        case 1:
        case 2:
            memory.set(prefix + "." + subject + ".count", random.pick(kCounts));
            break;
        case 3:
        case 4:
        case 5:
            memory.set(prefix + "." + subject + ".lastAt", timeText(random, now));
            break;
        case 6:
            memory.set(prefix + "." + subject + ".elapsed", number(random.pick(kAges)));
            break;
        case 7: {
            const std::string source = random.percent(50) ? "director" : "interaction";
            // The key names a source and an action, as in runtime.cooldown.director:walk.until.
            // Its time lies before or after now with equal chance, so both expired and running
            // cooldowns occur, and an age of 0 ends one exactly now.
            memory.set("runtime.cooldown." + source + ":" + random.pick(kActions) + ".until",
                       number(now + (random.percent(50) ? 1 : -1) * random.pick(kAges)));
            break;
        }
        case 8:
            memory.set("runtime.lastAutomaticActionAt", ago(random, now));
            break;
        case 9:
            memory.set("runtime.eventCount", random.pick(kCounts));
            break;
        case 10:
            // Now and then a bare 7 stands where a state name is expected.
            memory.set(random.percent(50) ? "runtime.previousState" : "runtime.state",
                       random.percent(90) ? jsonText(state(random)) : "7");
            break;
        default:
            memory.set("runtime.lastFinishedActionId", jsonText(random.pick(kActions)));
            break;
    }
}

// Uses add(), so it must run on a memory that does not hold these names yet. memory() calls it
// first. After the loose keys it could double marker.drive.sleep_yawn.lastAt, which looseKey() can
// write too.
void driveKeys(Random& random, double now, Members& memory) {
    memory.add("drive.sleepiness.value", random.pick(kSleepiness));
    // Left out in one of ten cases, so a sleepiness value without a time of its own occurs as
    // well.
    if (!random.percent(10)) memory.add("drive.sleepiness.updatedAt", ago(random, now));
    if (random.percent(8)) memory.add("drive.sleepiness", random.pick(kSamples));
    if (random.percent(15))
        memory.add("drive.sleepiness.nextSleepAllowedAt",
                   number(now + (random.percent(50) ? 1 : -1) * random.pick(kAges)));
    if (random.percent(15)) memory.add("drive.sleepiness.lastSleepInterruptedAt", ago(random, now));
    if (random.percent(15)) memory.add("marker.drive.sleep_yawn.lastAt", timeText(random, now));
}

// How much history a memory holds, from none to far more than usual. The sizes stand for ranges
// and counts that memory() chooses.
enum class MemorySize { Empty, Few, Some, LivedIn, Crowded };

// One roll is compared with rising limits, so the shares are the gaps between them: 12 in 100
// empty, 40 few, 38 some, 9 lived-in and 1 crowded. The large sizes make long requests and are
// kept rare.
MemorySize memorySize(Random& random) {
    const auto roll = random.below(100);
    if (roll < 12) return MemorySize::Empty;
    if (roll < 52) return MemorySize::Few;
    if (roll < 90) return MemorySize::Some;
    if (roll < 99) return MemorySize::LivedIn;
    return MemorySize::Crowded;
}

// Builds the memory member in layers: the sleepiness drive, loose keys, then the lists and the
// playback. `playing` is the action an active playback would name. Keys are overwritten or
// appended in that order, so the layers cannot be swapped freely.
Members memory(Random& random, double now, MemorySize size, const std::string& playing) {
    Members memory;
    if (size == MemorySize::Empty) return memory;
    if (!random.percent(10)) driveKeys(random, now, memory);
    const int loose = size == MemorySize::Few       ? random.between(0, 5)
                      : size == MemorySize::Some    ? random.between(4, 16)
                      : size == MemorySize::LivedIn ? random.between(10, 40)
                                                    : random.between(60, 140);
    for (int i = 0; i < loose; ++i) looseKey(random, now, memory);
    // Small memories end here and have no history lists, no active playback and no resume stack.
    if (size == MemorySize::Few) return memory;

    // Only the middle size draws its lengths. Lived-in memories hold exactly 24 actions and 64
    // events, crowded ones 40 and 90.
    const int actions = size == MemorySize::Some ? random.between(0, 10) : size == MemorySize::LivedIn ? 24 : 40;
    const int events = size == MemorySize::Some ? random.between(0, 20) : size == MemorySize::LivedIn ? 64 : 90;
    if (actions > 0 || random.percent(20))
        memory.add("runtime.recentActions", array(timeline(random, now, actions, true)));
    // A count of zero mostly leaves the member out and in one of five cases writes an empty array,
    // so both forms of "nothing happened" occur. The draw is spent only when the count is zero.
    if (events > 0 || random.percent(20))
        memory.add("runtime.recentEvents", array(timeline(random, now, events, false)));
    if (random.percent(45)) memory.add("runtime.activePlayback", activePlayback(random, now, playing));
    if (random.percent(35)) memory.add("runtime.resumeStack", resumeStack(random, now));
    if (random.percent(3)) memory.add("runtime.recentActions", "{}");  // a duplicate: the last one counts or is refused
    return memory;
}

// ---------------------------------------------------------------- signals and payloads

std::string randomSample(Random& random) {
    switch (random.below(14)) {
        case 0:
            return random.pick(kSamples);
        case 1:
            return "\"0.5\"";
        case 2:
            return "[]";
        case 3:
            return "[0.4,\"x\",0.9]";
        case 4:
            return "null";
        default: {
            std::vector<std::string> samples;
            const int count = random.between(1, 8);
            for (int i = 0; i < count; ++i) samples.push_back(random.pick(kSamples));
            return array(samples);
        }
    }
}

// Not just true and false but also numbers, quoted forms and null, so signals expected to be
// boolean arrive in many types. false is listed twice.
std::string flag(Random& random) {
    static const std::vector<std::string> flags = {"true",     "false", "false", "1",  "0",
                                                   "\"true\"", "\"1\"", "null",  "0.5"};
    return random.pick(flags);
}

// Left and right have two chances in six each. The other two draws give a direction that is
// neither, and a number.
std::string side(Random& random) {
    static const std::vector<std::string> sides = {"\"left\"", "\"right\"", "\"left\"", "\"right\"", "\"up\"", "1"};
    return random.pick(sides);
}

// The measurements are kept as texts so that their spelling reaches the request unchanged. Several
// come in close groups, such as 71.9, 72 and 72.1, and a negative distance is among them.
const std::vector<std::string> kDistances = {"0",   "12",    "24",  "40",  "55",    "71.9", "72", "72.1",
                                             "100", "179.9", "180", "240", "412.5", "900",  "-3"};
const std::vector<std::string> kDwells = {"0", "0.2", "0.54", "0.55", "0.56", "1.2", "1.8", "3", "10"};
const std::vector<std::string> kSpeeds = {"0", "30", "79.9", "80", "300", "519.9", "520", "700", "899", "900", "2400"};
const std::vector<std::string> kIdle = {"0",  "5",  "6.9", "7",   "10",  "22",  "29.9", "30",  "35.2", "45", "54.9",
                                        "55", "70", "90",  "120", "300", "400", "479",  "480", "1000", "-1", "\"120\""};
// Focus companions wait for a long stillness.
const std::vector<std::string> kLongIdle = {"120", "383.9", "384", "479.9", "480", "599", "600", "900", "1800"};
const std::vector<std::string> kDirections = {"-1", "1", "-1", "1", "0", "-0.4", "0.7"};

// Each signal is left out or included on its own draw, and the event shifts the odds: pointer
// events mostly carry pointer data, strolls mostly carry window and direction data. All names are
// different, so add() makes no duplicates here.
Members signals(Random& random, const std::string& event) {
    Members signals;
    if (!random.percent(8)) signals.add("runtime.randomSample", randomSample(random));
    if (random.percent(75)) {
        static const std::vector<std::string> levels = {"\"balanced\"", "\"balanced\"", "\"quiet\"", "\"lively\"",
                                                        "\"Lively\"",   "0.7",          "null"};
        signals.add("behavior.activityLevel", random.pick(levels));
    }
    // Independent of behavior.activityLevel above, so a request may hold both names with different
    // values, either one, or neither.
    if (random.percent(15)) {
        static const std::vector<std::string> levels = {"\"quiet\"", "\"lively\"", "0.7", "\"balanced\""};
        signals.add("activityLevel", random.pick(levels));
    }
    if (random.percent(5)) signals.add("behavior.doNotDisturb", flag(random));
    if (random.percent(2)) signals.add("mode.doNotDisturb", flag(random));
    if (random.percent(75))
        signals.add("user.idleDuration", random.pick(event == "focus.tick" && random.percent(70) ? kLongIdle : kIdle));
    // From -1 to 25, so hours just outside the 24 of a day come up too.
    if (random.percent(15)) signals.add("time.hour", std::to_string(random.between(-1, 25)));
    if (random.percent(event == "pointer.toy_wand" ? 60 : 10)) signals.add("mode.toyWand", flag(random));
    // rfind with position 0 can match only at the very start, so this is a prefix test. It covers
    // the three stroll events.
    const bool strollEvent = event.rfind("locomotion.", 0) == 0;
    if (random.percent(strollEvent ? 70 : 20))
        signals.add("desktop.foregroundWindow.available", random.percent(60) ? "true" : flag(random));
    if (random.percent(20)) signals.add("desktop.systemBar.available", flag(random));
    if (random.percent(8)) signals.add("desktop.fullscreenEdgePeek.active", flag(random));
    if (random.percent(8)) signals.add("behavior.edgePeek", flag(random));

    const bool pointerEvent = event.rfind("pointer.", 0) == 0;
    // Distance decides whether there is pointer data at all. Dwell, speed and side are then drawn
    // one by one, so they never appear without a distance.
    if (random.percent(pointerEvent ? 90 : 15)) {
        signals.add("pointer.distance", random.pick(kDistances));
        if (random.percent(70)) signals.add("pointer.dwellDuration", random.pick(kDwells));
        if (random.percent(70)) signals.add("pointer.speed", random.pick(kSpeeds));
        if (random.percent(70)) signals.add("pointer.side", side(random));
    }
    if (random.percent(strollEvent ? 55 : 8)) {
        signals.add("locomotion.directionX", random.pick(kDirections));
        if (random.percent(50)) signals.add("locomotion.distance", std::to_string(random.between(0, 400)));
        if (random.percent(40)) signals.add("locomotion.duration", std::to_string(random.between(0, 8)));
        if (random.percent(50)) signals.add("locomotion.canMoveLeft", flag(random));
        if (random.percent(50)) signals.add("locomotion.canMoveRight", flag(random));
    }
    if (random.percent(strollEvent ? 40 : 5))
        signals.add("locomotion.source", random.percent(70) ? "\"automatic\"" : "\"manual\"");
    // drag.start and drag.move share the prefix, while drop has to be named on its own.
    if (event.rfind("drag", 0) == 0 || event == "drop") {
        if (random.percent(50)) signals.add("drag.duration", std::to_string(random.between(0, 12)));
        if (random.percent(40)) signals.add("drag.directionX", random.pick(kDirections));
        if (random.percent(30)) signals.add("drag.directionY", random.pick(kDirections));
    }
    // A signal with a name not used elsewhere in this program and a nested value, where the other
    // signals are plain values or flat arrays.
    if (random.percent(6)) signals.add("unknown.signal", "{\"nested\":[1,2,{\"x\":null}]}");
    return signals;
}

// Chooses the action that is said to have finished. For playback.finished it is mostly the current
// one, so the two agree, unless there is no current action. For the rest, a short list is
// preferred to the full one. It is called for all events, as the result may also name the active
// playback.
std::string actionForEvent(Random& random, const std::string& event, const std::string& current) {
    if (event == "playback.finished" && !current.empty() && random.percent(70)) return current;
    static const std::vector<std::string> finishing = {"idle_look_left", "idle_look_right", "sleep_breathe", "sleep",
                                                       "yawn",           "curious",         "happy",         "tap_head",
                                                       "walk_left",      "toy_swat_left"};
    return random.percent(80) ? random.pick(finishing) : random.pick(kActions);
}

// The payload member's raw text, or nothing to leave it out.
std::optional<std::string> payload(Random& random, const std::string& event, const std::string& finished) {
    // Half of these cases write null and the other half leave the member out, about four in a
    // hundred each. That differs from an empty payload, which comes out as {} when no draw below
    // adds anything.
    if (random.percent(8)) return random.percent(50) ? std::optional<std::string>("null") : std::nullopt;
    Members payload;
    if (event == "playback.finished" || event == "movement.finished") {
        // The finished action is missing from one in ten playback payloads but from six in ten
        // movement payloads.
        if (!random.percent(event == "playback.finished" ? 10 : 60)) payload.add("actionId", jsonText(finished));
    } else if (event == "pointer.toy_wand" || event == "pointer.swat") {
        if (random.percent(60)) payload.add(random.percent(60) ? "direction" : "side", side(random));
        // Drawn apart from the line above, so a payload can hold both a direction and a side, or
        // the side twice, as add() does not replace.
        if (random.percent(15)) payload.add("side", side(random));
    } else if (event.rfind("locomotion.", 0) == 0) {
        // A number and a word for the direction exclude each other here. If the first draw fails,
        // the second may still leave the payload without either.
        if (random.percent(70))
            payload.add("directionX", random.pick(kDirections));
        else if (random.percent(60))
            payload.add("direction", side(random));
        if (random.percent(60)) payload.add("distance", std::to_string(random.between(20, 400)));
        if (random.percent(50)) payload.add("duration", std::to_string(random.between(1, 8)));
        if (random.percent(40)) payload.add("source", random.percent(70) ? "\"automatic\"" : "\"manual\"");
    } else if (event == "pointer.close") {
        if (random.percent(40)) payload.add("distance", random.pick(kDistances));
        if (random.percent(30)) payload.add("side", side(random));
        if (random.percent(30)) payload.add("dwellDuration", random.pick(kDwells));
        if (random.percent(30)) payload.add("speed", random.pick(kSpeeds));
    } else if (event.rfind("drag", 0) == 0 || event == "drop") {
        if (random.percent(50)) payload.add("directionX", random.pick(kDirections));
        if (random.percent(40)) payload.add("directionY", random.pick(kDirections));
    } else if (random.percent(30)) {
        payload.add("source", "\"scheduler\"");
    }
    return payload.text();
}

// ---------------------------------------------------------------- capability reports

Members capabilityReport(Random& random) {
    // Builds what the pet says it can do. Available actions, unavailable actions and capabilities
    // are drawn separately, so they may contradict each other: an action can be listed as
    // available and unavailable at once.
    Members report;
    report.add("rendererKind", "\"frame2d\"");
    std::vector<std::string> available;
    const auto roll = random.below(100);
    for (const auto& action : kActions) {
        // One roll decides for the whole list: below 60 all actions are there, from 60 to 91 each
        // has a 60 percent chance, and from 92 on none is taken. The inner draw is spent only for
        // the partial lists.
        if (roll < 60 || (roll < 92 && random.percent(60))) available.push_back(jsonText(action));
    }
    // Rolls 92 to 95 leave a list with one unfamiliar id, and 96 to 99 leave it empty unless the
    // next line adds one.
    if (roll >= 92 && roll < 96) available.push_back(jsonText(random.pick(kStrangeActions)));
    if (random.percent(10)) available.push_back(jsonText(random.pick(kStrangeActions)));
    report.add("availableActions", array(available));
    std::vector<std::string> unavailable;
    if (random.percent(20)) unavailable.push_back(jsonText(random.pick(kActions)));
    // This id does not stand in kActions, so the unavailable list may name an action that the
    // available one never does.
    if (random.percent(10)) unavailable.push_back("\"cross_screen_prepare\"");
    report.add("unavailableActions", array(unavailable));
    Members capabilities;
    const bool all = random.percent(55);
    for (const auto& capability : kCapabilities) {
        // With `all` set, each capability is named and is true in 92 of 100 cases. Otherwise some
        // are missing and the named ones are more often false, so "absent" and "false" both occur.
        if (all || random.percent(60)) capabilities.add(capability, random.percent(all ? 92 : 70) ? "true" : "false");
    }
    report.add("capabilities", capabilities.text());
    return report;
}

// ---------------------------------------------------------------- whole requests

struct Request {
    // The event is kept apart from the other members, so its own members can still be changed
    // after the request is built. In top, a member "event" with an empty raw text holds its place.
    Members top;
    Members event;

    std::string text() const {
        // Works on a copy, so text() can be called again after further changes. Only an empty
        // placeholder is filled in: if "event" was set to a text such as [] or was removed, that
        // change stays.
        Members whole = top;
        for (auto& [key, raw] : whole.items) {
            if (key == "event" && raw.empty()) raw = event.text();
        }
        return whole.text();
    }
};

// The states the application usually is in when it sends `event`.
const std::vector<std::string>& usualStates(const std::string& event) {
    // Built once and returned by reference. Repeated names are weights: ambient.tick is idle in
    // three of six draws. Events without an entry, such as pointer events and strolls, get the
    // calm list, idle in two of three.
    static const std::map<std::string, std::vector<std::string>> states = {
        {"ambient.tick", {"idle", "idle", "ambient", "ambient", "idle", "resting"}},
        {"focus.tick", {"focused", "focused", "idle", "ambient"}},
        {"click.head", {"idle", "ambient", "resting", "playing", "reacting"}},
        {"click.body", {"idle", "ambient", "resting", "playing", "reacting"}},
        {"drag.start", {"idle", "ambient", "resting", "playing"}},
        {"drag.move", {"dragging"}},
        {"drop", {"dragging"}},
        {"playback.finished", {"playing", "reacting", "ambient", "idle", "resting"}},
        {"movement.finished", {"locomotion", "window_top_locomotion", "system_bar_locomotion"}},
    };
    static const std::vector<std::string> calm = {"idle", "idle", "ambient"};
    const auto found = states.find(event);
    return found == states.end() ? calm : found->second;
}

// Builds one well-formed request around a single moment. Every third index takes the next event of
// the list, so 2700 requests give 900 such turns, 60 for each of the 15 events. The other indices
// draw evenly from the same list.
Request validRequest(Random& random, std::size_t index) {
    // Up to 15 minutes after kMorning, in quarter seconds. Quarters are exact both as doubles and
    // in milliseconds, so the numeric times and the ISO text name the same moment.
    const double now = kMorning + static_cast<double>(random.below(900)) + 0.25 * static_cast<double>(random.below(4));
    // Every event type in turn, then the common ones more often.
    const std::string event = index % 3 == 0 ? kEvents[(index / 3) % kEvents.size()] : random.pick(kEvents);
    // A look that just finished, where the look continuation may follow.
    const bool afterLook = event == "playback.finished" && random.percent(35);
    std::string currentState = random.percent(75) ? random.pick(usualStates(event)) : state(random);
    // Comes after the general choice so that it can override it: most of these requests are idle
    // or ambient, half and half.
    if (afterLook && random.percent(85)) currentState = random.percent(50) ? "idle" : "ambient";

    // The choices below run from general to special, and each later one overwrites the earlier. An
    // empty text means no current action.
    std::string current;
    if (random.percent(65)) current = random.pick(kActions);
    // An idle pet breathes: the action the ambient graphs take as friendly.
    if ((currentState == "idle" || currentState == "ambient") && random.percent(50))
        current = random.percent(70) ? "idle_breathe" : "idle";
    if (currentState == "resting" && random.percent(70)) current = "sleep_breathe";
    // Must come last of these, and before `finished` is chosen, so that a finished look is usually
    // the current action as well.
    if (afterLook) current = random.percent(50) ? "idle_look_left" : "idle_look_right";
    const std::string finished = actionForEvent(random, event, current);

    Request request;
    request.top.add("state", jsonText(currentState));
    if (!current.empty())
        request.top.add("currentActionId", jsonText(current));
    else if (random.percent(20))
        request.top.add("currentActionId", "null");

    request.event.add("type", jsonText(event));
    // Thirty-six of forty draws give the full form. The others drop the milliseconds, drop the
    // zone, give a text that is no time or an empty one, or add a blank at the end.
    switch (random.below(40)) {
        case 0:
            request.event.add("occurredAt", jsonText(iso(now, false)));
            break;
        case 1:
            request.event.add("occurredAt", jsonText(iso(now, true, false)));
            break;
        case 2:
            request.event.add("occurredAt", jsonText(random.percent(50) ? "soon" : ""));
            break;
        case 3:
            request.event.add("occurredAt", jsonText(iso(now) + " "));
            break;
        default:
            request.event.add("occurredAt", jsonText(iso(now)));
            break;
    }
    if (auto raw = payload(random, event, finished)) request.event.add("payload", *raw);
    // The empty text is the placeholder that Request::text() replaces with the event. Adding it
    // here also fixes where the event stands among the members.
    request.top.add("event", "");

    Members signalMembers = signals(random, event);
    if (afterLook && random.percent(80)) {
        static const std::vector<std::string> passing = {"0", "0.1", "0.2", "0.31", "0.3199", "0.32", "0.33"};
        // set() replaces the sample drawn before, or adds one. The first number lies close to 0.32
        // or well below it, and the second is free.
        signalMembers.set("runtime.randomSample", "[" + random.pick(passing) + "," + random.pick(kSamples) + "]");
    }
    request.top.add("signals", signalMembers.text());

    // Usually the finished action is also the one the memory says is playing. In the rest the two
    // are drawn apart and mostly disagree.
    const std::string playing = random.percent(75) ? finished : random.pick(kActions);
    Members stored = memory(random, now, memorySize(random), playing);
    // Continuations after a look: the marker and the candidates' last plays
    // around their limits.
    if (afterLook) {
        if (random.percent(50)) stored.set("runtime.activePlayback", activePlayback(random, now, finished));
        if (random.percent(60)) stored.set("marker.continuation.look_reaction.lastAt", timeText(random, now));
        // 90 seconds is listed twice and flanked by 89.9 and 90.1, so plays right at that age are
        // common.
        static const std::vector<double> candidateAges = {10, 45, 89.9, 90, 90, 90.1, 120, 600};
        std::vector<std::pair<double, std::string>> plays;
        for (const char* candidate : {"curious", "happy"}) {
            if (random.percent(70)) plays.emplace_back(now - random.pick(candidateAges), candidate);
        }
        // Oldest first, the order timeline() gives too. When both have the same age, the pairs
        // compare by name, so curious comes before happy.
        std::sort(plays.begin(), plays.end());
        std::vector<std::string> records;
        for (const auto& [startedAt, action] : plays) {
            Members record;
            record.add("actionName", jsonText(action)).add("family", "\"emotion\"").add("source", "\"director\"");
            record.add("stateName", "\"reacting\"").add("startedAt", number(startedAt));
            records.push_back(record.text());
        }
        // Replaces the recorded actions with these one or two plays. If neither candidate was
        // drawn, the list that memory() made stays.
        if (!records.empty()) stored.set("runtime.recentActions", array(records));
    }
    request.top.add("memory", stored.text());
    request.top.add("capabilityReport", capabilityReport(random).text());
    // Changes only the order of the members, not their content. The event keeps its own order
    // unless the next line shuffles it as well.
    if (random.percent(10)) request.top.shuffle(random);
    if (random.percent(5)) request.event.shuffle(random);
    return request;
}

// A request the reader refuses (or, for a few, reads after all): wrong types,
// duplicates, missing members, bad UTF-8, trailing bytes, deep nesting.
std::string invalidRequest(Random& random, std::size_t index) {
    // A complete good request is built first and then damaged in one place, so what is left around
    // the damage is as varied as in the good ones. Changes to `request` need a new text() call, as
    // `whole` is fixed here.
    Request request = validRequest(random, index);
    const std::string whole = request.text();
    // Twenty of the thirty values are spelled out below. The last case takes the other ten, so
    // about a third of these requests only have a renamed member.
    switch (random.below(30)) {
        case 0:
            // The length runs from 0 to one less than the whole, so at least the closing brace is
            // lost, and the text may be empty.
            return whole.substr(0, random.below(whole.size()));
        case 1: {
            static const std::vector<std::string> tails = {"x", "}", " {}", "\n\n", " ", ",", "\x01", "null"};
            // Not all tails do harm: blanks and line breaks after a document are still valid JSON,
            // while the other tails are not.
            return whole + random.pick(tails);
        }
        case 2:
            // substr(1) drops the opening brace, which is written anew together with a second
            // state. The added one comes first and says idle, whatever the original says.
            return "{\"state\":\"idle\"," + whole.substr(1);
        case 3: {
            // add() keeps the first type, so the event has two, and they may even be equal.
            request.event.add("type", "\"click.body\"");
            return request.text();
        }
        case 4: {
            static const std::vector<std::string> members = {"state", "event", "signals", "memory", "capabilityReport"};
            // Removes one member that validRequest() always writes, so the request is sure to lack
            // it.
            request.top.remove(random.pick(members));
            return request.text();
        }
        case 5: {
            static const std::vector<std::string> members = {"type", "occurredAt"};
            request.event.remove(random.pick(members));
            return request.text();
        }
        case 6: {
            static const std::vector<std::pair<std::string, std::string>> wrong = {
                {"state", "5"},
                {"state", "\"sleeping\""},
                {"state", "null"},
                {"event", "[]"},
                {"signals", "[]"},
                {"signals", "null"},
                {"memory", "\"full\""},
                {"memory", "null"},
                {"currentActionId", "3"},
                {"currentActionId", "[\"idle\"]"},
                {"capabilityReport", "{}"},
                {"capabilityReport",
                 "{\"rendererKind\":\"vector\",\"availableActions\":[],\"unavailableActions\":[],"
                 "\"capabilities\":{}}"},
                {"capabilityReport",
                 "{\"rendererKind\":\"frame2d\",\"availableActions\":\"idle\","
                 "\"unavailableActions\":[],\"capabilities\":{}}"},
                {"capabilityReport",
                 "{\"rendererKind\":\"frame2d\",\"availableActions\":[\"idle\",7],"
                 "\"unavailableActions\":[],\"capabilities\":{}}"},
                {"capabilityReport",
                 "{\"rendererKind\":\"frame2d\",\"availableActions\":[],"
                 "\"unavailableActions\":[],\"capabilities\":{\"framePlayback\":1}}"},
                {"capabilityReport",
                 "{\"rendererKind\":\"frame2d\",\"availableActions\":[],"
                 "\"unavailableActions\":[],\"capabilities\":{\"a\":true,\"a\":false}}"},
                {"capabilityReport", "{\"rendererKind\":\"frame2d\",\"availableActions\":[]}"},
                {"extra", "{\"ignored\":true}"},
            };
            const auto& [key, raw] = random.pick(wrong);
            // set() swaps the value in its place, or appends the member if it is missing, as
            // "extra" always is. An "event" of [] is not empty, so text() does not fill it in.
            request.top.set(key, raw);
            return request.text();
        }
        case 7: {
            static const std::vector<std::pair<std::string, std::string>> wrong = {
                {"type", "\"unknown.event\""}, {"type", "\"Ambient.Tick\""},    {"type", "7"},
                {"occurredAt", "5"},           {"occurredAt", "null"},          {"payload", "[1]"},
                {"payload", "\"text\""},       {"payload", "{\"a\":1,\"a\":2}"}};
            const auto& [key, raw] = random.pick(wrong);
            // Changes the event alone. A request without a payload gets one here, since set()
            // appends what it cannot find.
            request.event.set(key, raw);
            return request.text();
        }
        case 8:
        case 9: {
            static const std::vector<int> depths = {64, 126, 127, 128, 129, 200, 3000};
            const int depth = random.pick(depths);
            // Either plain arrays or objects with one member each, with a 1 in the innermost. The
            // request object and the object around "deep" add two levels, so a depth of 126 gives
            // 128 levels in all and a depth of 127 gives 129.
            const std::string nest = random.percent(50) ? std::string(depth, '[') + std::string(depth, ']') : [&] {
                std::string text;
                for (int i = 0; i < depth; ++i) text += "{\"a\":";
                return text + "1" + std::string(depth, '}');
            }();
            request.top.set(random.percent(50) ? "memory" : "signals", "{\"deep\":" + nest + "}");
            return request.text();
        }
        case 10:
        case 11:
        case 12: {
            // Bad UTF-8 inside a text, or after the document.
            static const std::vector<std::string> bytes = {
                "\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80",
                "\x80", "\xc3",     "\xef\xbf\xbf"};
            const std::string& bad = random.pick(bytes);
            if (random.percent(20)) return whole + bad;
            const auto at = whole.find("\"state\":\"");
            std::string text = whole;
            // The search text has nine characters, so ten past its start is just behind the first
            // letter of the state: idle becomes i, the bytes, then dle. The damage thus sits
            // inside a text. Without a match, it goes into the first member's name.
            text.insert(at == std::string::npos ? 2 : at + 10, bad);
            return text;
        }
        case 13: {
            // A mix of spellings that JSON forbids, such as 01, .5 and +1, and ones it allows but
            // that strain a double, such as 1e400, 1e-400 and -0. Each becomes the only value in
            // the memory.
            static const std::vector<std::string> numbers = {"1e400", "-1e400",   "01", "1.",     ".5",   "-",
                                                             "NaN",   "Infinity", "-0", "1e-400", "0x10", "+1"};
            request.top.set("memory", "{\"drive.sleepiness.value\":" + random.pick(numbers) + "}");
            return request.text();
        }
        case 14: {
            // The quotes are part of each entry. Some are broken escapes or raw control
            // characters, which JSON does not allow inside a text. Others are well-formed, such as
            // the complete surrogate pair and the plain two-byte letter.
            static const std::vector<std::string> texts = {"\"\\ud800\"",   "\"\\udc00x\"", "\"\\ud83d\\ude00\"",
                                                           "\"\\u00\"",     "\"\\q\"",      "\"a\x01b\"",
                                                           "\"tab\there\"", "\"\\u0000\"",  "\"caf\xc3\xa9\""};
            request.top.set("currentActionId", random.pick(texts));
            return request.text();
        }
        case 15: {
            static const std::vector<std::string> documents = {
                "", " ", "null", "[]", "42", "\"idle\"", "{}", "{", "\xef\xbb\xbf{}", "{\"state\":}", "{,}", "[{}]"};
            // The built request is thrown away and a tiny document sent instead. The draws for it
            // are spent all the same.
            return random.pick(documents);
        }
        case 16:
            // A UTF-8 byte order mark in front of an otherwise unchanged request.
            return "\xef\xbb\xbf" + whole;
        case 17: {
            std::string text = whole;
            const auto at = text.find(',');
            // Doubles the first comma, which leaves an empty place between two members.
            if (at != std::string::npos) text.insert(at, ",");
            return text;
        }
        case 18: {
            std::string text = whole;
            const auto at = text.rfind('}');
            // The last closing brace is the one of the request itself, so the comma becomes a
            // trailing one after the last member.
            text.insert(at, ",");
            return text;
        }
        case 19: {
            // Both lists are empty and equal, so the repeated name is the only odd thing about
            // this memory.
            request.top.set("memory", "{\"runtime.recentActions\":[],\"runtime.recentActions\":[]}");
            return request.text();
        }
        default: {
            // A request whose member names differ in case only.
            std::string text = whole;
            const auto at = text.find("\"signals\"");
            // Nine is the length of the name with its quotes. The request then lacks "signals" and
            // has a member with an unfamiliar name in its place.
            if (at != std::string::npos) text.replace(at, 9, "\"Signals\"");
            return text;
        }
    }
}

// ---------------------------------------------------------------- recording

using DecideJson = bool(const std::uint8_t*, std::size_t, std::uint8_t**, std::size_t*, std::size_t*);
using FreeBuffer = void(std::uint8_t*, std::size_t, std::size_t);

// Two lowercase digits per byte, so the text \xc3 becomes "c3". Reading the bytes as unsigned
// keeps the shift from giving a negative index for values from 0x80 up.
std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A text member when `text` is UTF-8, a hex one otherwise.
void putText(nlohmann::ordered_json& record, const std::string& name, const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        // Reached only if the trial dump above did not throw. nlohmann's dump() raises type_error
        // on bytes that are not UTF-8, while merely storing them raises nothing, so without the
        // trial the error would come up later, when main() writes the record.
        record[name] = text;
    } catch (const nlohmann::json::type_error&) {
        // The ending of the name tells a reader which form it has, and a record holds one of the
        // two for each text, never both.
        record[name + "Hex"] = hex(text);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: runtime_core_corpus <libplovtern_runtime_core.so> <corpus.jsonl.gz>\n";
        return 2;
    }
    // RTLD_NOW resolves all functions at once, so a library with unresolved ones fails here with a
    // message and not in the middle of the recording.
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::cerr << "runtime_core_corpus: " << dlerror() << "\n";
        return 1;
    }
    // dlsym knows only names, not signatures. The two function types above must therefore match
    // what the library exports, because a mismatch would show neither when compiling nor here.
    auto* decide = reinterpret_cast<DecideJson*>(dlsym(library, "plovtern_runtime_decide_json"));
    auto* release = reinterpret_cast<FreeBuffer*>(dlsym(library, "plovtern_runtime_free_buffer"));
    if (!decide || !release) {
        std::cerr << "runtime_core_corpus: the library lacks the decision functions\n";
        return 1;
    }

    constexpr std::size_t kValid = 2700;
    constexpr std::size_t kInvalid = 300;
    // All requests draw from this one generator, so the seed, both counts and the order of the
    // draws together make up the corpus. With one more valid request, all the invalid ones would
    // come out different.
    Random random(0x21C0DE5EEDULL);
    std::vector<std::string> requests;
    for (std::size_t i = 0; i < kValid; ++i) {
        std::string text = validRequest(random, i).text();
        // About one in twenty is sent with extra blanks and line breaks, which changes the
        // spelling but not the meaning. The draw comes after the request is built.
        if (random.percent(5)) text = spaced(text);
        requests.push_back(std::move(text));
    }
    // All requests exist before the library answers the first one, so its answers cannot influence
    // what is asked.
    for (std::size_t i = 0; i < kInvalid; ++i) requests.push_back(invalidRequest(random, i));

    // Binary writing at the highest compression level. An existing file of that name is emptied
    // here, after the library and its functions were found, so a wrong library path leaves an old
    // corpus untouched.
    gzFile out = gzopen(argv[2], "wb9");
    if (!out) {
        std::cerr << "runtime_core_corpus: cannot write " << argv[2] << "\n";
        return 1;
    }
    std::map<bool, std::size_t> outcomes;
    for (const auto& request : requests) {
        std::uint8_t* output = nullptr;
        std::size_t length = 0;
        std::size_t capacity = 0;
        // False means that there is no envelope at all, which ends the run. A refused request is
        // something else: it comes back with an envelope that says so, and is recorded like any
        // other.
        if (!decide(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), &output, &length,
                    &capacity)) {
            std::cerr << "runtime_core_corpus: the library gave no envelope\n";
            return 1;
        }
        // Copied before the buffer goes back, since the pointer must not be read after release().
        // The length is passed on its own because the bytes need not end in a zero.
        const std::string envelope(reinterpret_cast<const char*>(output), length);
        // The library made the buffer, so the library must free it. It gets back the pointer,
        // length and capacity just as it gave them.
        release(output, length, capacity);
        // Counts by whether the envelope starts with exactly this text. It relies on "ok" being
        // the first member, written without blanks, and affects the closing summary only, not the
        // corpus.
        ++outcomes[envelope.rfind("{\"ok\":true", 0) == 0];

        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        putText(record, "request", request);
        putText(record, "envelope", envelope);
        // dump() without an indent stays on one line and escapes line breaks inside texts, so one
        // record is one line even for requests that were spaced out. The ordered type keeps the
        // request before the envelope.
        const std::string line = record.dump() + "\n";
        // gzwrite returns how many uncompressed bytes it took and 0 on an error, so any other
        // number than the line's length counts as a failure.
        if (gzwrite(out, line.data(), static_cast<unsigned>(line.size())) != static_cast<int>(line.size())) {
            std::cerr << "runtime_core_corpus: writing failed\n";
            return 1;
        }
    }
    // The last compressed data reaches the file only on closing, so a full disk may show up here
    // for the first time. Without this check a cut-off corpus could pass for a good one.
    if (gzclose(out) != Z_OK) {
        std::cerr << "runtime_core_corpus: writing failed\n";
        return 1;
    }
    // Looking up a count that was never raised creates it as 0, so this also works when all
    // requests were decided or all were refused.
    std::cout << requests.size() << " requests: " << outcomes[true] << " decided, " << outcomes[false] << " refused\n";
    return 0;
}
