#pragma once

#include <memory>

#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "policy/DesktopPolicyProvider.hpp"
#include "runtimehost/RuntimeHostServices.hpp"

namespace plovtern {

// A pet's capability report from its cached install manifest, its installed actions and the policy's
// capability rules; any failure on the way gives the fallback back unchanged.
class LocalRuntimeCapabilityReportProvider final : public RuntimeCapabilityReportProviding {
public:
    LocalRuntimeCapabilityReportProvider(std::shared_ptr<LocalActionVersionCache> cache,
                                         InstalledPetRuntimeIndexBuilder indexBuilder,
                                         DesktopPolicyProvider policyProvider);
    JSONValue capabilityReport(const std::string& petId, const JSONValue& fallback) const override;

private:
    std::shared_ptr<LocalActionVersionCache> cache_;
    InstalledPetRuntimeIndexBuilder indexBuilder_;
    DesktopPolicyProvider policyProvider_;
};

}  // namespace plovtern
