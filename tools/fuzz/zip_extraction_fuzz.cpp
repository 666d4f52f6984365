// Any bytes as a downloaded archive (an action version's or a director pack's), checked and extracted as the
// installers do it, into a fresh folder. It either extracts or fails with the extractor's refusal or the ZIP
// layer's own error; whatever it wrote lies inside the destination and is no symbolic link. Then every entry is
// read through the archive's entry reader, which checks sizes and checksums as it goes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>

#include "FuzzSupport.hpp"
#include "localcache/ZipArchiveExtractor.hpp"
#include "platform/ZipArchive.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace fs = std::filesystem;

namespace {

void readEveryEntry(const fs::path& file) {
    using namespace plovtern;
    try {
        const auto archive = ZipArchive::openForReading(file);
        std::array<std::byte, 16384> buffer{};
        std::uint64_t budget = 8u << 20;  // what one input may decompress here
        for (std::uint64_t index = 0; index < archive.entryCount() && budget > 0; ++index) {
            (void)toString(archive.entry(index).kind);
            try {
                auto reader = archive.openEntry(index);
                while (budget > 0) {
                    const auto got = reader.read(std::span(buffer));
                    if (got == 0) break;
                    if (got > buffer.size()) fuzz::contractBroken();
                    budget -= std::min<std::uint64_t>(budget, got);
                }
            } catch (const ZipArchiveError&) {
            }
        }
    } catch (const ZipArchiveError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    fuzz::silenceLog();
    static const ZipArchiveExtractor extractor(DesktopPolicyProvider::fallback());
    const auto destination = fuzz::freshScratchDirectory("extracted");
    const auto archive = fuzz::writeScratchFile("archive.zip", fuzz::bytesOf(data, size));
    try {
        extractor.extractArchive(archive, destination, std::stop_token());
    } catch (const DesktopBridgeFailure& failure) {
        if (failure.code.rfind("archive_", 0) != 0 || failure.details) fuzz::contractBroken();
    } catch (const ZipArchiveError&) {
    }
    // Nothing beside the archive and the destination, and no link below it.
    for (const auto& entry : fs::directory_iterator(fuzz::scratchDirectory())) {
        if (entry.path() != archive && entry.path() != destination) fuzz::contractBroken();
    }
    for (const auto& entry : fs::recursive_directory_iterator(destination)) {
        if (entry.is_symlink()) fuzz::contractBroken();
    }
    fs::remove_all(destination);
    readEveryEntry(archive);
    return 0;
}
