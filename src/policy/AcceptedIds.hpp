#pragma once

// The length and the pet part of the one id rule that ids which can later name a file or a path segment pass
// where they enter: from the page (the bridge's id rule, isAcceptedBridgeId, builds on these) and from the files
// this machine keeps.

#include <cstddef>
#include <string_view>

namespace plovtern {

// The longest id taken where ids enter, in bytes: room enough for the cloud's and the built-in pets' ids, and
// short enough that the longest name the caches derive from one stays well within a file name.
inline constexpr std::size_t maximumAcceptedIdLength = 120;

// A pet id names the pet's folders right in the cache roots: at most maximumAcceptedIdLength bytes, and what the
// caches' pet id rule takes (DesktopPolicyProvider::safePetCacheComponent under the compiled-in policy).
bool isAcceptedPetId(std::string_view id);

}  // namespace plovtern
