// The cursors the pets own and their pixel click-through, re-asserted at every tick; pets sent back to their
// reset places; the pet menu's strolls.
#include "app/PetPlacement.hpp"

#include <any>
#include <utility>

#include "petwindow/PetWindowPlacement.hpp"

namespace plovtern {

namespace {

const Rect resetFallbackVisibleFrame{{0, 0}, {1280, 800}};

// When pets want different cursors at once, the one the user is acting through wins: a pet held in the hand,
// then the toy wand being played with, then the hand offered over a pet.
int cursorPriority(PetStageView::CursorStyle style) {
    switch (style) {
        case PetStageView::CursorStyle::closedHand:
            return 3;
        case PetStageView::CursorStyle::toyWand:
            return 2;
        case PetStageView::CursorStyle::pointingHand:
            return 1;
        case PetStageView::CursorStyle::arrow:
            break;
    }
    return 0;
}

std::optional<std::string> petIdOf(const MenuItem& item) {
    if (const auto* petId = std::any_cast<std::string>(&item.representedObject)) return *petId;
    return std::nullopt;
}

}  // namespace

std::shared_ptr<PetPlacement> PetPlacement::make(Desktop desktop, std::shared_ptr<async::Executor> mainExecutor,
                                                 const ActivePetSlots& petSlots, Callbacks callbacks) {
    return std::shared_ptr<PetPlacement>(
        new PetPlacement(std::move(desktop), std::move(mainExecutor), petSlots, std::move(callbacks)));
}

PetPlacement::PetPlacement(Desktop desktop, std::shared_ptr<async::Executor> mainExecutor,
                           const ActivePetSlots& petSlots, Callbacks callbacks)
    : desktop_(std::move(desktop)),
      mainExecutor_(std::move(mainExecutor)),
      petSlots_(petSlots),
      callbacks_(std::move(callbacks)) {}

void PetPlacement::reassertOwnedCursors(Point mouseLocation) {
    // The arrow stands for "this pet owns no cursor here".
    auto wanted = PetStageView::CursorStyle::arrow;
    for (const auto& slot : petSlots_.ordered()) {
        auto& stage = slot->controller().stageView();
        // Such panels hear of few moves: the pass applies the stage's own click-through rule for it.
        const auto viewPoint = stage.convertFromScreen(mouseLocation);
        if (viewPoint) stage.updatePixelClickThrough(*viewPoint);
        const auto style = stage.cursorStyle(viewPoint);
        if (cursorPriority(style) > cursorPriority(wanted)) wanted = style;
    }
    const auto& cursors = desktop_.cursors;
    if (wanted != PetStageView::CursorStyle::arrow && cursors) cursors->set(PetStageView::cursor(wanted));
}

std::vector<PetPlacement::ResetPlacementCandidate> PetPlacement::activePetResetPlacementCandidates() const {
    std::vector<ResetPlacementCandidate> candidates;
    for (const auto& petId : petSlots_.activeOrder()) {
        const auto found = petSlots_.find(petId);
        if (!found) continue;
        const auto& controller = found->controller();
        const auto target = controller.safeReturnTargetFrame(std::nullopt);
        if (!target) continue;
        candidates.push_back({petId, found, *target, controller.stageView().visibleContentInsets()});
    }
    return candidates;
}

std::map<std::string, Rect> PetPlacement::activePetResetTargetFrames(
    std::optional<std::vector<ResetPlacementCandidate>> candidates) const {
    const auto placed = candidates ? std::move(*candidates) : activePetResetPlacementCandidates();
    Rect visibleFrame = placed.empty() ? resetFallbackVisibleFrame : placed.front().targetFrame;
    if (const auto& screens = desktop_.screens) {
        if (const auto main = screens->primaryScreen()) visibleFrame = main->visibleFrame;
    }
    std::vector<Rect> frames;
    std::vector<EdgeInsets> insets;
    for (const auto& candidate : placed) {
        frames.push_back(candidate.targetFrame);
        insets.push_back(candidate.visibleContentInsets);
    }
    const auto laidOut =
        PetWindowPlacement::adjacentResetFrames(frames, visibleFrame, insets, PetWindowPlacement::resetLayoutGap);
    std::map<std::string, Rect> targets;
    for (std::size_t index = 0; index < placed.size(); ++index) {
        targets[placed[index].petId] = index < laidOut.size() ? laidOut[index] : placed[index].targetFrame;
    }
    return targets;
}

void PetPlacement::resetActivePetPositions() {
    const auto candidates = activePetResetPlacementCandidates();
    if (candidates.empty()) return;
    const auto targets = activePetResetTargetFrames(candidates);
    for (const auto& candidate : candidates) {
        const auto target = targets.find(candidate.petId);
        resetPetPosition(candidate.petId, candidate.slot,
                         target == targets.end() ? candidate.targetFrame : target->second);
    }
}

void PetPlacement::resetPetPositionFromMenu(const MenuItem& item) {
    const auto petId = petIdOf(item);
    if (!petId) return;
    const auto found = petSlots_.find(*petId);
    if (!found) return;
    // Placed among the others, where resetting every pet would put it.
    const auto targets = activePetResetTargetFrames();
    const auto target = targets.find(*petId);
    resetPetPosition(*petId, found, target == targets.end() ? std::nullopt : std::optional<Rect>(target->second));
}

void PetPlacement::resetPetPosition(const std::string& petId, const std::shared_ptr<PetRuntimeSlot>& slot,
                                    const std::optional<Rect>& targetFrame) {
    auto onFinished = [weak = weak_from_this(), petId, main = mainExecutor_] {
        const auto self = weak.lock();
        if (!self) return;
        async::spawn(*main, self->callbacks_.finishPetMovement(petId));
    };
    // A return that does not start never finishes: the control panel hears of it now.
    if (!slot->controller().returnToSafePosition(targetFrame, std::move(onFinished))) callbacks_.emitRuntimeChanged();
}

void PetPlacement::strollOnWindowTopFromPetMenu(const MenuItem& item) {
    if (const auto petId = petIdOf(item)) callbacks_.performManualLocomotion(*petId, PetLocomotionSurface::windowTop);
}

void PetPlacement::strollOnSystemBarFromPetMenu(const MenuItem& item) {
    if (const auto petId = petIdOf(item)) callbacks_.performManualLocomotion(*petId, PetLocomotionSurface::systemBar);
}

}  // namespace plovtern
