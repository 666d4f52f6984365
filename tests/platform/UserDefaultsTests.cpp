/*
 * Exercises a settings store that keeps its values in memory and saves them as one JSON file. Most
 * tests follow the same path: place a file or set some values, open a UserDefaults on that path,
 * then compare the typed getters, the bytes on disk or the captured log. Opening also cleans up,
 * by moving an unreadable file aside and deleting old temporaries of interrupted saves. Tests that
 * expect log lines create the CapturedLog before the store, because those messages already appear
 * while it is being opened. Each test works in its own temporary directory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "PlainFileTesting.hpp"
#include "platform/Environment.hpp"
#include "platform/FileSystem.hpp"
#include "platform/StandardDirectories.hpp"
#include "platform/UserDefaults.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using nlohmann::json;
using testing::CapturedLog;
using testing::TempDirectory;
using testing::writePlain;

// Values are written through one instance and read through another, so they have to come from the
// file and not from memory. The parent folders do not exist beforehand; saving creates them.
TEST(UserDefaultsTest, EveryTypeSurvivesAReopen) {
    TempDirectory directory;
    const auto file = directory / "nested" / "Plovtern" / "settings.json";
    const std::vector<std::uint8_t> bytes{0, 1, 2, 250, 255};
    {
        UserDefaults defaults(file);
        EXPECT_FALSE(std::filesystem::exists(file));  // nothing written until something changes
        defaults.set("name", std::string("Plovtern"));
        // A string literal converts to bool more readily than to a string class in overload
        // resolution, so this would store true if set had no overload for character pointers.
        defaults.set("literal", "text");
        defaults.set("view", std::string_view("viewed"));
        defaults.set("scale", 1.25);
        defaults.set("whole", 2.0);
        // This is 2^53 + 1, the first whole number a double cannot hold; stored as a double it
        // would come back as 9007199254740992.
        defaults.set("count", std::int64_t{9'007'199'254'740'993});
        defaults.set("small", -3);
        defaults.set("enabled", true);
        defaults.setData("token", bytes);
        defaults.set("pets", std::vector<std::string>{"fox", "owl"});
        defaults.set("empty", std::vector<std::string>{});
        defaults.set("doomed", 1);
        defaults.remove("doomed");
        // Removing a key that was never set is allowed and does nothing.
        defaults.remove("never there");
    }
    const UserDefaults reopened(file);
    EXPECT_EQ(reopened.string("name"), "Plovtern");
    EXPECT_EQ(reopened.string("literal"), "text");
    EXPECT_EQ(reopened.string("view"), "viewed");
    EXPECT_EQ(reopened.doubleValue("scale"), 1.25);
    EXPECT_EQ(reopened.doubleValue("whole"), 2.0);
    EXPECT_EQ(reopened.integer("count"), 9'007'199'254'740'993);
    EXPECT_EQ(reopened.integer("small"), -3);
    EXPECT_EQ(reopened.boolean("enabled"), true);
    EXPECT_EQ(reopened.data("token"), bytes);
    EXPECT_EQ(reopened.stringArray("pets"), (std::vector<std::string>{"fox", "owl"}));
    // An empty array is a value of its own and differs from a missing key, which gives nullopt.
    EXPECT_EQ(reopened.stringArray("empty"), std::vector<std::string>{});
    EXPECT_FALSE(reopened.contains("doomed"));
    EXPECT_TRUE(reopened.contains("name"));
    EXPECT_EQ(reopened.string("missing"), std::nullopt);
}

// The file is read while the store is still open, so each change has to be on disk by the time set
// returns. Bytes become an object with the single key "$data" holding base64, which keeps them
// apart from ordinary text.
TEST(UserDefaultsTest, FileIsSortedPrettyJSON) {
    TempDirectory directory;
    const auto file = directory / "settings.json";
    UserDefaults defaults(file);
    defaults.set("zebra", 1);
    defaults.set("alpha", "first");
    defaults.setData("blob", std::vector<std::uint8_t>{'h', 'i'});

    const std::string text = readFile(file);
    EXPECT_EQ(text,
              "{\n"
              "  \"alpha\": \"first\",\n"
              "  \"blob\": {\n"
              "    \"$data\": \"aGk=\"\n"
              "  },\n"
              "  \"zebra\": 1\n"
              "}\n");
    EXPECT_EQ(std::filesystem::directory_iterator(directory.path())->path(), file);  // no temporaries left
}

// A file another version wrote, holding each kind of value the store keeps, is written back unchanged when an
// unrelated key comes and goes: whole doubles keep their fraction, integers past 2^53 every digit, text its raw
// UTF-8 and escapes, and keys the program never reads their nesting.
TEST(UserDefaultsTest, SavingKeepsTheBytesOfAnExistingFile) {
    // Byte equality works only because this text already has the writer's own layout: sorted keys,
    // two spaces of indentation and a final newline. When the output format changes, this text has
    // to change with it, and existing files will be rewritten on their next save.
    const std::string fixture =
        "{\n"
        "  \"count\": 9007199254740993,\n"
        "  \"empty\": [],\n"
        "  \"enabled\": true,\n"
        "  \"layout\": {\n"
        "    \"frame\": [\n"
        "      -12,\n"
        "      0.1,\n"
        "      1e-05\n"
        "    ],\n"
        "    \"none\": null,\n"
        "    \"off\": false\n"
        "  },\n"
        "  \"name\": \"Pl\u00f6vtern \u2603 \\\"q\\\" \\t \\u001f\",\n"
        "  \"pets\": [\n"
        "    \"fox\",\n"
        "    \"owl\"\n"
        "  ],\n"
        "  \"scale\": 1.25,\n"
        "  \"token\": {\n"
        "    \"$data\": \"AAEC+v8=\"\n"
        "  },\n"
        "  \"whole\": 2.0\n"
        "}\n";
    TempDirectory directory;
    const auto file = directory / "settings.json";
    writePlain(file, fixture);
    UserDefaults defaults(file);
    defaults.set("passing", "through");
    // Proves that the file really was rewritten in between; without it, a store that never saved
    // would also pass the comparison below.
    ASSERT_NE(readFile(file), fixture);
    defaults.remove("passing");
    EXPECT_EQ(readFile(file), fixture);
    EXPECT_EQ(defaults.integer("count"), 9'007'199'254'740'993);
    EXPECT_EQ(defaults.string("name"), "Pl\u00f6vtern \u2603 \"q\" \t \x1f");
}

// Each getter converts on its own, and nullopt means that the stored value has no such form. Text
// becomes a number only if all of it parses, so " 42" and "42abc" do not. Fractions are cut
// towards zero: -3.75 gives -3 and -2.9 gives -2. 1e300 lies outside the 64-bit range, so it has
// no integer form but is still true. The number 7 is true while the text "42" is no boolean, as
// text needs 1, 0 or a yes, no, true or false word. Booleans do not turn into text.
TEST(UserDefaultsTest, ConvertsBetweenTypesLikeFoundation) {
    struct Case {
        json stored;
        std::optional<std::string> string;
        std::optional<double> doubleValue;
        std::optional<std::int64_t> integer;
        std::optional<bool> boolean;
    };
    const std::vector<Case> cases = {
        {"hello", "hello", std::nullopt, std::nullopt, std::nullopt},
        {"42", "42", 42.0, 42, std::nullopt},
        {"-3.75", "-3.75", -3.75, -3, std::nullopt},
        {"1", "1", 1.0, 1, true},
        {"0", "0", 0.0, 0, false},
        {"YES", "YES", std::nullopt, std::nullopt, true},
        {"true", "true", std::nullopt, std::nullopt, true},
        {"True", "True", std::nullopt, std::nullopt, true},
        {"no", "no", std::nullopt, std::nullopt, false},
        {"FALSE", "FALSE", std::nullopt, std::nullopt, false},
        {" 42", " 42", std::nullopt, std::nullopt, std::nullopt},
        {"42abc", "42abc", std::nullopt, std::nullopt, std::nullopt},
        {"", "", std::nullopt, std::nullopt, std::nullopt},
        {7, "7", 7.0, 7, true},
        {0, "0", 0.0, 0, false},
        {-2, "-2", -2.0, -2, true},
        {2.9, "2.9", 2.9, 2, true},
        {-2.9, "-2.9", -2.9, -2, true},
        {3.0, "3", 3.0, 3, true},
        {0.0, "0", 0.0, 0, false},
        {1e300, "1e+300", 1e300, std::nullopt, true},
        {true, std::nullopt, 1.0, 1, true},
        {false, std::nullopt, 0.0, 0, false},
        {json::array({"a"}), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {json::object(), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {nullptr, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    TempDirectory directory;
    const auto file = directory / "settings.json";
    json contents = json::object();
    for (std::size_t index = 0; index < cases.size(); ++index) {
        // Each value gets a key of its own, so that one file and one open serve the whole table.
        contents["key" + std::to_string(index)] = cases[index].stored;
    }
    // The file is written directly instead of through set, so the table can also hold values such
    // as null and a plain object.
    writePlain(file, contents.dump());

    const UserDefaults defaults(file);
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const std::string key = "key" + std::to_string(index);
        const Case& testCase = cases[index];
        EXPECT_EQ(defaults.string(key), testCase.string) << testCase.stored;
        EXPECT_EQ(defaults.doubleValue(key), testCase.doubleValue) << testCase.stored;
        EXPECT_EQ(defaults.integer(key), testCase.integer) << testCase.stored;
        EXPECT_EQ(defaults.boolean(key), testCase.boolean) << testCase.stored;
        EXPECT_EQ(defaults.data(key), std::nullopt) << testCase.stored;
        // A key counts as present whatever its value is, null included, even though every getter
        // answers nullopt for null.
        EXPECT_TRUE(defaults.contains(key));
    }
}

// Neither type is converted or repaired. One number in an array makes the whole array unavailable
// instead of being dropped, and an object counts as data only if "$data" is its sole key and holds
// valid base64. A bare string is not data even when it would decode.
TEST(UserDefaultsTest, DataAndStringArraysNeedTheirExactShape) {
    TempDirectory directory;
    const auto file = directory / "settings.json";
    writePlain(file, json{{"mixed", json::array({"a", 1})},
                          {"string", "aGk="},
                          {"badBase64", {{"$data", "a*=="}}},
                          {"extraKey", {{"$data", "aGk="}, {"other", 1}}},
                          {"data", {{"$data", "aGk="}}}}
                         .dump());
    const UserDefaults defaults(file);
    EXPECT_EQ(defaults.stringArray("mixed"), std::nullopt);
    EXPECT_EQ(defaults.stringArray("string"), std::nullopt);
    EXPECT_EQ(defaults.data("string"), std::nullopt);
    EXPECT_EQ(defaults.data("badBase64"), std::nullopt);
    EXPECT_EQ(defaults.data("extraKey"), std::nullopt);
    EXPECT_EQ(defaults.data("data"), (std::vector<std::uint8_t>{'h', 'i'}));
    EXPECT_EQ(defaults.string("data"), std::nullopt);
}

// A kill during a save leaves the save's temporary beside the file; opening the settings at the next start
// removes it, but not one young enough to be another running instance's save in flight.
TEST(UserDefaultsTest, OpeningRemovesWhatASaveCutShortLeftBehind) {
    TempDirectory directory;
    const auto file = directory / "settings.json";
    {
        UserDefaults first(file);
        first.set("kept", true);
    }
    const auto abandoned = directory / "settings.json.6B29FC40-CA47-1067-B31D-00DD010662DA.tmp";
    const auto inFlight = directory / "settings.json.9C5B94B1-35AD-49BB-B118-8E8FC24ABF80.tmp";
    const auto other = directory / "other.json.6B29FC40-CA47-1067-B31D-00DD010662DA.tmp";
    // All three hold the same half-written text, so only name and age can decide which one goes.
    for (const auto& path : {abandoned, inFlight, other}) writePlain(path, "{\"half\": ");
    // One hour counts as abandoned, while the untouched file in flight has just been written. The
    // file belonging to other.json is made equally old, so that only its name protects it.
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    std::filesystem::last_write_time(abandoned, old);
    std::filesystem::last_write_time(other, old);

    // Must exist before the store is opened, since the removal is logged during opening.
    CapturedLog captured;
    UserDefaults defaults(file);
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    EXPECT_TRUE(std::filesystem::exists(inFlight));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(captured.contains(abandoned.filename().string()));
    EXPECT_EQ(defaults.boolean("kept"), true);
}

// The top level has to be an object, so a valid array or string counts as damage just like cut-off
// or empty text. The damaged bytes are kept unchanged under the ".corrupt" name and the store
// starts out empty.
TEST(UserDefaultsTest, CorruptFileIsLoggedAndMovedAside) {
    // The last is nested deeper than any reader goes; kept, it would also be written back with
    // indentation growing on every line.
    const std::string deep = "{\"deep\": " + std::string(12'000, '[') + std::string(12'000, ']') + "}";
    for (const std::string& contents :
         std::vector<std::string>{"{\"unterminated\": ", "[1, 2, 3]", "", "\"just a string\"", deep}) {
        TempDirectory directory;
        const auto file = directory / "settings.json";
        writePlain(file, contents);

        CapturedLog captured;
        UserDefaults defaults(file);
        EXPECT_TRUE(captured.contains("Plovtern user defaults unreadable at " + file.string() + ": ")) << contents;
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_EQ(readFile(directory / "settings.json.corrupt"), contents);
        EXPECT_FALSE(defaults.contains("unterminated"));

        // Saving has to work again right after the move, and the new file must leave the copy set
        // aside untouched.
        defaults.set("fresh", true);
        EXPECT_EQ(UserDefaults(file).boolean("fresh"), true);
        EXPECT_EQ(readFile(directory / "settings.json.corrupt"), contents);
    }
}

// Damage that comes back start after start is all kept: each damaged file beside the earlier copies, never over
// one of them, whether it could be read (and copied) or not.
TEST(UserDefaultsTest, EveryDamagedFileIsKeptBesideTheEarlierOnes) {
    // One directory serves all four rounds, because the numbering depends on the copies left by
    // the earlier ones: first no suffix, then .2, .3 and .4. Reordering the table means changing
    // the expected names as well.
    TempDirectory directory;
    const auto file = directory / "settings.json";
    const auto aside = [&](const std::string& suffix) { return directory / ("settings.json.corrupt" + suffix); };
    const struct {
        const char* name;
        // Run later, inside the loop, after the healthy file of that round has been removed.
        std::function<void()> damage;
        std::filesystem::path keptAt;
    } starts[] = {
        {"cut short", [&] { writePlain(file, "{\"volume\": 0."); }, aside("")},
        {"not an object", [&] { writePlain(file, "[\"volume\"]"); }, aside(".2")},
        {"overwritten", [&] { writePlain(file, std::string("\0\0\0\0", 4)); }, aside(".3")},
        {"a folder in its place", [&] { std::filesystem::create_directories(file / "inside"); }, aside(".4")},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        {
            // Writes a healthy file first, which works only because the previous round's damage
            // has been moved out of the way.
            UserDefaults before(file);
            before.set("volume", 0.5);
        }
        // The path has to be free for the last case, as a folder cannot be created where a regular
        // file stands.
        std::filesystem::remove(file);
        start.damage();
        CapturedLog captured;
        UserDefaults defaults(file);
        EXPECT_FALSE(defaults.contains("volume"));
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_TRUE(std::filesystem::exists(start.keptAt));
        EXPECT_TRUE(captured.contains(start.keptAt.string()));
    }
    // Checked after the final round, so a later copy written over an earlier one would show up
    // here. The folder is moved together with its contents.
    EXPECT_EQ(readFile(aside("")), "{\"volume\": 0.");
    EXPECT_EQ(readFile(aside(".2")), "[\"volume\"]");
    EXPECT_EQ(readFile(aside(".3")), std::string("\0\0\0\0", 4));
    EXPECT_TRUE(std::filesystem::is_directory(aside(".4") / "inside"));
}

// A folder in place of the file fails when it is read, not when it is parsed, and must end the
// same way. Afterwards the path is free, so the next save succeeds.
TEST(UserDefaultsTest, UnreadableFileIsMovedAsideToo) {
    TempDirectory directory;
    const auto file = directory / "settings.json";
    std::filesystem::create_directory(file);  // cannot be read as a file

    CapturedLog captured;
    UserDefaults defaults(file);
    EXPECT_TRUE(captured.contains("Plovtern user defaults unreadable at " + file.string()));
    EXPECT_TRUE(std::filesystem::is_directory(directory / "settings.json.corrupt"));
    defaults.set("after", 1);
    EXPECT_EQ(UserDefaults(file).integer("after"), 1);
}

// The parent of the settings file is itself a regular file, so saving fails whatever permissions
// the user running the test has. The failure is logged and not thrown, and the new value stays
// readable for as long as the instance lives.
TEST(UserDefaultsTest, FailedSaveIsLoggedAndKeptInMemory) {
    TempDirectory directory;
    writePlain(directory / "blocker", "a file where a folder should be");
    const auto file = directory / "blocker" / "settings.json";

    CapturedLog captured;
    UserDefaults defaults(file);
    defaults.set("volume", 0.5);
    EXPECT_EQ(defaults.doubleValue("volume"), 0.5);
    EXPECT_TRUE(captured.contains("Plovtern user defaults not saved at " + file.string()));
}

// JSON has no way to write NaN or infinity. The refusal comes before anything is stored, so the
// key does not exist afterwards.
TEST(UserDefaultsTest, RefusesNumbersJSONCannotHold) {
    TempDirectory directory;
    UserDefaults defaults(directory / "settings.json");
    EXPECT_THROW(defaults.set("x", std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
    EXPECT_THROW(defaults.set("x", std::numeric_limits<double>::infinity()), std::invalid_argument);
    EXPECT_FALSE(defaults.contains("x"));
}

// Each instance holds its own copy, taken when it was opened, and a save writes that whole copy
// without merging. The first instance therefore still answers 1 for "a" from memory, and loses it
// only when reload() replaces its contents with the file's.
TEST(UserDefaultsTest, LastWriterWinsAndReloadSeesIt) {
    TempDirectory directory;
    const auto file = directory / "settings.json";
    UserDefaults first(file);
    UserDefaults second(file);
    first.set("a", 1);
    second.set("b", 2);  // second never saw "a" and writes over it

    EXPECT_EQ(first.integer("a"), 1);
    first.reload();
    EXPECT_EQ(first.integer("a"), std::nullopt);
    EXPECT_EQ(first.integer("b"), 2);
}

// Eight threads with 40 keys each share one instance and must leave 320 keys. The values are
// unique, for example t3k7 holds 3007, so a mix-up between threads is noticed as well as a lost
// key.
TEST(UserDefaultsTest, ConcurrentWritersLeaveAValidFileWithEveryKey) {
    TempDirectory directory;
    const auto file = directory / "settings.json";
    constexpr int threadCount = 8;
    constexpr int keysPerThread = 40;
    {
        UserDefaults defaults(file);
        std::vector<std::thread> threads;
        for (int thread = 0; thread < threadCount; ++thread) {
            threads.emplace_back([&defaults, thread] {
                for (int key = 0; key < keysPerThread; ++key) {
                    const std::string name = "t" + std::to_string(thread) + "k" + std::to_string(key);
                    defaults.set(name, thread * 1000 + key);
                    // Other threads keep writing meanwhile, yet a thread must see its own value as
                    // soon as set returns.
                    EXPECT_EQ(defaults.integer(name), thread * 1000 + key);
                }
            });
        }
        // All threads have to end before the store they use by reference goes out of scope.
        for (auto& thread : threads) {
            thread.join();
        }
    }
    const json onDisk = json::parse(readFile(file));
    EXPECT_EQ(onDisk.size(), static_cast<std::size_t>(threadCount * keysPerThread));
    const UserDefaults reopened(file);
    for (int thread = 0; thread < threadCount; ++thread) {
        for (int key = 0; key < keysPerThread; ++key) {
            EXPECT_EQ(reopened.integer("t" + std::to_string(thread) + "k" + std::to_string(key)), thread * 1000 + key);
        }
    }
    // The settings file must be the only entry left, with no temporary from any of the 320 saves.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()), {}), 1);
}

// The configured folder takes the place of one below the home directory, and ".json" is added to
// the given name even though that already contains dots.
TEST(UserDefaultsTest, StandardFileLivesUnderTheConfigFolder) {
    const StandardDirectories directories(Environment({{"XDG_CONFIG_HOME", "/xdg/config"}}), "/home/pet");
    EXPECT_EQ(UserDefaults::standardFile(directories, "app.plovtern.PlovternMac"),
              "/xdg/config/Plovtern/app.plovtern.PlovternMac.json");
}

}  // namespace
}  // namespace plovtern
