#pragma once

// What the cloud needs to know of one director pack object to hand out its download address: the pack
// installation builds these from its object descriptors.

#include <string>

namespace plovtern {

struct DirectorPackAssetReference {
    std::string objectId;
    std::string sha256;

    bool operator==(const DirectorPackAssetReference&) const = default;
};

}  // namespace plovtern
