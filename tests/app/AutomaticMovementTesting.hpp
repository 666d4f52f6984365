#pragma once

// The automatic movement component with pets of our own making, for strolls and edge peeks: each pet has real
// installed frames, a real window on the in-memory desktop and a real memory store, and its runtime is a script
// (PetMovementTesting.hpp) that answers each event kind in turn. No native loop and no built-in pet runs: the
// test alone decides when a pet is asked to move.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ActivePetSlots.hpp"
#include "app/AutomaticMovement.hpp"
#include "app/NativeBehaviorSettingsState.hpp"
#include "app/PetMovementTesting.hpp"
#include "policy/DesktopPersistenceScope.hpp"
#include "policy/DesktopPolicyLoader.hpp"

namespace plovtern::testing {

// Declare it first in a test: its executors outlive every slot and task.
class AutomaticMovementHarness : public MovementDriving {
public:
    // The component's random samples come from `samples` (0.5 once the script runs dry), and so do those of
    // every pet window; the clock starts at `startAt` virtual seconds. Without a policy, the bundle's.
    explicit AutomaticMovementHarness(double startAt = 100, std::optional<DesktopPolicyProvider> policy = std::nullopt)
        : context(movementContext(app, samples)),
          policyProvider(policy ? std::move(*policy)
                                : DesktopPolicyProvider{DesktopPolicyLoader::bundledPolicy(context.resourceRoot)}),
          nativeBehavior(*context.standardUserDefaults) {
        AutomaticMovement::Callbacks callbacks;
        callbacks.runtimeChanged = [panel = panel] {
            panel->emit("runtime.changed", JSONValue(JSONValue::Object{{"source", JSONValue("runtime_ambient_tick")}}));
        };
        // As the application does: the switch goes off.
        callbacks.manualEdgePeekEnded = [this] { (void)nativeBehavior.turnEdgePeekOff(); };
        callbacks.randomSample = context.randomSample;
        movement = AutomaticMovement::make(context.window.desktop, context.window.mainExecutor, policyProvider, pets,
                                           nativeBehavior, std::move(callbacks));
        app.slots.advanceTo(startAt);
    }
    ~AutomaticMovementHarness() {
        for (const auto& [petId, slot] : pets.byPetId()) (void)slot->stopRuntime();
        app.settle();
    }
    AutomaticMovementHarness(const AutomaticMovementHarness&) = delete;
    AutomaticMovementHarness& operator=(const AutomaticMovementHarness&) = delete;

    // A pet's slot as the application makes it, its edge peeks ending into the component; not yet active.
    std::shared_ptr<PetRuntimeSlot> makeSlot(const std::string& petId) {
        PetRuntimeSlotServices services;
        services.window = context.window;
        services.window.otherPetWindowFrames = [this] {
            std::vector<Rect> frames;
            for (const auto& [id, other] : pets.byPetId()) frames.push_back(other->controller().window().frame());
            return frames;
        };
        services.background = context.background;
        services.applicationSupportDirectory = context.applicationSupportDirectory;
        services.persistenceScope = DesktopPersistenceScopes::current(context.mainBundle, context.environment);
        auto slot = PetRuntimeSlot::make(petId, context.standardUserDefaults, context.randomSample, policyProvider,
                                         std::move(services));
        slot->toyWandInteractionController().setPolicyProvider(policyProvider);
        slot->controller().applyDesktopPolicy(policyProvider);
        slot->controller().onEdgePeekSessionEnded =
            [weak = std::weak_ptr<AutomaticMovement>(movement)](EdgePeekMode mode) {
                if (const auto held = weak.lock()) held->handleEdgePeekSessionEnded(mode);
            };
        return slot;
    }

    // An active pet with these installed actions (the idle loop playing), its window at `frame`, its runtime
    // the script.
    std::shared_ptr<PetRuntimeSlot> addPet(const std::string& petId, const Rect& frame,
                                           const std::vector<std::string>& actionIds = walkingPetActions) {
        auto slot = makeSlot(petId);
        preparePet(pets, slot, app, runtime, frame, actionIds);
        return slot;
    }

    // Changes the switches the component reads, as the application would before applying them to the pets.
    void changeSettings(const std::function<void(PetNativeBehaviorSettings&)>& change) {
        auto settings = nativeBehavior.settings();
        change(settings);
        (void)nativeBehavior.adopt(settings);
    }

    const AutomaticMovementSchedule& schedule() const { return movement->schedule(); }

    MacAppDelegateContext context;
    DesktopPolicyProvider policyProvider;
    ActivePetSlots pets;
    NativeBehaviorSettingsState nativeBehavior;
    std::shared_ptr<AutomaticMovement> movement;

private:
    AutomaticMovement& movementUnderTest() override { return *movement; }
    static MacAppDelegateContext movementContext(AppHarness& app, const SampleScript& samples) {
        auto context = app.context(false);
        context.randomSample = [provider = samples.provider()] { return provider(); };
        return context;
    }
};

}  // namespace plovtern::testing
