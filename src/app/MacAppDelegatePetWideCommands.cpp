// Commands that act on every active pet at once.
#include "app/MacAppDelegate.hpp"

namespace plovtern {

void MacAppDelegate::applyGlobalAppearanceState(const JSONValue&) {}

}  // namespace plovtern
