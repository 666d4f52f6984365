// Placeholder: the overlay controller is being written.
#include "director/effects/DirectorScreenEffectOverlayController.hpp"

namespace plovtern {

// make_shared needs a constructor it can reach, so the Private tag argument, not access control,
// marks construction as going through make().
std::shared_ptr<DirectorScreenEffectOverlayController> DirectorScreenEffectOverlayController::make(
    Desktop desktop, std::shared_ptr<async::Executor> mainExecutor) {
    return std::make_shared<DirectorScreenEffectOverlayController>(Private{}, std::move(desktop),
                                                                   std::move(mainExecutor));
}
DirectorScreenEffectOverlayController::DirectorScreenEffectOverlayController(
    Private, Desktop desktop, std::shared_ptr<async::Executor> mainExecutor)
    : desktop_(std::move(desktop)), mainExecutor_(std::move(mainExecutor)) {}
// Defined out of line, so the members' destruction is compiled here and not in each user of the
// header.
DirectorScreenEffectOverlayController::~DirectorScreenEffectOverlayController() = default;
// False tells the caller that nothing was drawn; the atlas reference passed in is dropped on
// return.
bool DirectorScreenEffectOverlayController::play(const DirectorScreenEffectDefinition&,
                                                 const std::optional<DirectorScreenEffectTarget>&, std::int64_t,
                                                 const std::optional<Rect>&,
                                                 std::shared_ptr<const DirectorPreparedScreenEffectAtlas>) {
    return false;
}
// Gives a value-initialised point for any target and rectangle, also when the target is absent.
Point DirectorScreenEffectOverlayController::targetPoint(const std::optional<DirectorScreenEffectTarget>&,
                                                         const Rect&) const {
    return {};
}
// Null means there is no such window; the method is const and creates none.
const LayerBackedPanel* DirectorScreenEffectOverlayController::existingOverlayWindow(std::string_view) const {
    return nullptr;
}
// The layer is taken by value, so only this call's own reference is released on return.
void DirectorScreenEffectOverlayController::remove(std::shared_ptr<Layer>, double) {}
void DirectorScreenEffectOverlayController::hideEmptyOverlayWindows() {}
Point DirectorScreenEffectOverlayController::anchorPoint(const Rect&, std::string_view) { return {}; }
// An empty optional stands for no screen at that point.
std::optional<Screen> DirectorScreenEffectOverlayController::screen(Point) const { return std::nullopt; }
std::string DirectorScreenEffectOverlayController::displayId(const Screen&) { return {}; }
void DirectorScreenEffectOverlayController::addPointerLockRing(Layer&, const Screen&, Point,
                                                               const DirectorScreenEffectDefinition&, double) {}

}  // namespace plovtern

#include <stdexcept>

namespace plovtern {
// The reference return type leaves no way to report a missing window, so each call ends in
// std::logic_error; existingOverlayWindow is the lookup that answers with null instead.
LayerBackedPanel& DirectorScreenEffectOverlayController::overlayWindow(const Screen&) {
    throw std::logic_error("not yet");
}
}  // namespace plovtern
