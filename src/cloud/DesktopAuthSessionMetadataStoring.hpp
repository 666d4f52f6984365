#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace plovtern {

class UserDefaults;

// The per-user key/value store the device session keeps its non-secret state in (the device's public id,
// the session metadata, the signed-out flag). Bytes travel as std::string.
class DesktopAuthSessionMetadataStoring {
public:
    virtual ~DesktopAuthSessionMetadataStoring() = default;

    virtual std::optional<std::string> data(std::string_view key) const = 0;
    virtual std::optional<std::string> string(std::string_view key) const = 0;
    virtual void setData(std::string_view key, std::string_view bytes) = 0;
    virtual void setString(std::string_view key, std::string_view value) = 0;
    virtual void remove(std::string_view key) = 0;
};

// Over the user defaults. A write that cannot be saved is logged by the defaults and kept in memory.
class UserDefaultsDesktopAuthSessionMetadataStore final : public DesktopAuthSessionMetadataStoring {
public:
    explicit UserDefaultsDesktopAuthSessionMetadataStore(std::shared_ptr<UserDefaults> defaults);

    std::optional<std::string> data(std::string_view key) const override;
    std::optional<std::string> string(std::string_view key) const override;
    void setData(std::string_view key, std::string_view bytes) override;
    void setString(std::string_view key, std::string_view value) override;
    void remove(std::string_view key) override;

    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }

private:
    std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace plovtern
