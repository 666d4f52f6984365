/*
 * Loads the built shared library, sends it stored requests through its C interface and compares
 * the envelopes it answers with stored ones byte by byte. One test walks a folder of request files
 * and can rewrite the expected files; the other goes through a compressed file with one JSON
 * record on each line. Both use CoreLibrary, which must report that it loaded before decide is
 * called. The paths come from the environment or, failing that, from values built in at compile
 * time.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/DynamicLibrary.hpp"

// Each golden/<name>.request.json goes through the real shared library and
// must give golden/<name>.envelope.json byte for byte. PLOVTERN_UPDATE_GOLDEN=1
// rewrites the expected envelopes (review the diff before committing it).
namespace {

using DecideJson = bool(const std::uint8_t*, std::size_t, std::uint8_t**, std::size_t*, std::size_t*);
using FreeBuffer = void(std::uint8_t*, std::size_t, std::size_t);

std::filesystem::path fromEnvironment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

// Read in binary so that line ends stay as stored. A file that cannot be opened reads as empty
// text, which then shows up as a mismatch.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A file that cannot be opened gives empty text, which the caller rejects. gzread returns 0 at the
// end and a negative number on failure, so the count is kept in a signed int.
std::string readGzip(const std::filesystem::path& path) {
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in) return {};
    std::string text;
    char chunk[1 << 16];
    int read = 0;
    while ((read = gzread(in, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(read));
    gzclose(in);
    return text;
}

// Takes two digits at a time, so 4869 becomes Hi. Comparing i + 1 with the size avoids a
// subtraction that would wrap on empty text.
std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// A record's text member, or its hex form for bytes that are not UTF-8.
std::string textOf(const nlohmann::json& record, const std::string& name) {
    // A record with neither form makes at throw, which fails the test instead of comparing empty
    // text.
    if (record.contains(name)) return record.at(name).get<std::string>();
    return fromHex(record.at(name + "Hex").get<std::string>());
}

// The built shared library, asked through its C interface.
class CoreLibrary {
public:
    CoreLibrary()
        : library_(plovtern::DynamicLibrary::open(fromEnvironment("PLOVTERN_BUILD_DIR", PLOVTERN_TEST_BUILD_DIR) /
                                                  "PlovternMac.app/Contents/Frameworks/libplovtern_runtime_core.so")),
          decide_(library_.function<DecideJson>("plovtern_runtime_decide_json")),
          release_(library_.function<FreeBuffer>("plovtern_runtime_free_buffer")) {}

    // decide calls both pointers without a check, so this has to be asked first.
    bool loaded() const { return decide_ != nullptr && release_ != nullptr; }

    // The envelope for `request`; nothing when the call reports a failure.
    std::optional<std::string> decide(const std::string& request) const {
        std::uint8_t* output = nullptr;
        std::size_t length = 0;
        std::size_t capacity = 0;
        if (!decide_(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), &output, &length, &capacity))
            return std::nullopt;
        // The buffer belongs to the library. It is copied by its length, with no need for a
        // closing zero, and handed back with the same length and capacity it came with.
        std::string envelope(reinterpret_cast<const char*>(output), length);
        release_(output, length, capacity);
        return envelope;
    }

private:
    // Stands before the two pointers because members are initialised in this order and both are
    // looked up in it.
    plovtern::DynamicLibrary library_;
    DecideJson* decide_;
    FreeBuffer* release_;
};

std::string shortened(const std::string& text, std::size_t limit = 700) {
    return text.size() <= limit ? text : text.substr(0, limit) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

TEST(RuntimeCoreGolden, EveryStageGivesItsEnvelope) {
    const auto source = fromEnvironment("PLOVTERN_SOURCE_DIR", PLOVTERN_TEST_SOURCE_DIR);
    const CoreLibrary core;
    ASSERT_TRUE(core.loaded());
    const bool update = std::getenv("PLOVTERN_UPDATE_GOLDEN") && std::string(std::getenv("PLOVTERN_UPDATE_GOLDEN")) == "1";

    const auto folder = source / "tests/runtime_core/golden";
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string file = entry.path().filename().string();
        const std::string suffix = ".request.json";
        // The length check comes first, so that the subtraction cannot wrap on a short name.
        if (file.size() <= suffix.size() || file.substr(file.size() - suffix.size()) != suffix) continue;
        const std::string name = file.substr(0, file.size() - suffix.size());
        const std::string request = readText(entry.path());

        const auto decided = core.decide(request);
        ASSERT_TRUE(decided) << name;
        // The stored files end in a newline, which is added here to the library's answer.
        const std::string envelope = *decided + "\n";

        const auto expectedPath = folder / (name + ".envelope.json");
        // The stream is a temporary, closed at the end of this statement, so the comparison below
        // already reads the new file.
        if (update) std::ofstream(expectedPath, std::ios::binary) << envelope;
        EXPECT_EQ(envelope, readText(expectedPath)) << name;
        ++checked;
    }
    // Without this an empty folder would pass.
    EXPECT_GT(checked, 0);
}

// Every request of golden/corpus.jsonl.gz (recorded by tools/runtime_core_corpus
// from a reference library) must still give its recorded envelope byte for byte.
TEST(RuntimeCoreGolden, EveryRecordedRequestGivesItsEnvelope) {
    const auto source = fromEnvironment("PLOVTERN_SOURCE_DIR", PLOVTERN_TEST_SOURCE_DIR);
    const CoreLibrary core;
    ASSERT_TRUE(core.loaded());

    const std::string corpus = readGzip(source / "tests/runtime_core/golden/corpus.jsonl.gz");
    ASSERT_FALSE(corpus.empty());
    std::size_t checked = 0;
    std::size_t mismatches = 0;
    std::string shown;
    std::istringstream lines(corpus);
    // The count goes up in the loop header so that a continue still counts the record; in the
    // messages it is the record's number from 0.
    for (std::string line; std::getline(lines, line); ++checked) {
        const auto record = nlohmann::json::parse(line);
        const std::string request = textOf(record, "request");
        const std::string expected = textOf(record, "envelope");

        const auto decided = core.decide(request);
        ASSERT_TRUE(decided) << "request " << checked;
        const std::string& envelope = *decided;
        if (envelope == expected) continue;
        if (++mismatches <= 3) {
            // Where the two first differ, so a long envelope's difference is in view.
            std::size_t at = 0;
            while (at < envelope.size() && at < expected.size() && envelope[at] == expected[at]) ++at;
            // Both texts are equal up to this point, so from lies within each of them. A
            // difference at byte 1000 is shown from byte 800 on, with 200 bytes of shared text
            // before it.
            const std::size_t from = at > 200 ? at - 200 : 0;
            shown += "\nrequest " + std::to_string(checked) + ": " + shortened(request) +
                     "\n  first difference at byte " + std::to_string(at) + "\n  expected: ..." +
                     shortened(expected.substr(from)) + "\n  actual:   ..." + shortened(envelope.substr(from)) + "\n";
        }
    }
    EXPECT_EQ(mismatches, 0u) << "of " << checked << " recorded requests; the first ones:" << shown;
    EXPECT_GT(checked, 0u);
}
