/*
 * Tests the rule that keeps executable kinds of content out of director packs, from single paths
 * through whole manifests to directories on disk. The path cases settle what counts as a forbidden
 * extension. The manifest cases alter a valid fixture manifest and expect its first offending path
 * back, and the tree cases build real files, links, pipes and sockets under a temporary root.
 * Refusals raised in the test process go through one helper, so manifests and trees are held to
 * the same code, message and detail.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "director/DirectorPackManifestFixture.hpp"
#include "director_install/DirectorPackExecutablePayloadPolicy.hpp"
#include "support/ChildProcess.hpp"
#include "support/FailureTesting.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
namespace pack = testing::directorpack;
namespace policy = DirectorPackExecutablePayloadPolicy;
using testing::failureOf;
using testing::TempDirectory;

// Compares the details as a whole object, so a missing path, a differently spelled one or an
// additional key all fail the comparison.
void expectExecutablePayloadFailure(const std::function<void()>& body, const std::string& path) {
    const DesktopBridgeFailure failure = failureOf(body);
    EXPECT_EQ(failure.code, "archive_entry_path_invalid");
    EXPECT_EQ(failure.message, "Director pack path cannot point to executable payload types");
    EXPECT_EQ(failure.details, JSONValue(JSONValue::Object{{"path", path}}));
}

// A path is split at slashes and is forbidden as soon as one component is. In "x.json.py" the text
// after the last dot is "py", so it is refused, while "bundle.tar.gz" is judged by "gz" alone and
// passes.
TEST(DirectorPackExecutablePayloadPolicyTest, JudgesEachComponentByItsLastExtension) {
    const struct {
        std::string path;
        bool forbidden;
    } cases[] = {
        {"actions/wave/action-version.zip", false},
        {"effects/assets/spark.PNG", false},
        {"signatures/pack.sig", false},
        {"actions/wave.app/action-version.zip", true},  // a folder component counts
        {"wave.app/Contents/MacOS/wave", true},
        {"effects/assets/Run.SH", true},  // case-insensitive
        {"scripts/.bash", true},          // a leading dot still starts the extension
        {"notes.sh.", false},             // ends in its dot: no extension
        {"lib.so.1", false},              // only the last extension counts
        {"bundle.tar.gz", false},
        {"lib.so", true},
        {"a//b.py", true},  // the empty component is dropped
        {"/rules/x.js/", true},
        {"", false},
        {"///", false},
        {"x.shtml", false},  // containing a forbidden extension is not having it
        {"y.json", false},
        {"z.png", false},
        {"Makefile", false},
        {"x.", false},
        {".", false},
        {"run.\xE2\x84\xAAts", true},  // KELVIN SIGN lower-cases to "k": full Unicode lower-casing
        {"tool.EXE", true},
        {"Plug.XPC/Contents", true},
        {"build.gradle", true},
        {"main.Swift", true},
        {"run.ps1", true},
        {"x.wasm", true},
        {"x.mjs", true},
        {"header.hh", true},
        {"App.jar", true},
        {"script.command", true},
        {"Automator.scpt", true},
        {"x.json.py", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(policy::containsForbiddenExecutableComponent(c.path), c.forbidden) << c.path;
    }
}

// Walks the policy's own list, so an extension added there is covered without touching this test.
TEST(DirectorPackExecutablePayloadPolicyTest, ForbiddenExtensionsAreLowerCaseWithoutTheDot) {
    for (const std::string& extension : policy::forbiddenExtensions()) {
        EXPECT_FALSE(extension.empty());
        // Only the text after a component's last dot is looked up, so an entry such as "tar.gz"
        // could never match anything.
        EXPECT_EQ(extension.find('.'), std::string::npos) << extension;
        // Also catches an entry stored in upper case: the path is lower-cased before the lookup
        // and would no longer equal it.
        EXPECT_TRUE(policy::containsForbiddenExecutableComponent("pack/item." + extension)) << extension;
        std::string upper = extension;
        // The cast to unsigned char is needed because std::toupper is undefined for negative
        // values other than EOF, and plain char may be signed.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(policy::containsForbiddenExecutableComponent("pack/ITEM." + upper)) << upper;
    }
}

// The baseline for the mutation cases below: the unaltered fixture manifest is accepted, so their
// failures come from the changed fields.
TEST(DirectorPackExecutablePayloadPolicyTest, ManifestWithDataPathsPasses) {
    EXPECT_NO_THROW(policy::validateManifest(DirectorPackManifestPayload::read(pack::value(pack::manifest()))));
}

// Pins both the order in which the declared paths are judged and the spelling that is reported:
// "actions/Sit.APP/action-version.zip" comes back with its capitals although matching ignores
// case.
TEST(DirectorPackExecutablePayloadPolicyTest, ManifestFailsAtItsFirstOffendingPathAsWritten) {
    const struct {
        const char* name;
        // Applied to the manifest JSON before it is read. Cases that combine two mutations hold
        // two bad paths, and only the one judged earlier may be reported.
        pack::Mutation mutation;
        std::string path;
    } cases[] = {
        {"action artifact", pack::set("/actions/1/artifact", "actions/Sit.APP/action-version.zip"),
         "actions/Sit.APP/action-version.zip"},
        {"rules", pack::set("/rules", "rules/build.gradle"), "rules/build.gradle"},
        {"screen effects", pack::set("/screenEffects", "effects/x.app/screen.json"), "effects/x.app/screen.json"},
        {"effect asset", pack::set("/screenEffectAssets/0/path", "effects/assets/Run.SH/spark.png"),
         "effects/assets/Run.SH/spark.png"},
        {"motion timelines", pack::set("/motionTimelines", "motion/tool.py/timelines.json"),
         "motion/tool.py/timelines.json"},
        // Every other path passes first.
        {"signature only", pack::set("/signature/signaturePath", "signatures/run.sh/pack.sig"),
         "signatures/run.sh/pack.sig"},
        // Actions come before rules, rules before the signature.
        {"action before rules",
         pack::both(pack::set("/rules", "rules/main.js"),
                    pack::set("/actions/1/artifact", "actions/x.so/action-version.zip")),
         "actions/x.so/action-version.zip"},
        {"rules before signature",
         pack::both(pack::set("/signature/signaturePath", "signatures/a.py/pack.sig"),
                    pack::set("/rules", "rules/main.js")),
         "rules/main.js"},
        {"asset before motion",
         pack::both(pack::set("/motionTimelines", "motion/m.rb/t.json"),
                    pack::set("/screenEffectAssets/0/path", "effects/assets/x.dylib/a.png")),
         "effects/assets/x.dylib/a.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that one mutation cannot carry over into the next.
        pack::json document = pack::manifest();
        c.mutation(document);
        // Reading stays outside the checked lambda: the payload reader has to accept these paths,
        // which shows that the refusal comes from validateManifest.
        const auto manifest = DirectorPackManifestPayload::read(pack::value(document));
        expectExecutablePayloadFailure([&] { policy::validateManifest(manifest); }, c.path);
    }
}

// Object keys, the display name and extension members may look like scripts or bundles without
// being places in the pack. "cas/tool.py" would be refused as a declared path but passes as a
// storage key.
TEST(DirectorPackExecutablePayloadPolicyTest, ManifestChecksNothingButItsDeclaredPaths) {
    pack::json document = pack::manifest();
    document["rulesObject"]["objectKey"] = "cas/tool.py";
    document["previewObject"]["objectKey"] = "cas/preview.app";
    document["displayName"] = "install.sh";
    document["x-studio"]["script"] = "run.sh";
    EXPECT_NO_THROW(policy::validateManifest(DirectorPackManifestPayload::read(pack::value(document))));
}

// A tree on disk, built entry by entry.
class ExtractedTree {
public:
    fs::path root() const { return temp_ / "extracted"; }

    // Member initialisation precedes the constructor body, so temp_ is ready here even though it
    // is declared at the end of the class.
    ExtractedTree() { fs::create_directories(root()); }

    // The default is mode 0644 without any execute bit, so a file is refused for its mode only
    // when a case asks for one.
    void file(const std::string& relative, fs::perms permissions = fs::perms::owner_read | fs::perms::owner_write |
                                                                   fs::perms::group_read | fs::perms::others_read) {
        const fs::path path = root() / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement, so the content is written
        // before the permissions change.
        std::ofstream(path) << "data";
        // Replaces the whole mode, which makes the result independent of the umask the tests run
        // under.
        fs::permissions(path, permissions);
    }
    void folder(const std::string& relative) { fs::create_directories(root() / relative); }
    // The target is stored as given and need not exist. A relative one resolves from the link's
    // own folder, so "0001.png" in "frames/0002.png" means "frames/0001.png".
    void symlink(const std::string& relative, const fs::path& target) {
        fs::create_directories((root() / relative).parent_path());
        fs::create_symlink(target, root() / relative);
    }
    void fifo(const std::string& relative) {
        fs::create_directories((root() / relative).parent_path());
        // A failing ASSERT returns from this helper alone, not from the test that called it.
        ASSERT_EQ(::mkfifo((root() / relative).c_str(), 0644), 0) << std::strerror(errno);
    }
    void socket(const std::string& relative) {
        fs::create_directories((root() / relative).parent_path());
        const std::string path = (root() / relative).string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Socket addresses hold only a short path. Strictly less leaves room for the terminating
        // null that is copied along with it.
        ASSERT_LT(path.size(), sizeof(address.sun_path));
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // The leading :: is required, since the member function of the same name hides the system
        // call here.
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(descriptor, 0);
        // Binding is what creates the entry on disk, and the entry remains after the descriptor is
        // closed. The result is kept so that the descriptor is closed before the assertion can
        // return.
        const int bound = ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        ::close(descriptor);
        ASSERT_EQ(bound, 0) << std::strerror(errno);
    }

private:
    TempDirectory temp_;
};

TEST(DirectorPackExecutablePayloadPolicyTest, DataTreePasses) {
    ExtractedTree tree;
    tree.file("manifest.json");
    tree.file("frames/0001.png");
    tree.file("frames/0002.webp");
    // A hidden file is not refused for being hidden: its extension is "DS_Store", which is not on
    // the list.
    tree.file("frames/.DS_Store");
    tree.file("deep/a/b/c/notes.sh.");
    tree.file("lib.so.1");
    // A folder needs no content to be accepted; its name is judged like that of a file.
    tree.folder("empty");
    EXPECT_NO_THROW(policy::validateExtractedDirectory(tree.root()));
    // The same with a trailing slash on the root.
    EXPECT_NO_THROW(policy::validateExtractedDirectory(tree.root().string() + "/"));
}

// Each case adds a single offending entry beside acceptable ones, so the reported path does not
// depend on the order in which the directory is listed.
TEST(DirectorPackExecutablePayloadPolicyTest, TreeFailsAtAnEntryThatIsNotPlainData) {
    // The common mode of the three execute-bit cases. One bit is added each time, which shows that
    // owner, group and others are each enough for a refusal.
    constexpr auto readWrite = fs::perms::owner_read | fs::perms::owner_write;
    const struct {
        const char* name;
        std::function<void(ExtractedTree&)> build;
        std::string path;
    } cases[] = {
        {"hidden script in a subfolder", [](ExtractedTree& t) { t.file("__MACOSX/frames/._tool.py"); },
         "__MACOSX/frames/._tool.py"},
        {"empty bundle folder", [](ExtractedTree& t) { t.folder("Tool.framework"); }, "Tool.framework"},
        {"nested bundle folder", [](ExtractedTree& t) { t.folder("a/b/Tool.framework"); }, "a/b/Tool.framework"},
        {"upper-case script", [](ExtractedTree& t) { t.file("frames/RUN.SH"); }, "frames/RUN.SH"},
        {"owner may execute", [](ExtractedTree& t) { t.file("frames/0001.png", readWrite | fs::perms::owner_exec); },
         "frames/0001.png"},
        {"group may execute", [](ExtractedTree& t) { t.file("frames/0001.png", readWrite | fs::perms::group_exec); },
         "frames/0001.png"},
        {"others may execute", [](ExtractedTree& t) { t.file("0001.png", readWrite | fs::perms::others_exec); },
         "0001.png"},
        {"link to a data file",
         [](ExtractedTree& t) {
             // The target is acceptable data itself, so the refusal can only be due to the link.
             t.file("frames/0001.png");
             t.symlink("frames/0002.png", "0001.png");
         },
         "frames/0002.png"},
        {"link to a folder outside", [](ExtractedTree& t) { t.symlink("frames", "/usr/bin"); }, "frames"},
        {"dangling link", [](ExtractedTree& t) { t.symlink("frames/0003.png", "missing.png"); }, "frames/0003.png"},
        {"fifo", [](ExtractedTree& t) { t.fifo("frames/pipe.png"); }, "frames/pipe.png"},
        {"socket", [](ExtractedTree& t) { t.socket("s.png"); }, "s.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtractedTree tree;
        tree.file("manifest.json");
        c.build(tree);
        // The expected path is relative to the root: "frames/0001.png", with neither the temporary
        // folder nor "extracted" in front.
        expectExecutablePayloadFailure([&] { policy::validateExtractedDirectory(tree.root()); }, c.path);
    }
}

// What has not been looked at has not been shown to be data.
TEST(DirectorPackExecutablePayloadPolicyTest, TreeThatCannotBeListedFailsClosed) {
    TempDirectory temp;
    // When the root itself is the problem there is no relative path to give, so its own last
    // component is reported.
    expectExecutablePayloadFailure([&] { policy::validateExtractedDirectory(temp / "missing"); }, "missing");
    // A harmless name and plain content do not help: the root has to be a directory.
    std::ofstream(temp / "plain.png") << "data";
    expectExecutablePayloadFailure([&] { policy::validateExtractedDirectory(temp / "plain.png"); }, "plain.png");

    // A folder its reader may not list: only permissions stand in the way, which bind no root, so the check
    // runs in a child as a user.
    const auto shared = testing::folderForUnprivilegedUse(temp.path(), "shared");
    // If the folder could be listed, the failure would name this script. Expecting "shared"
    // instead shows that the listing itself was refused.
    std::ofstream(shared / "tool.sh") << "#!/bin/sh";
    // Execute without read lets the owner pass through the folder but not list its entries.
    fs::permissions(shared, fs::perms::owner_exec);
    // The exit code carries the verdict, because a failed expectation in the child would not be
    // counted in the parent: 0 is the expected failure, 1 no failure, 2 a different one and 100
    // means root could not be given up.
    const int result = testing::runInChild([&] {
        if (!testing::giveUpRoot()) return 100;
        try {
            policy::validateExtractedDirectory(shared);
        } catch (const DesktopBridgeFailure& failure) {
            return failure.code == "archive_entry_path_invalid" &&
                           failure.details == JSONValue(JSONValue::Object{{"path", "shared"}})
                       ? 0
                       : 2;
        }
        return 1;
    });
    EXPECT_EQ(result, 0);
}

TEST(DirectorPackExecutablePayloadPolicyTest, RootThatIsALinkFails) {
    ExtractedTree tree;
    tree.file("frames/0001.png");
    TempDirectory temp;
    // The linked tree would pass on its own, so following the link would hide the problem. The
    // reported name is the link's "shared", not the target's "extracted".
    fs::create_directory_symlink(tree.root(), temp / "shared");
    expectExecutablePayloadFailure([&] { policy::validateExtractedDirectory(temp / "shared"); }, "shared");
}

}  // namespace
}  // namespace plovtern
