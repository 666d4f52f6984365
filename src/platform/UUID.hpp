#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plovtern {

struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // A version 4 (random) UUID from the kernel's CSPRNG.
    static UUID random();
    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in hex of either case; any version is accepted.
    static std::optional<UUID> parse(std::string_view text);

    // Upper-case hex, the form Foundation's uuidString gives.
    std::string uuidString() const;
    std::string lowercasedString() const;

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;
};

}  // namespace plovtern

template <>
struct std::hash<plovtern::UUID> {
    std::size_t operator()(const plovtern::UUID& uuid) const noexcept;
};
