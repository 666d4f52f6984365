/*
 * Forwards each call under the same key to one UserDefaults object held by shared pointer, keeping
 * no copy of the values here. Only the binary pair converts: bytes travel as std::string on this
 * side and as std::uint8_t on the other, length included, so embedded zeros survive.
 */
#include <cstdint>
#include <span>
#include <utility>

#include "cloud/DesktopAuthSessionMetadataStoring.hpp"
#include "platform/UserDefaults.hpp"

namespace plovtern {

UserDefaultsDesktopAuthSessionMetadataStore::UserDefaultsDesktopAuthSessionMetadataStore(
    std::shared_ptr<UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

std::optional<std::string> UserDefaultsDesktopAuthSessionMetadataStore::data(std::string_view key) const {
    auto bytes = defaults_->data(key);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::optional<std::string> UserDefaultsDesktopAuthSessionMetadataStore::string(std::string_view key) const {
    return defaults_->string(key);
}

void UserDefaultsDesktopAuthSessionMetadataStore::setData(std::string_view key, std::string_view bytes) {
    // The span borrows the caller's bytes and copies nothing itself.
    defaults_->setData(key, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void UserDefaultsDesktopAuthSessionMetadataStore::setString(std::string_view key, std::string_view value) {
    defaults_->set(key, value);
}

void UserDefaultsDesktopAuthSessionMetadataStore::remove(std::string_view key) { defaults_->remove(key); }

}  // namespace plovtern
