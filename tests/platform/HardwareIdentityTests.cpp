/*
 * Checks which of two id files under a root folder supplies the machine identifier. Each table
 * case gets its own temporary root, place() writes the files the case asks for, and a
 * HardwareIdentity built on that root gives the answer. The last test builds one without a root
 * and compares two of its answers.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/HardwareIdentity.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using testing::TempDirectory;

struct IdentityCase {
    const char* name;
    std::optional<std::string> etcMachineId;  // nullopt: no file
    std::optional<std::string> dbusMachineId;
    std::optional<std::string> expected;
};

// nullopt leaves the path absent, while an empty string creates an empty file, so "neither file"
// and "both blank" are different cases.
void place(const std::filesystem::path& file, const std::optional<std::string>& contents) {
    if (!contents) return;
    std::filesystem::create_directories(file.parent_path());
    // Binary mode keeps "\r\n" as given. The temporary stream closes at the end of the statement,
    // so the contents are written before the identity is read.
    std::ofstream(file, std::ios::binary) << *contents;
}

TEST(HardwareIdentityTest, ReadsTheMachineIdWithTheDBusCopyAsFallback) {
    const IdentityCase cases[] = {
        {"systemd id, trimmed", "0123456789abcdef0123456789abcdef\n", std::nullopt, "0123456789abcdef0123456789abcdef"},
        {"systemd id wins", "aaaa\n", "bbbb\n", "aaaa"},
        {"only the D-Bus copy", std::nullopt, " \tbbbb\r\n", "bbbb"},
        {"blank systemd id falls back", " \n", "bbbb\n", "bbbb"},
        {"neither file", std::nullopt, std::nullopt, std::nullopt},
        {"both blank", "", "\n\n", std::nullopt},
    };
    for (const auto& identityCase : cases) {
        TempDirectory root;
        place(root / "etc/machine-id", identityCase.etcMachineId);
        place(root / "var/lib/dbus/machine-id", identityCase.dbusMachineId);
        EXPECT_EQ(HardwareIdentity(root.path()).machineIdentifier(), identityCase.expected) << identityCase.name;
    }
}

TEST(HardwareIdentityTest, AnUnreadableSystemdIdLeavesTheDBusCopy) {
    TempDirectory root;
    // A folder where the file should be cannot be read as one.
    std::filesystem::create_directories(root / "etc/machine-id");
    place(root / "var/lib/dbus/machine-id", "bbbb\n");
    EXPECT_EQ(HardwareIdentity(root.path()).machineIdentifier(), "bbbb");
}

TEST(HardwareIdentityTest, TheLiveMachineAnswersTheSameOnEveryCall) {
    const HardwareIdentity identity;
    // The real id differs by machine, so only equality is checked; two nullopts are equal too.
    EXPECT_EQ(identity.machineIdentifier(), identity.machineIdentifier());
}

}  // namespace
}  // namespace plovtern
