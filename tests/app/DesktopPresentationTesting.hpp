#pragma once

// Choosing the pets' appearance in tests, as the control panel's settings would.

#include <string>
#include <utility>

#include "app/DesktopPresentation.hpp"
#include "app/MacAppDelegateTestAccess.hpp"

namespace plovtern::testing {

// The launched delegate's presentation.
inline DesktopPresentation& presentationOf(const MacAppDelegate& delegate) {
    return *MacAppDelegateTestAccess::desktopPresentation(delegate);
}

// The user picks this fullscreen behavior; the rest of the appearance stays as it is. Read without asking for
// accessibility trust.
inline void chooseFullscreenBehavior(DesktopPresentation& presentation, const DesktopPolicyProvider& policyProvider,
                                     DesktopFullscreenBehavior behavior) {
    const auto& current = presentation.state();
    JSONValue::Object appearance{{"alwaysOnTop", JSONValue(current.allPetsAlwaysOnTop())},
                                 {"petsHidden", JSONValue(current.allPetsHidden())},
                                 {"spaceVisibility", JSONValue(std::string(toString(current.spaceVisibility())))},
                                 {"fullscreenBehavior", JSONValue(std::string(toString(behavior)))}};
    JSONValue::Object localSettings{{"appearance", JSONValue(std::move(appearance))}};
    (void)presentation.state().readAppearance(JSONValue::Object{{"localSettings", JSONValue(std::move(localSettings))}},
                                              policyProvider);
}

inline void chooseFullscreenBehavior(const MacAppDelegate& delegate, DesktopFullscreenBehavior behavior) {
    chooseFullscreenBehavior(presentationOf(delegate), MacAppDelegateTestAccess::desktopPolicyProvider(delegate),
                             behavior);
}

}  // namespace plovtern::testing
