// Runs one fuzz target over given inputs, each file of a folder in name order, the way libFuzzer runs one
// input: the plain build's tests replay every target's seeds with it, so a reader change that breaks a
// target's contract on a real file fails the suite without a fuzzing build.
//   plovtern_fuzz_replay <target> <file or folder>...
// A broken contract or a crash ends the program as it ends the fuzzer; no input at all is a failure too.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/replay_main.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> inputsOf(const fs::path& path) {
    if (!fs::is_directory(path)) return {path};
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    using plovtern::fuzz::replayTargets;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <target> <file or folder>...\n", argv[0]);
        return 2;
    }
    const std::string_view name = argv[1];
    const auto target = std::find_if(replayTargets().begin(), replayTargets().end(),
                                     [&](const auto& candidate) { return candidate.name == name; });
    if (target == replayTargets().end()) {
        std::fprintf(stderr, "no fuzz target %s; there are:", argv[1]);
        for (const auto& candidate : replayTargets()) std::fprintf(stderr, " %s", std::string(candidate.name).c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    if (target->initialize) target->initialize(&argc, &argv);

    std::size_t replayed = 0;
    for (int index = 2; index < argc; ++index) {
        for (const auto& file : inputsOf(argv[index])) {
            std::ifstream in(file, std::ios::binary);
            const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            if (!in.eof() && in.fail()) {
                std::fprintf(stderr, "cannot read %s\n", file.c_str());
                return 1;
            }
            std::printf("%s: %s (%zu bytes)\n", argv[1], file.filename().c_str(), bytes.size());
            std::fflush(stdout);
            // A copy of exactly the input's size, as libFuzzer hands it over, so a read past the end is caught
            // by a sanitizer build.
            const std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
            static const std::uint8_t none = 0;
            target->testOneInput(input.empty() ? &none : input.data(), input.size());
            ++replayed;
        }
    }
    if (replayed == 0) {
        std::fprintf(stderr, "%s: no inputs to replay\n", argv[1]);
        return 1;
    }
    std::printf("%s: %zu inputs replayed\n", argv[1], replayed);
    return 0;
}
