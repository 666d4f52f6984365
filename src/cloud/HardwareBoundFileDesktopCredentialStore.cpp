/*
 * Stores each secret in its own file, sealed under a key that is derived again for every read and
 * write and erased afterwards. A write seals the bytes, wraps them in a JSON envelope, puts that
 * in a temporary file and renames it over the old one. A read runs the same path backwards and
 * sorts what goes wrong by stage: text that cannot be decoded is set aside and reported as damage,
 * an envelope that does not fit is deleted, and a failing disk or identity lookup throws with the
 * file left in place. Both first sweep old temporaries, once per file, through a set that copies
 * of the store share.
 */
#include "cloud/HardwareBoundFileDesktopCredentialStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include "cloud/DesktopHardwareIdentity.hpp"
#include "platform/Base64.hpp"
#include "platform/Crypto.hpp"
#include "platform/Environment.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/JSONTextWriter.hpp"
#include "platform/Log.hpp"
#include "platform/SHA256.hpp"
#include "platform/StandardDirectories.hpp"
#include "platform/Text.hpp"
#include "platform/UUID.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;

// Written into each envelope and compared on reading. Raising it makes a read delete the files
// written before, so a new format needs a migration ahead of that check.
constexpr int envelopeVersion = 3;
constexpr std::string_view envelopeCipher = "AES-256-GCM";
constexpr std::string_view envelopeKDF = "HKDF-SHA256";
// Part of every credential's path: with another prefix the existing files would no longer be
// found.
constexpr std::string_view fileNamePrefix = "app.plovtern.creds.";
// In bytes: 32 times 8 is the 256 bits that AES-256 takes.
constexpr std::size_t keySize = 32;

// Takes the error code as an argument so that callers can capture errno before any cleanup call
// overwrites it.
[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Owns one open descriptor and closes it once, on whichever path the scope is left. The destructor
// has no way to report a failed close, so code that cares calls close() itself.
class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() {
        // Negative after a failed open or an explicit close(); there is nothing to release then.
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return descriptor_; }
    int close() {
        const int result = ::close(descriptor_);
        // Forgotten even when closing failed: the number may already belong to another file, which
        // a second close from the destructor would hit.
        descriptor_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int descriptor_;
};

class StandardCredentialFileManager final : public CredentialFileManager {
public:
    void createDirectory(const fs::path& directory) const override { fs::create_directories(directory); }

    void setPermissions(const fs::path& path, fs::perms permissions) const override {
        // Replace sets exactly these bits, dropping any others the path had.
        fs::permissions(path, permissions, fs::perm_options::replace);
    }

    std::optional<std::string> contentsIfExists(const fs::path& path) const override { return readFileIfExists(path); }

    void createExclusively(const fs::path& path, std::string_view bytes, fs::perms permissions) const override {
        // The values of fs::perms are defined as the POSIX mode bits, so the cast needs no
        // translation.
        const auto mode = static_cast<mode_t>(permissions);
        int opened = -1;
        do {
            // O_EXCL makes an existing name an error, a symbolic link included, so the bytes
            // cannot land in a file someone else put there. O_CLOEXEC keeps the descriptor out of
            // programs started meanwhile.
            opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        } while (opened < 0 && errno == EINTR);
        if (opened < 0) fail("cannot create file", path, errno);
        Descriptor file(opened);
        // The caller's errno is read as an argument before unlink runs, so the thrown error names
        // the first failure. The file is still open at this point, which unlink allows; the
        // Descriptor closes it as the exception unwinds.
        const auto failAndRemove = [&](const char* what, int error) {
            ::unlink(path.c_str());
            fail(what, path, error);
        };
        // The umask may have narrowed the mode; never widened, but set it exactly all the same.
        if (::fchmod(file.get(), mode) != 0) failAndRemove("cannot set file permissions", errno);
        // One write may take fewer bytes than offered, so the view shrinks by what was taken: of
        // 500 bytes a first call may store 300 and the next the other 200. An interrupted call is
        // repeated with the view unchanged.
        while (!bytes.empty()) {
            const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                failAndRemove("cannot write file", errno);
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        // The contents must reach the disk before the caller renames the file into place;
        // otherwise a power loss could leave the final name on an empty or partial file.
        if (::fsync(file.get()) != 0) failAndRemove("cannot sync file", errno);
        // Closed explicitly because some file systems report a write error no earlier than this.
        if (const int error = file.close(); error != 0) failAndRemove("cannot close file", error);
    }

    void replaceItem(const fs::path& target, const fs::path& replacement) const override {
        if (::rename(replacement.c_str(), target.c_str()) != 0) fail("cannot replace file", target, errno);
        // Without this the rename itself may not survive a power loss; a folder that cannot be
        // synced does not undo a replacement that already happened.
        const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (directory.get() >= 0) ::fsync(directory.get());
    }

    bool removeItem(const fs::path& path) const override { return fs::remove(path); }
};

// Erases the key when it goes out of scope, whichever way that happens.
struct ErasedOnExit {
    // A reference, not a copy, so the vector must be declared before this guard. Locals are
    // destroyed in reverse order, which makes the erase run while the vector still exists.
    std::vector<std::uint8_t>& bytes;
    ~ErasedOnExit() { secureErase(bytes); }
};

// The checked fields of an envelope as read; nullopt when the text is not an envelope at all.
struct ReadEnvelope {
    // Kept at 64 bits so that a huge version is compared as it is: cut to 32 bits, 4294967299
    // would pass for 3.
    std::int64_t version = 0;
    std::string cipher;
    std::string kdf;
    std::string serviceHash;
    std::string accountHash;
    std::string payload;
};

// Judges shape alone: the members must be there with the right types, whatever they say. The
// caller compares the values, and that split decides a file's fate, since a bad shape is set aside
// as damage while a foreign value leads to deletion.
std::optional<ReadEnvelope> decodeEnvelope(std::string_view text) {
    JSONValue document;
    try {
        document = readJSONText(text);
    } catch (const std::exception& error) {
        // Other exceptions, such as running out of memory, say nothing about the file and must not
        // mark it as damaged.
        if (!isJSONError(error)) throw;
        return std::nullopt;
    }
    const auto* object = document.object();
    if (!object) return std::nullopt;
    const auto stringMember = [&](const char* key) -> std::optional<std::string> {
        const auto found = object->find(key);
        if (found == object->end() || !found->second.string()) return std::nullopt;
        return *found->second.string();
    };
    const auto version = object->find("version");
    if (version == object->end() || !version->second.number()) return std::nullopt;
    ReadEnvelope envelope;
    // 3.0 is still the integer 3; 3.5 is no integer.
    const double value = *version->second.number();
    // The bounds are -2^63, included, and 2^63, excluded; converting a double outside them to
    // int64 is undefined. Negating the whole test also turns away NaN, which fails every
    // comparison.
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0) || std::trunc(value) != value) {
        return std::nullopt;
    }
    envelope.version = static_cast<std::int64_t>(value);
    auto cipher = stringMember("cipher");
    auto kdf = stringMember("kdf");
    auto serviceHash = stringMember("serviceHash");
    auto accountHash = stringMember("accountHash");
    // Required for the text to count as an envelope, though its value is not handed on.
    auto updatedAt = stringMember("updatedAt");
    auto payload = stringMember("payload");
    if (!cipher || !kdf || !serviceHash || !accountHash || !updatedAt || !payload) return std::nullopt;
    envelope.cipher = std::move(*cipher);
    envelope.kdf = std::move(*kdf);
    envelope.serviceHash = std::move(*serviceHash);
    envelope.accountHash = std::move(*accountHash);
    envelope.payload = std::move(*payload);
    return envelope;
}

// Compact, in this key order, with every slash escaped (the payload is base64 and often holds one).
std::string encodeEnvelope(std::string_view serviceHash, std::string_view accountHash, std::string_view updatedAt,
                           std::string_view payload) {
    JSONTextStreamWriter writer;
    writer.beginObject();
    writer.integerMember("version", envelopeVersion);
    writer.stringMember("cipher", envelopeCipher);
    writer.stringMember("kdf", envelopeKDF);
    writer.stringMember("serviceHash", serviceHash);
    writer.stringMember("accountHash", accountHash);
    writer.stringMember("updatedAt", updatedAt);
    writer.stringMember("payload", payload);
    writer.endObject();
    const std::string compact = writer.take();
    std::string escaped;
    // Leaves room for one slash in eight characters; with more, the string just grows.
    escaped.reserve(compact.size() + compact.size() / 8);
    // A slash can only stand inside a string in compact JSON, where "\/" means the same.
    for (const char character : compact) {
        // A payload of ab/c is stored as ab\/c, and the JSON reader gives ab/c back.
        if (character == '/') escaped.push_back('\\');
        escaped.push_back(character);
    }
    return escaped;
}

}  // namespace

std::shared_ptr<const CredentialFileManager> CredentialFileManager::standard() {
    // The manager has no state, so all stores can share one. Initialising a local static is
    // thread-safe in C++.
    static const auto shared = std::make_shared<const StandardCredentialFileManager>();
    return shared;
}

// The service name goes into the file name, the key and the associated data. Two names therefore
// keep production and development secrets in separate files that do not open as each other.
std::string_view desktopCredentialService(DesktopPersistenceScope scope) {
    return scope == DesktopPersistenceScope::production ? "app.plovtern.PlovternMac.creds.prod"
                                                        : "app.plovtern.PlovternMac.creds.dev";
}

HardwareBoundFileDesktopCredentialStore::HardwareBoundFileDesktopCredentialStore(
    std::optional<fs::path> directory, std::shared_ptr<const CredentialFileManager> fileManager,
    HardwareIdentifierProvider hardwareIdentifierProvider, std::string keyDerivationSalt)
    : hardwareIdentifierProvider_(std::move(hardwareIdentifierProvider)),
      fileManager_(fileManager ? std::move(fileManager) : CredentialFileManager::standard()),
      keyDerivationSalt_(std::move(keyDerivationSalt)) {
    // The process environment and the bundle are consulted just when no folder is given, so a
    // caller that passes one does not depend on either.
    if (directory) {
        directory_ = std::move(*directory);
    } else {
        const auto environment = Environment::process();
        directory_ = defaultDirectory(StandardDirectories(environment),
                                      DesktopPersistenceScopes::current(Bundle::main(), environment));
    }
    // The identity is looked up when a key is derived, not here, so a machine without one fails at
    // the first read of a sealed file or at a write, not at construction.
    if (!hardwareIdentifierProvider_) {
        hardwareIdentifierProvider_ = [] { return DesktopHardwareIdentity::ioPlatformUUID(); };
    }
}

fs::path HardwareBoundFileDesktopCredentialStore::defaultDirectory(const StandardDirectories& directories,
                                                                   DesktopPersistenceScope scope) {
    return directories.applicationSupport() / "Plovtern" / std::string(folderName(scope)) / "Auth";
}

std::string HardwareBoundFileDesktopCredentialStore::hash(std::string_view text) {
    return lowercaseHex(sha256(bytesOf(text)));
}

fs::path HardwareBoundFileDesktopCredentialStore::credentialURL(std::string_view service,
                                                                std::string_view account) const {
    // Hashing the pair gives a name of fixed length, 64 hex digits between prefix and extension,
    // whatever characters the service and account contain; a slash in them cannot lead out of the
    // folder.
    const std::string pair = std::string(service) + ":" + std::string(account);
    return directory_ / (std::string(fileNamePrefix) + hash(pair) + ".dat");
}

// Derives the key for one pair with HKDF from the machine identifier, the salt and the pair's
// names. The caller owns the result and must erase it, as read and write do with ErasedOnExit.
std::vector<std::uint8_t> HardwareBoundFileDesktopCredentialStore::symmetricKey(std::string_view service,
                                                                                std::string_view account) const {
    // Trimmed so that a trailing newline from the provider does not yield a different key.
    std::string identifier = trimmingWhitespaceAndNewlines(hardwareIdentifierProvider_());
    // An empty identifier is refused, because every machine without an identity would otherwise
    // derive the same key.
    if (identifier.empty()) throw DesktopBridgeFailure("native_error", "Mac hardware identity is unavailable");
    // Naming the pair here gives each pair its own key from the same identifier. Any change to
    // this text makes the stored files fail to open.
    const std::string info = "desktop-credential:" + std::string(service) + ":" + std::string(account);
    auto key = hkdfSHA256(bytesOf(identifier), bytesOf(keyDerivationSalt_), bytesOf(info), keySize);
    secureErase({reinterpret_cast<std::uint8_t*>(identifier.data()), identifier.size()});
    return key;
}

// Text that the seal authenticates but the envelope does not carry. Reading rebuilds it, so a
// change to its form makes old files fail authentication, after which the read deletes them.
std::string HardwareBoundFileDesktopCredentialStore::associatedData(std::string_view service,
                                                                    std::string_view account) const {
    return keyDerivationSalt_ + ":" + std::string(service) + ":" + std::string(account);
}

void HardwareBoundFileDesktopCredentialStore::prepareDirectory() const {
    // Called from write, not from read, so looking for a credential creates no folder. The
    // permissions are set on each write and so also tighten a folder that already existed.
    fileManager_->createDirectory(directory_);
    fileManager_->setPermissions(directory_, fs::perms::owner_all);
    // There is no backup-exclusion attribute to set on this platform.
}

void HardwareBoundFileDesktopCredentialStore::discard(const fs::path& file) const {
    try {
        fileManager_->removeItem(file);
    } catch (const std::exception&) {
        // The file is unusable either way; the next read tries again.
    }
}

void HardwareBoundFileDesktopCredentialStore::setAside(const fs::path& file, const std::string& contents) const {
    // Only the names are logged: the file holds the sealed secret.
    const auto copy = keepCorruptStoreFileAside(file, contents, fs::perms::owner_read | fs::perms::owner_write);
    // The copy comes before the deletion, so a failed copy leaves the original as the one
    // remaining trace of the contents.
    if (copy.failure) {
        log("Plovtern credential file " + file.filename().string() +
            " could not be decoded, and no copy of it could be kept (" + *copy.failure + "); it is left as it is");
        return;
    }
    discard(file);
    log("Plovtern credential file " + file.filename().string() + " could not be decoded; it was set aside as " +
        copy.aside.filename().string());
}

void HardwareBoundFileDesktopCredentialStore::removeAbandonedTemporariesOnce(const fs::path& file) const {
    {
        // The lock covers the set but not the sweep, so slow disk work for one pair does not hold
        // up others. insert reports false for a file already listed, which ends every later call
        // here.
        std::lock_guard lock(swept_->lock);
        if (!swept_->files.insert(file).second) return;
    }
    // Before the store's first write of the pair; another process's write in flight is too young to be taken.
    sweepAbandonedAtomicTemporaries(file, AtomicTemporaryName::hidden, "credential store");
}

std::optional<std::string> HardwareBoundFileDesktopCredentialStore::read(std::string_view service,
                                                                         std::string_view account) const {
    // Drops the damage flag: to this caller a damaged file looks the same as a missing one.
    return readReportingDamage(service, account).bytes;
}

DesktopCredentialStoring::Reading HardwareBoundFileDesktopCredentialStore::readReportingDamage(
    std::string_view service, std::string_view account) const {
    const fs::path file = credentialURL(service, account);
    removeAbandonedTemporariesOnce(file);
    // A read that fails (EIO, EACCES, ...) is thrown with the file kept: it may open next time.
    const auto contents = fileManager_->contentsIfExists(file);
    if (!contents) return {};

    const auto envelope = decodeEnvelope(*contents);
    if (!envelope) {
        setAside(file, *contents);
        return {std::nullopt, true};
    }
    // Checked before the payload is decoded, so that another format's payload, which may not be
    // base64 at all, is not mistaken for damage.
    if (envelope->version != envelopeVersion || envelope->cipher != envelopeCipher || envelope->kdf != envelopeKDF ||
        envelope->serviceHash != hash(service) || envelope->accountHash != hash(account)) {
        // Another format's or another pair's file: nothing of this pair was lost in it.
        discard(file);
        return {};
    }
    std::optional<AESGCMSealedBox> box;
    if (const auto combined = base64Decode(envelope->payload)) box = AESGCMSealedBox::fromCombined(*combined);
    // The payload is either not base64 or does not split into a sealed box. No key was needed to
    // find that out, so it counts as damage and not as another machine's file.
    if (!box) {
        setAside(file, *contents);
        return {std::nullopt, true};
    }

    // Without the machine's identity nothing can be said about the file, so it stays.
    auto key = symmetricKey(service, account);
    // Set up right after the key exists, so the early return below and any exception erase it too.
    const ErasedOnExit eraseKey{key};
    const std::string additional = associatedData(service, account);
    auto plaintext = aes256GCMOpen(key, *box, bytesOf(additional));
    if (!plaintext) {
        // Another machine, another pair's file, or tampering.
        discard(file);
        return {};
    }
    // Copied out first, since the erase overwrites the vector it came from.
    std::string bytes(plaintext->begin(), plaintext->end());
    secureErase(*plaintext);
    return {std::move(bytes), false};
}

void HardwareBoundFileDesktopCredentialStore::write(std::string_view bytes, std::string_view service,
                                                    std::string_view account) const {
    prepareDirectory();
    removeAbandonedTemporariesOnce(credentialURL(service, account));
    // Derived before any file is created: when the identity is unavailable this throws and the
    // stored credential stays as it was.
    auto key = symmetricKey(service, account);
    const ErasedOnExit eraseKey{key};
    const std::string additional = associatedData(service, account);
    std::optional<AESGCMSealedBox> box;
    try {
        // A failure of the cipher is rethrown as the bridge's own error type; other exceptions
        // pass through unchanged.
        box = aes256GCMSeal(key, bytesOf(bytes), bytesOf(additional));
    } catch (const CryptoFailure&) {
        throw DesktopBridgeFailure("native_error", "Desktop credential encryption failed");
    }
    // Both hashes stand in the envelope so that a read can tell a foreign file without deriving a
    // key. The time is stored as plain text outside the seal.
    const std::string envelope = encodeEnvelope(hash(service), hash(account),
                                                formatISO8601(std::chrono::system_clock::now()),
                                                base64Encode(box->combined()));

    const fs::path file = credentialURL(service, account);
    // Placed in the target's own folder because rename works within one file system. The random
    // UUID keeps two writers of the same pair apart, and the leading dot gives the hidden form of
    // name that the sweep is told to look for.
    const fs::path temporary =
        directory_ / ("." + file.filename().string() + "." + UUID::random().uuidString() + ".tmp");
    // Limited to the owner from its creation, so there is no moment at which other users could
    // open it.
    fileManager_->createExclusively(temporary, envelope, fs::perms::owner_read | fs::perms::owner_write);
    try {
        fileManager_->replaceItem(file, temporary);
    } catch (...) {
        // The old file, if any, is still in place; only the temporary goes.
        try {
            // A failure to clean up is swallowed so that the caller gets the replacement's error,
            // rethrown below, and not this one. A temporary left behind is a matter for a later
            // sweep.
            fileManager_->removeItem(temporary);
        } catch (const std::exception&) {
        }
        throw;
    }
}

void HardwareBoundFileDesktopCredentialStore::remove(std::string_view service, std::string_view account) const {
    // The result is ignored: removing a credential that does not exist is no error, while a
    // deletion that fails still throws.
    fileManager_->removeItem(credentialURL(service, account));
}

}  // namespace plovtern
