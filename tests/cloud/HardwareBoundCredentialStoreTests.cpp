/*
 * Checks the credential store that seals each secret into its own file under a key derived from
 * the machine's identity, and the identity and folder helpers it relies on. A test usually writes
 * a pair through store(), then changes the file, the machine id, the permissions or the outcome of
 * a file operation, and reads again through a new store. The outcomes to tell apart are a file
 * that opens, one deleted as not belonging here, one set aside as damaged, and one kept because it
 * cannot be judged now. The fixture's machineId and files are shared by all stores it makes, so a
 * change to either must be undone before a later step counts on normal behaviour.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "cloud/DesktopHardwareIdentity.hpp"
#include "cloud/HardwareBoundFileDesktopCredentialStore.hpp"
#include "platform/Base64.hpp"
#include "platform/Crypto.hpp"
#include "platform/Environment.hpp"
#include "platform/FileSystem.hpp"
#include "platform/SHA256.hpp"
#include "platform/StandardDirectories.hpp"
#include "support/AbandonedTemporaries.hpp"
#include "support/CapturedLog.hpp"
#include "support/FailureTesting.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::failureOf;
using testing::TempDirectory;

constexpr std::string_view service = "app.plovtern.PlovternMac.creds.prod";
constexpr std::string_view account = "desktop-refresh-token";
// Contains a slash, a plus and equals signs, characters that JSON escaping or base64 handling
// could damage on the way through.
constexpr std::string_view secret = "rt_3xJ/aQ+9zK0pLm==";

// A missing folder counts as empty, because directory_iterator would throw on it. Tests can then
// ask what is left without knowing whether the folder was ever made.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

std::string contentsOf(const fs::path& file) { return readFile(file); }

// Writes straight into the existing file without the store's code, to imitate damage from outside.
void overwrite(const fs::path& file, const std::string& contents) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
}

fs::perms permissionsOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// The live file system with one chosen step failing, as a full disk or a flaky device would.
class FailingFileManager final : public CredentialFileManager {
public:
    // The steps that can be made to fail. Creating the folder and setting permissions go straight
    // to the live file system.
    enum class Step { none, createExclusively, replaceItem, contents, remove };
    // Looked at on every call, so a test can switch the failure on and off while stores already
    // share this object.
    Step failing = Step::none;
    int error = EIO;

    void createDirectory(const fs::path& directory) const override { live->createDirectory(directory); }
    void setPermissions(const fs::path& path, fs::perms permissions) const override {
        live->setPermissions(path, permissions);
    }
    std::optional<std::string> contentsIfExists(const fs::path& path) const override {
        // The failure comes before the live call, so an injected error leaves the disk exactly as
        // it was.
        failIf(Step::contents, path);
        return live->contentsIfExists(path);
    }
    void createExclusively(const fs::path& path, std::string_view bytes, fs::perms permissions) const override {
        failIf(Step::createExclusively, path);
        live->createExclusively(path, bytes, permissions);
    }
    void replaceItem(const fs::path& target, const fs::path& replacement) const override {
        // Reported against the target, the credential file, and not the temporary that would
        // replace it.
        failIf(Step::replaceItem, target);
        live->replaceItem(target, replacement);
    }
    bool removeItem(const fs::path& path) const override {
        failIf(Step::remove, path);
        return live->removeItem(path);
    }

private:
    void failIf(Step step, const fs::path& path) const {
        // The generic category lets a test compare the code with std::errc, as the ENOSPC case
        // does.
        if (failing == step) throw fs::filesystem_error("injected failure", path, std::error_code(error, std::generic_category()));
    }
    std::shared_ptr<const CredentialFileManager> live = CredentialFileManager::standard();
};

// Stores are made afresh for nearly every call, so what a test reads back came from disk and not
// from an object's memory.
class HardwareBoundCredentialStoreTest : public ::testing::Test {
protected:
    // None of these folders exist at first, so the first write has to create the whole chain.
    fs::path directory() const { return temp / "Plovtern" / "Production" / "Auth"; }

    HardwareBoundFileDesktopCredentialStore store(std::string salt = std::string(defaultCredentialKeyDerivationSalt)) {
        // The machine id is asked for through this at the time of use. Assigning machineId later
        // also changes what an existing store sees.
        return HardwareBoundFileDesktopCredentialStore(
            directory(), files, [this] { return machineId(); }, std::move(salt));
    }

    // Gives the path whether or not the file exists, and asking for it creates nothing.
    fs::path fileOf(std::string_view forService = service, std::string_view forAccount = account) {
        return store().credentialURL(forService, forAccount);
    }

    // Parsed as ordered JSON, so the fields keep the order they have in the file when an edit
    // writes them back.
    nlohmann::ordered_json envelope() { return nlohmann::ordered_json::parse(contentsOf(fileOf())); }

    TempDirectory temp;
    std::shared_ptr<FailingFileManager> files = std::make_shared<FailingFileManager>();
    std::function<std::string()> machineId = [] { return std::string("4c4c4544-0042-3510-8052-b4c04f4e3332"); };
};

// The envelope with one bit of its sealed payload flipped: it still decodes, but no longer opens.
std::string tamperedPayload(nlohmann::ordered_json json) {
    auto bytes = *base64Decode(json["payload"].get<std::string>());
    // Bytes 0 to 11 are the nonce, so index 14 is the third byte of the ciphertext. With one bit
    // changed the base64 and the length stay valid, but the GCM tag no longer matches. The payload
    // needs at least three secret bytes for this, which the 19 byte secret has.
    bytes[14] ^= 0x20;
    json["payload"] = base64Encode(bytes);
    return json.dump();
}

TEST_F(HardwareBoundCredentialStoreTest, WritesReadsAndRemovesAPair) {
    const CapturedLog log;
    const auto credentials = store();
    // Nothing stored is an empty result, not an error.
    EXPECT_EQ(credentials.read(service, account), std::nullopt);
    EXPECT_FALSE(fs::exists(directory())) << "only a write creates the folder";

    // The length is given because the text starts with a zero byte. Without it the string would be
    // built empty, and the test would not show that binary secrets survive.
    const std::string binary("\0\xff\x01 bytes\n", 10);
    credentials.write(secret, service, account);
    credentials.write(binary, service, "desktop-bootstrap-secret");
    EXPECT_EQ(credentials.read(service, account), secret);
    EXPECT_EQ(credentials.read(service, "desktop-bootstrap-secret"), binary);
    EXPECT_EQ(credentials.read("app.plovtern.PlovternMac.creds.dev", account), std::nullopt)
        << "the other scope's service is a pair of its own";

    // Removing one account must leave the other account of the same service alone.
    credentials.remove(service, account);
    EXPECT_EQ(credentials.read(service, account), std::nullopt);
    EXPECT_EQ(credentials.read(service, "desktop-bootstrap-secret"), binary);
    EXPECT_NO_THROW(credentials.remove(service, account)) << "removing what is not there succeeds";
    // Ordinary use, including reads of absent pairs and a repeated removal, logs nothing.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(HardwareBoundCredentialStoreTest, TheEnvelopeOpensWithTheDocumentedKeyAndAssociatedData) {
    // "abc" and the empty string have well-known SHA-256 values, so the hashes below can be
    // written out instead of computed by the code under test.
    store().write(secret, "abc", "");
    const auto file = store().credentialURL("abc", "");
    EXPECT_EQ(file.parent_path(), directory());
    const std::string name = file.filename().string();
    // An 18 character prefix and its dot, 64 hex digits of a hash and ".dat" make 87 characters.
    ASSERT_EQ(name.size(), 19u + 64u + 4u);
    EXPECT_EQ(name[18], '.');
    // The hash covers the service, a colon and the account. With an empty account that leaves
    // "abc:".
    EXPECT_EQ(name.substr(19), lowercaseHex(sha256(bytesOf("abc:"))) + ".dat");

    const std::string text = contentsOf(file);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "compact JSON";
    // The pattern looks for a slash that has some other character than a backslash before it.
    // Base64 payloads can contain slashes, and each must be written as a backslash and a slash.
    EXPECT_FALSE(std::regex_search(text, std::regex(R"([^\\]/)"))) << "every slash escaped: " << text;
    const auto document = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : document.items()) keys.push_back(item.key());
    // The field order is part of the format, which is why the text was parsed as ordered JSON.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "cipher", "kdf", "serviceHash", "accountHash", "updatedAt",
                                              "payload"}));
    EXPECT_EQ(document["version"], 3);
    EXPECT_EQ(document["cipher"], "AES-256-GCM");
    EXPECT_EQ(document["kdf"], "HKDF-SHA256");
    EXPECT_EQ(document["serviceHash"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(document["accountHash"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Whole seconds in UTC, with no fraction and no offset.
    EXPECT_TRUE(std::regex_match(document["updatedAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

    // Another implementation that follows the format opens it: HKDF over the trimmed machine id with
    // the salt label, AES-256-GCM with the label, service and account as associated data.
    const auto combined = base64Decode(document["payload"].get<std::string>());
    ASSERT_TRUE(combined.has_value());
    // A 12 byte nonce, the ciphertext as long as the secret and a 16 byte tag: 12 + 19 + 16 = 47
    // bytes.
    EXPECT_EQ(combined->size(), 12 + secret.size() + 16);
    // The label is spelled out here rather than taken from the store's constant. Changing that
    // constant, which would leave stored files unreadable, makes this test fail. The last argument
    // asks for 32 bytes, the key size of AES-256.
    const auto key = hkdfSHA256(bytesOf(machineId()), bytesOf("MarnelCoreApp.SafeBoxes.v9"),
                                bytesOf("desktop-credential:abc:"), 32);
    // Opening succeeds only with the same associated data as sealing, so this also pins how the
    // label, service and account are joined.
    const auto opened = aes256GCMOpen(key, *AESGCMSealedBox::fromCombined(*combined),
                                      bytesOf("MarnelCoreApp.SafeBoxes.v9:abc:"));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), secret);
}

// The same pair is written three times, twice with equal text, to look at both the nonce and the
// files left behind.
TEST_F(HardwareBoundCredentialStoreTest, RewritingAPairLeavesOneFileWithAFreshNonce) {
    const auto credentials = store();
    credentials.write("same", service, account);
    const auto firstPayload = envelope()["payload"];
    credentials.write("same", service, account);
    // Machine, pair and secret are unchanged, so the key is the same and only a new nonce can make
    // the payload differ. GCM must not use a nonce twice under one key.
    EXPECT_NE(envelope()["payload"], firstPayload);
    credentials.write("second", service, account);
    EXPECT_EQ(entries(directory()), std::set<std::string>{fileOf().filename().string()}) << "no temporary left";
    EXPECT_EQ(credentials.read(service, account), "second");
}

TEST_F(HardwareBoundCredentialStoreTest, AnEmptySecretIsStoredAndReadBackAsPresent) {
    store().write("", service, account);
    // With no ciphertext, only the nonce and tag remain: 12 + 0 + 16 = 28 bytes. This is the
    // shortest payload that counts as whole.
    EXPECT_EQ(base64Decode(envelope()["payload"].get<std::string>())->size(), 28u);
    // An optional holding an empty string is not the same as an empty optional: the first is a
    // stored secret, the second means nothing is stored.
    EXPECT_EQ(store().read(service, account), std::optional<std::string>(""));
}

TEST_F(HardwareBoundCredentialStoreTest, AFileFromAnotherMachineIsDeletedOnFirstRead) {
    store().write(secret, service, account);
    // The same id with white space around it must give the same key, or the stored file would no
    // longer open.
    machineId = [] { return std::string("\t4c4c4544-0042-3510-8052-b4c04f4e3332 \n"); };
    EXPECT_EQ(store().read(service, account), secret) << "the identity is trimmed";

    // Another id derives another key, so the tag check fails. The file can never open on this
    // machine, and the read removes it.
    machineId = [] { return std::string("9f86d081-884c-7d65-9a2f-eaa0c55ad015"); };
    EXPECT_EQ(store().read(service, account), std::nullopt);
    EXPECT_FALSE(fs::exists(fileOf()));
}

TEST_F(HardwareBoundCredentialStoreTest, AnotherSaltSettingOpensOnlyItsOwnFiles) {
    store("Other.Salt").write(secret, service, account);
    EXPECT_EQ(store("Other.Salt").read(service, account), secret);
    // The default label derives a different key from the same machine id, so the file does not
    // open and is discarded.
    EXPECT_EQ(store().read(service, account), std::nullopt);
    EXPECT_FALSE(fs::exists(fileOf()));
}

TEST_F(HardwareBoundCredentialStoreTest, AFileMovedToAnotherPairsNameIsDeleted) {
    store().write(secret, service, account);
    // The envelope still carries the hash of its first account, and that account also went into
    // its key. Under the other name neither fits.
    fs::rename(fileOf(), fileOf(service, "desktop-bootstrap-secret"));
    EXPECT_EQ(store().read(service, "desktop-bootstrap-secret"), std::nullopt);
    EXPECT_TRUE(entries(directory()).empty());
}

TEST_F(HardwareBoundCredentialStoreTest, AMalformedOrForeignEnvelopeIsDeletedOnRead) {
    using Json = nlohmann::ordered_json;
    // Each edit turns a good envelope into the file's new text.
    const std::pair<const char*, std::function<std::string(Json)>> cases[] = {
        {"not JSON", [](Json) { return std::string("{\"version\":3,"); }},
        {"not an object", [](Json) { return std::string("[3]"); }},
        {"empty file", [](Json) { return std::string(); }},
        {"version 2, payload still good", [](Json json) { json["version"] = 2; return json.dump(); }},
        {"version as text", [](Json json) { json["version"] = "3"; return json.dump(); }},
        {"version 3.5", [](Json json) { json["version"] = 3.5; return json.dump(); }},
        {"other cipher", [](Json json) { json["cipher"] = "AES-128-GCM"; return json.dump(); }},
        {"cipher in lower case", [](Json json) { json["cipher"] = "aes-256-gcm"; return json.dump(); }},
        {"other kdf", [](Json json) { json["kdf"] = "PBKDF2"; return json.dump(); }},
        {"hash of another service", [](Json json) { json["serviceHash"] = std::string(64, '0'); return json.dump(); }},
        {"hash of another account", [](Json json) { json["accountHash"] = std::string(64, '0'); return json.dump(); }},
        {"updatedAt missing", [](Json json) { json.erase("updatedAt"); return json.dump(); }},
        {"updatedAt a number", [](Json json) { json["updatedAt"] = 0; return json.dump(); }},
        {"payload missing", [](Json json) { json.erase("payload"); return json.dump(); }},
        {"payload not base64", [](Json json) { json["payload"] = "not base64!"; return json.dump(); }},
        {"payload of 27 bytes",
         [](Json json) {
             // One byte short of the 28 that a nonce and a tag need, so no secret could be inside.
             json["payload"] = base64Encode(std::vector<std::uint8_t>(27));
             return json.dump();
         }},
        {"payload tampered", tamperedPayload},
    };
    // Each round writes a good envelope again because the read before it took the file away.
    for (const auto& [name, edit] : cases) {
        store().write(secret, service, account);
        // envelope() reads the good file before overwrite() truncates it, so each edit starts from
        // a valid document.
        overwrite(fileOf(), edit(envelope()));
        // Every case gives the same plain answer here. Whether the bytes were set aside or just
        // deleted shows only through readReportingDamage(), used in the next test.
        EXPECT_EQ(store().read(service, account), std::nullopt) << name;
        EXPECT_FALSE(fs::exists(fileOf())) << name;
    }
}

// A file cut short or overwritten was this pair's credential: its bytes are kept aside, owner-only like the file
// (whatever the umask), the loss is logged once by file name, and the read says the credential was lost rather
// than never stored. A whole envelope that is simply not this pair's, this version's or this machine's is only
// deleted, as before.
TEST_F(HardwareBoundCredentialStoreTest, AFileThatDoesNotDecodeIsKeptAsideOwnerOnlyAndReportedDamaged) {
    using Json = nlohmann::ordered_json;
    // Each of these leaves text or a payload that cannot be decoded at all, unlike the envelopes
    // further down, which decode but do not fit.
    const std::pair<const char*, std::function<std::string(Json)>> damaged[] = {
        {"cut short", [](Json json) { const auto text = json.dump(); return text.substr(0, text.size() / 2); }},
        {"empty file", [](Json) { return std::string(); }},
        {"not JSON", [](Json) { return std::string("\x01\x02 garbage"); }},
        {"payload not base64", [](Json json) { json["payload"] = "not base64!"; return json.dump(); }},
        {"payload shorter than a nonce and a tag",
         [](Json json) {
             // 27 bytes is one less than nonce and tag together, so this is treated as a truncated
             // file and not as one sealed elsewhere.
             json["payload"] = base64Encode(std::vector<std::uint8_t>(27));
             return json.dump();
         }},
    };
    for (const auto& [name, edit] : damaged) {
        SCOPED_TRACE(name);
        store().write(secret, service, account);
        // Kept in a variable to compare with the copy set aside, byte for byte.
        const std::string contents = edit(envelope());
        overwrite(fileOf(), contents);

        // Started after the write, so the single line expected below can come only from the read.
        const CapturedLog log;
        // With a umask of 0 the system strips no permission bits, so the owner-only mode must be
        // set by the store itself. The old value is put back right after the read.
        const mode_t previous = ::umask(0);
        const auto reading = store().readReportingDamage(service, account);
        ::umask(previous);

        EXPECT_EQ(reading.bytes, std::nullopt);
        EXPECT_TRUE(reading.damaged);
        const fs::path aside = fileOf().string() + ".corrupt";
        // One name in the folder means the damaged file was moved out of the way and no other copy
        // or temporary was left.
        EXPECT_EQ(entries(directory()), std::set<std::string>{aside.filename().string()});
        EXPECT_EQ(contentsOf(aside), contents);
        EXPECT_EQ(permissionsOf(aside), fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_EQ(log.lines().size(), 1u);
        const std::string line = log.lines()[0];
        EXPECT_NE(line.find(fileOf().filename().string()), std::string::npos) << line;
        // The log may name the file but must not show the secret or, below, the start of the
        // file's contents.
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        // An empty string is found in any line, so the empty file has to be left out of this
        // check.
        if (contents.size() > 8) {
            EXPECT_EQ(line.find(contents.substr(0, 8)), std::string::npos) << line;
        }

        // Lost once: the next read finds nothing stored, and says no more.
        const auto again = store().readReportingDamage(service, account);
        EXPECT_EQ(again.bytes, std::nullopt);
        EXPECT_FALSE(again.damaged);
        EXPECT_EQ(log.lines().size(), 1u);
        // Cleared so that the next case finds a single file in the folder again.
        fs::remove(aside);
    }

    // These decode completely but belong to another version or account, or fail to open. They are
    // reported as not damaged and leave no copy, since nothing of this pair's was cut short.
    const std::pair<const char*, std::function<std::string(Json)>> foreign[] = {
        {"version 2", [](Json json) { json["version"] = 2; return json.dump(); }},
        {"hash of another account", [](Json json) { json["accountHash"] = std::string(64, '0'); return json.dump(); }},
        {"payload tampered", tamperedPayload},
    };
    for (const auto& [name, edit] : foreign) {
        SCOPED_TRACE(name);
        store().write(secret, service, account);
        // The edit starts from a valid envelope, so one changed field decides the outcome.
        overwrite(fileOf(), edit(envelope()));
        const auto reading = store().readReportingDamage(service, account);
        EXPECT_EQ(reading.bytes, std::nullopt);
        EXPECT_FALSE(reading.damaged);
        EXPECT_TRUE(entries(directory()).empty());
    }
}

// A kill between writing a pair's sealed temporary and swapping it in leaves the temporary beside the file; the
// store's first read of the pair removes it, and nothing else.
TEST_F(HardwareBoundCredentialStoreTest, TheFirstReadOfAPairRemovesWhatAnInterruptedWriteLeft) {
    store().write(secret, service, account);
    // Planted beside the real file, with names in the hidden style of temporaries. One counts as
    // abandoned, and the check below expects it alone to go.
    const auto planted = testing::plantAtomicTemporaries(fileOf(), AtomicTemporaryName::hidden);
    const CapturedLog log;
    // The cleanup is a side effect of the read, which must still return the stored secret.
    EXPECT_EQ(store().read(service, account), secret);
    testing::expectOnlyTheAbandonedTemporaryRemoved(planted);
    EXPECT_TRUE(log.contains(planted.abandoned.filename().string()));
}

TEST_F(HardwareBoundCredentialStoreTest, AnIntegralVersionWrittenAsAFractionStillOpens) {
    store().write(secret, service, account);
    auto json = envelope();
    // Written as 3.0, the number still equals 3 and is accepted, while 3.5 in the table of
    // malformed envelopes is refused.
    json["version"] = 3.0;
    overwrite(fileOf(), json.dump());
    EXPECT_EQ(store().read(service, account), secret);
}

TEST_F(HardwareBoundCredentialStoreTest, TheFolderIs0700AndFilesAre0600WhateverTheUmask) {
    fs::create_directories(directory());
    // The folder exists beforehand and is open to everybody, so the write has to tighten it and
    // cannot rely on the mode used when creating one.
    fs::permissions(directory(), fs::perms::all);
    const mode_t previous = ::umask(0);
    store().write(secret, service, account);
    ::umask(previous);
    EXPECT_EQ(permissionsOf(directory()), fs::perms::owner_all);
    EXPECT_EQ(permissionsOf(fileOf()), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HardwareBoundCredentialStoreTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    using Step = FailingFileManager::Step;
    // The two steps fail at different points. When the exclusive create fails there is no
    // temporary yet, but when the swap fails a finished one exists and must be removed.
    for (const Step step : {Step::createExclusively, Step::replaceItem}) {
        // Written while no failure is set, so both rounds begin with a good file to protect.
        store().write("old", service, account);
        files->failing = step;
        files->error = ENOSPC;
        try {
            store().write(secret, service, account);
            ADD_FAILURE() << "the write should fail";
        } catch (const fs::filesystem_error& error) {
            // The file system's own error reaches the caller with its code intact.
            EXPECT_EQ(error.code(), std::errc::no_space_on_device);
        }
        // Reset before the read and before the next round, whose first write has to succeed.
        files->failing = Step::none;
        EXPECT_EQ(store().read(service, account), "old");
        // Only the old credential file is left.
        EXPECT_EQ(entries(directory()).size(), 1u);
    }
}

TEST_F(HardwareBoundCredentialStoreTest, AWriteCutShortByTheFileSystemKeepsTheOldFile) {
    // A real short write: the file size limit stops the temporary after a few bytes (root included).
    store().write("old", service, account);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that the
    // store can handle.
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // The envelope cannot fit in 64 bytes, since its two hashes alone take 128 characters. Only
    // the soft limit is lowered, so it can be raised again afterwards.
    limited.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The message is kept and checked after the limit and the signal handler are restored, so the
    // checks and their output do not run under the limit.
    std::string message;
    try {
        store().write(secret, service, account);
    } catch (const fs::filesystem_error& error) {
        message = error.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previousHandler);

    ASSERT_FALSE(message.empty()) << "the write should fail";
    // Error texts may end up in logs, so neither the secret nor the machine id may appear in this
    // one.
    EXPECT_EQ(message.find(secret), std::string::npos);
    EXPECT_EQ(message.find(machineId()), std::string::npos);
    EXPECT_EQ(store().read(service, account), "old");
    EXPECT_EQ(entries(directory()).size(), 1u) << "the partial temporary is gone";
}

TEST_F(HardwareBoundCredentialStoreTest, AFileThatCannotBeReadNowIsKept) {
    store().write(secret, service, account);
    // A file that cannot be read says nothing about its contents. The read has to throw, because
    // returning nothing would look like a missing credential and deleting would lose a good one.
    for (const int error : {EIO, EACCES}) {
        files->failing = FailingFileManager::Step::contents;
        files->error = error;
        EXPECT_THROW(store().read(service, account), fs::filesystem_error) << error;
        files->failing = FailingFileManager::Step::none;
        // The second read succeeds on the same file, which shows that the failed one left it in
        // place.
        EXPECT_EQ(store().read(service, account), secret) << error;
    }
}

TEST_F(HardwareBoundCredentialStoreTest, AFileWithoutReadPermissionIsKept) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    store().write(secret, service, account);
    // The same rule as above, but with a real refusal by the system instead of an injected error.
    fs::permissions(fileOf(), fs::perms::none);
    EXPECT_THROW(store().read(service, account), fs::filesystem_error);
    fs::permissions(fileOf(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(store().read(service, account), secret);
}

TEST_F(HardwareBoundCredentialStoreTest, WithoutAHardwareIdentityNothingIsWrittenOrDeleted) {
    const std::pair<const char*, std::function<std::string()>> identities[] = {
        {"blank", [] { return std::string(" \t\n "); }},
        {"empty", [] { return std::string(); }},
    };
    for (const auto& [name, identity] : identities) {
        TempDirectory other;
        // Built over its own folder without the fixture's file manager, so nothing another step
        // wrote can hide a file created here.
        auto credentials = HardwareBoundFileDesktopCredentialStore(other.path() / "Auth", nullptr, identity);
        const auto failure = failureOf([&] { credentials.write(secret, service, account); });
        EXPECT_EQ(failure.code, "native_error") << name;
        // A blank identity is reported like a missing one. Going on would derive the key from an
        // empty string, the same on every machine.
        EXPECT_EQ(failure.message, "Mac hardware identity is unavailable") << name;
        EXPECT_TRUE(entries(other.path() / "Auth").empty()) << name;
    }

    // A file the machine cannot judge right now stays for when its identity is back.
    store().write(secret, service, account);
    machineId = [] { return std::string("  "); };
    // The read throws instead of returning nothing, so the caller does not take the credential for
    // lost.
    EXPECT_EQ(failureOf([&] { store().read(service, account); }).code, "native_error");
    EXPECT_TRUE(fs::exists(fileOf()));

    // The provider's own failure is passed on unchanged.
    machineId = []() -> std::string { throw DesktopBridgeFailure("registry_down", "No registry"); };
    EXPECT_EQ(failureOf([&] { store().write(secret, service, account); }).code, "registry_down");
    // The original id again: the failed read and the failed write must both have left the first
    // file untouched.
    machineId = [] { return std::string("4c4c4544-0042-3510-8052-b4c04f4e3332"); };
    EXPECT_EQ(store().read(service, account), secret);
}

TEST_F(HardwareBoundCredentialStoreTest, RemovalFailuresAreThrownByRemoveAndIgnoredWhenDiscarding) {
    store().write(secret, service, account);
    // Only removal fails from here on. An explicit remove() has to report it, because the caller
    // would otherwise believe the secret gone.
    files->failing = FailingFileManager::Step::remove;
    EXPECT_THROW(store().remove(service, account), fs::filesystem_error);

    overwrite(fileOf(), "garbage");
    // While reading, the same failure is swallowed: the answer is already known to be nothing, and
    // a file that stays is dealt with next time.
    EXPECT_EQ(store().read(service, account), std::nullopt);
    files->failing = FailingFileManager::Step::none;
    EXPECT_TRUE(fs::exists(fileOf())) << "the failed discard left it; the next read takes it away";
    EXPECT_EQ(store().read(service, account), std::nullopt);
    EXPECT_FALSE(fs::exists(fileOf()));
}

TEST(HardwareBoundCredentialStoreDirectoryTest, TheDefaultFolderIsPerScopeUnderApplicationSupport) {
    // XDG_DATA_HOME is set as well as HOME, and the paths expected below start from it.
    const StandardDirectories directories(Environment({{"HOME", "/home/pet"}, {"XDG_DATA_HOME", "/data"}}));
    EXPECT_EQ(HardwareBoundFileDesktopCredentialStore::defaultDirectory(directories, DesktopPersistenceScope::production),
              fs::path("/data/Plovtern/Production/Auth"));
    EXPECT_EQ(HardwareBoundFileDesktopCredentialStore::defaultDirectory(directories, DesktopPersistenceScope::development),
              fs::path("/data/Plovtern/Development/Auth"));
    // The scopes differ in service name as well as in folder, so their pairs would stay separate
    // even in one folder.
    EXPECT_NE(desktopCredentialService(DesktopPersistenceScope::production),
              desktopCredentialService(DesktopPersistenceScope::development));
}

TEST(DesktopHardwareIdentityTest, TheIdentityAndItsBindingHashComeFromTheMachineId) {
    // Each folder stands in for a machine's root directory. The third gets no machine-id file at
    // all.
    TempDirectory machineA;
    TempDirectory machineB;
    TempDirectory none;
    fs::create_directories(machineA / "etc");
    fs::create_directories(machineB / "etc");
    // The file ends with a newline, as the real one does, and the id must come back without it.
    overwrite(machineA / "etc/machine-id", "aaaa0000aaaa0000aaaa0000aaaa0000\n");
    overwrite(machineB / "etc/machine-id", "bbbb0000bbbb0000bbbb0000bbbb0000\n");

    EXPECT_EQ(DesktopHardwareIdentity::ioPlatformUUID(HardwareIdentity(machineA.path())),
              "aaaa0000aaaa0000aaaa0000aaaa0000");
    // The same code and message as for a blank identity, so callers need to handle only one kind
    // of failure.
    const auto failure = failureOf([&] { DesktopHardwareIdentity::ioPlatformUUID(HardwareIdentity(none.path())); });
    EXPECT_EQ(failure.code, "native_error");
    EXPECT_EQ(failure.message, "Mac hardware identity is unavailable");
    EXPECT_FALSE(failure.details.has_value());

    const auto hashA = DesktopHardwareIdentity::hardwareBindingHash(HardwareIdentity(machineA.path()));
    ASSERT_TRUE(hashA.has_value());
    EXPECT_TRUE(std::regex_match(*hashA, std::regex("[0-9a-f]{64}")));
    // Pins the length of the prefix. It is part of the hashed text, so any change to it would give
    // each machine a new hash.
    EXPECT_EQ(desktopHardwareBindingPrefix.size(), 31u);
    // The hash is taken over the prefix directly followed by the id, with no separator added
    // between them.
    EXPECT_EQ(*hashA, lowercaseHex(sha256(bytesOf(std::string(desktopHardwareBindingPrefix) +
                                                  "aaaa0000aaaa0000aaaa0000aaaa0000"))));
    EXPECT_NE(*hashA, lowercaseHex(sha256(bytesOf("aaaa0000aaaa0000aaaa0000aaaa0000")))) << "never the bare id's hash";
    EXPECT_NE(DesktopHardwareIdentity::hardwareBindingHash(HardwareIdentity(machineB.path())), hashA);
    // Without an id the hash is simply absent, whereas ioPlatformUUID() throws for the same
    // folder.
    EXPECT_EQ(DesktopHardwareIdentity::hardwareBindingHash(HardwareIdentity(none.path())), std::nullopt);
}

}  // namespace
}  // namespace plovtern
