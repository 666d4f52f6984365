#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/DesktopCredentialStoring.hpp"

namespace plovtern {

class StandardDirectories;

// The file operations the credential store makes. Failures throw std::filesystem::filesystem_error.
class CredentialFileManager {
public:
    virtual ~CredentialFileManager() = default;

    // Creates the folder and any missing parents; an existing folder is fine.
    virtual void createDirectory(const std::filesystem::path& directory) const = 0;
    virtual void setPermissions(const std::filesystem::path& path, std::filesystem::perms permissions) const = 0;
    // The whole file, or nullopt when nothing is there; any other failure throws.
    virtual std::optional<std::string> contentsIfExists(const std::filesystem::path& path) const = 0;
    // Creates a new file (never opening an existing one or following a link) with exactly these
    // permissions, fills and syncs it. A partly written file is removed before the failure is thrown.
    virtual void createExclusively(const std::filesystem::path& path, std::string_view bytes,
                                   std::filesystem::perms permissions) const = 0;
    // Moves replacement over target in one step (readers see the old or the new file) and syncs the folder.
    virtual void replaceItem(const std::filesystem::path& target, const std::filesystem::path& replacement) const = 0;
    // False when nothing was there.
    virtual bool removeItem(const std::filesystem::path& path) const = 0;

    // The live file system.
    static std::shared_ptr<const CredentialFileManager> standard();
};

// The salt the credential keys are derived with. Changing it makes every existing credential file
// unreadable, so it only ever moves through configuration with this same default.
inline constexpr std::string_view defaultCredentialKeyDerivationSalt = "MarnelCoreApp.SafeBoxes.v9";

// Each (service, account) secret as one AES-256-GCM sealed file whose key is derived from this
// machine's identity, so a copied file opens nowhere else. A file that does not decode as an envelope
// (cut short, overwritten) is damaged: it is copied aside to "<file>.corrupt" (or the next free
// "<file>.corrupt.N", owner-only like the file), logged once by name, deleted, and reads as nothing.
// An envelope of another version or pair, or one that does not authenticate (another machine, another
// salt, tampering), is deleted and reads as nothing. A file that merely cannot be read right now is
// kept and the failure thrown. The first read or write of a pair in the store's life removes the
// temporaries that writes of it cut short by a crash left.
class HardwareBoundFileDesktopCredentialStore final : public DesktopCredentialStoring {
public:
    // Returns the machine's identity text, or throws.
    using HardwareIdentifierProvider = std::function<std::string()>;

    // Empty arguments take the defaults: the scope's folder under Application Support, the live file
    // system and the machine id. Nothing touches the disk here.
    explicit HardwareBoundFileDesktopCredentialStore(
        std::optional<std::filesystem::path> directory = std::nullopt,
        std::shared_ptr<const CredentialFileManager> fileManager = nullptr,
        HardwareIdentifierProvider hardwareIdentifierProvider = nullptr,
        std::string keyDerivationSalt = std::string(defaultCredentialKeyDerivationSalt));

    // Application Support/Plovtern/<Production|Development>/Auth. Creates nothing.
    static std::filesystem::path defaultDirectory(const StandardDirectories& directories, DesktopPersistenceScope scope);

    std::optional<std::string> read(std::string_view service, std::string_view account) const override;
    Reading readReportingDamage(std::string_view service, std::string_view account) const override;
    void write(std::string_view bytes, std::string_view service, std::string_view account) const override;
    void remove(std::string_view service, std::string_view account) const override;

    std::filesystem::path credentialURL(std::string_view service, std::string_view account) const;
    // Lower-case hex SHA-256 of the text's UTF-8 bytes.
    static std::string hash(std::string_view text);

    const std::filesystem::path& directory() const { return directory_; }

private:
    std::vector<std::uint8_t> symmetricKey(std::string_view service, std::string_view account) const;
    std::string associatedData(std::string_view service, std::string_view account) const;
    void prepareDirectory() const;
    void discard(const std::filesystem::path& file) const;
    void setAside(const std::filesystem::path& file, const std::string& contents) const;
    void removeAbandonedTemporariesOnce(const std::filesystem::path& file) const;

    // The pair files whose abandoned temporaries are gone; shared by copies of the store.
    struct SweptFiles {
        std::mutex lock;
        std::set<std::filesystem::path> files;  // guarded by lock
    };

    std::filesystem::path directory_;
    HardwareIdentifierProvider hardwareIdentifierProvider_;
    std::shared_ptr<const CredentialFileManager> fileManager_;
    std::string keyDerivationSalt_;
    std::shared_ptr<SweptFiles> swept_ = std::make_shared<SweptFiles>();
};

}  // namespace plovtern
