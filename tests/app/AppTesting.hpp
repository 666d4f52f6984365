#pragma once

// The application delegate on the in-memory desktop and virtual time, over a temporary home: its data folder
// starts empty, the built-in pets come from the bundle this build laid out and the behavior core is the real
// library, loaded with dlopen.

#include <cstdlib>
#include <unistd.h>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/MacAppDelegate.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "petwindow/PetWindowTesting.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/DesktopResourceBundle.hpp"
#include "runtimehost/LocalRuntimeHostAPIClient.hpp"
#include "runtimehost/SlotTesting.hpp"
#include "support/CapturedLog.hpp"
#include "support/OwnTemporaryFolder.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern::testing {

inline std::filesystem::path buildDirectory() {
    const char* value = std::getenv("PLOVTERN_BUILD_DIR");
    return std::filesystem::path(value != nullptr && *value != '\0' ? value : PLOVTERN_TEST_BUILD_DIR);
}

inline std::filesystem::path builtBundle() { return buildDirectory() / "PlovternMac.app"; }

// The built-in pets.
inline const std::string vomel = "pet_official_vomel";
inline const std::string quarne = "pet_official_quarne";

// A completion handler with nothing to do.
inline async::Task<void> nothing() { co_return; }

// The local client with a script laid over it: a replaced library, a library that fails, a slow
// configuration. Everything else is the local client's own.
class ScriptedAPIClient final : public RuntimeHostAPIClient {
public:
    explicit ScriptedAPIClient(std::shared_ptr<LocalRuntimeHostAPIClient> local) : local_(std::move(local)) {}

    std::optional<JSONValue> library;       // replaces the built-in pets' library, for both reads
    bool libraryFails = false;              // every library read throws
    std::optional<JSONValue> installedLibrary;  // replaces only the installed filter's read
    double configDelaySeconds = 0;          // virtual seconds before a configuration comes back
    bool configFails = false;               // every configuration read throws
    std::deque<JSONValue> configs;          // answered in turn before the local configuration
    int libraryReads = 0;
    std::deque<double> libraryDelaysSeconds;  // virtual seconds before each library read comes back, in turn

    async::Task<JSONValue> getPetLibrary() override {
        libraryReads += 1;
        if (!libraryDelaysSeconds.empty()) {
            const double delay = libraryDelaysSeconds.front();
            libraryDelaysSeconds.pop_front();
            if (delay > 0) co_await async::sleepFor(delay);
        }
        if (libraryFails) throw DesktopBridgeFailure("network_unavailable", "The cloud API cannot be reached");
        if (installedLibrary) co_return *installedLibrary;
        if (library) co_return *library;
        co_return co_await local_->getPetLibrary();
    }
    async::Task<JSONValue> getPetConfig(std::string petId) override {
        if (configDelaySeconds > 0) co_await async::sleepFor(configDelaySeconds);
        if (configFails) throw DesktopBridgeFailure("invalid_params", "Pet is not available locally");
        if (!configs.empty()) {
            auto config = configs.front();
            configs.pop_front();
            co_return config;
        }
        co_return co_await local_->getPetConfig(std::move(petId));
    }
    JSONValue productionShellState(const JSONValue& petLibrary) const override {
        return local_->productionShellState(petLibrary);
    }
    async::Task<JSONValue> getInstallManifest(std::string petId) override {
        return local_->getInstallManifest(std::move(petId));
    }
    JSONValue productionSnapshot(const JSONValue& petLibrary) const override {
        return local_->productionSnapshot(petLibrary);
    }
    JSONValue emptyPetLibrary() const override { return local_->emptyPetLibrary(); }
    // The scripted library answers local reads in the offline projection's place.
    std::shared_ptr<PetLibraryProviding> offlineReadProjection() const override {
        return library || libraryFails ? projection_ : nullptr;
    }
    std::shared_ptr<PetLibraryProviding> bundledOfficialPetProvider() const override {
        return local_->bundledOfficialPetProvider();
    }
    async::Task<RuntimeDecisionReportResult> reportRuntimeDecision(RuntimeDecisionReportInput input) override {
        return local_->reportRuntimeDecision(std::move(input));
    }
    async::Task<JSONValue> getActionVersionArtifact(std::string petId, std::string actionId,
                                                    std::string actionVersionId) override {
        return local_->getActionVersionArtifact(std::move(petId), std::move(actionId), std::move(actionVersionId));
    }
    async::Task<std::filesystem::path> downloadFile(std::string reference, std::filesystem::path destination,
                                                    std::optional<std::int64_t> size, std::string code,
                                                    std::string subject, bool rangeRetry, int retries) override {
        return local_->downloadFile(std::move(reference), std::move(destination), size, std::move(code),
                                    std::move(subject), rangeRetry, retries);
    }

private:
    // The scripted library, read as local data (the offline projection's place) when there is one.
    class ScriptedLibrary final : public PetLibraryProviding {
    public:
        explicit ScriptedLibrary(ScriptedAPIClient* owner) : owner_(owner) {}
        async::Task<JSONValue> petLibrary() override {
            if (owner_->libraryFails) throw DesktopBridgeFailure("local_read_failed", "The library cannot be read");
            co_return owner_->library.value_or(JSONValue(JSONValue::Object{}));
        }

    private:
        ScriptedAPIClient* owner_;
    };

    std::shared_ptr<LocalRuntimeHostAPIClient> local_;
    std::shared_ptr<PetLibraryProviding> projection_ = std::make_shared<ScriptedLibrary>(this);
};

// The control panel as the delegate sees it: every event it was sent, in order, and what was asked of its
// window.
class RecordingControlPanel final : public ControlPanelWindowControlling {
public:
    std::vector<std::pair<std::string, JSONValue>> events;
    int windowShows = 0;
    int cleanups = 0;
    int closes = 0;
    std::vector<std::string> shownViews;  // the routes of showView, in order

    void emit(const std::string& event, const JSONValue& payload) override { events.emplace_back(event, payload); }
    void showWindow() override { windowShows += 1; }
    void showView(const std::string& route) override {
        shownViews.push_back(route);
        showWindow();
    }
    void cleanupControlPanel() override { cleanups += 1; }
    void close() override { closes += 1; }

    int count(const std::string& event) const {
        int n = 0;
        for (const auto& [name, payload] : events) n += name == event ? 1 : 0;
        return n;
    }
    int count(const std::string& event, const std::string& source) const {
        int n = 0;
        for (const auto& [name, payload] : events) n += name == event && sourceOf(payload) == source ? 1 : 0;
        return n;
    }
    int runtimeChanged() const { return count("runtime.changed", "runtime_ambient_tick"); }
    // The "source" of each event of that name, in order.
    std::vector<std::string> sources(const std::string& event) const {
        std::vector<std::string> result;
        for (const auto& [name, payload] : events) {
            if (name == event) result.push_back(sourceOf(payload));
        }
        return result;
    }
    // (event, source) of every event, in order.
    std::vector<std::pair<std::string, std::string>> eventSources() const {
        std::vector<std::pair<std::string, std::string>> result;
        for (const auto& [name, payload] : events) result.emplace_back(name, sourceOf(payload));
        return result;
    }
    static std::string sourceOf(const JSONValue& payload) {
        const auto* object = payload.object();
        if (!object) return {};
        const auto found = object->find("source");
        return found != object->end() && found->second.string() ? *found->second.string() : std::string();
    }
};

class AppHarness;
std::filesystem::path seededDataTemplate();

// Declare it before the delegate so that its executors outlive every slot and task.
class AppHarness {
public:
    // By default the data folder starts as a copy of one where the built-in pets were seeded and their
    // geometry prepared (the costly part of a first start); a harness made cold starts from nothing.
    explicit AppHarness(bool cold = false) {
        if (!cold) std::filesystem::copy(seededDataTemplate(), dataHome(), std::filesystem::copy_options::recursive);
    }

    SlotHarness slots;  // the main actor, the in-memory desktop, the background
    TempDirectory home;
    std::shared_ptr<InMemoryDesktopLocalDeviceStateStore> deviceState;  // none: the application runs without one
    std::shared_ptr<ScriptedAPIClient> apiClient;                       // set by the launch
    CapturedLog log;
    std::uint64_t samples = 12345;

    std::filesystem::path dataHome() const { return home / "data"; }
    std::filesystem::path defaultsFile() const { return home / "config" / "defaults.json"; }

    MacAppDelegateContext context(bool withRuntimeCore = true) {
        MacAppDelegateContext context;
        context.window = slots.window.services();
        // Small decodes: what the tests look at is which pets show and what they play, not their pixels.
        context.window.frameDecodeSizeLimit = DesktopRenderFrameSizeLimit{48, 48};
        context.background = slots.background;
        std::map<std::string, std::string> variables{{"HOME", home.path().string()}};
        if (withRuntimeCore) {
            variables["YARRIN_RUNTIME_CORE_DYLIB"] =
                (builtBundle() / "Contents/Frameworks/libplovtern_runtime_core.so").string();
        }
        context.environment = Environment(variables);
        // A bundle of our own: only the environment says where the behavior core is.
        std::filesystem::create_directories(home / "PlovternMac.app" / "Contents");
        context.mainBundle = Bundle(home / "PlovternMac.app");
        context.resourceRoot = DesktopResourceBundle::resourceURL(Bundle(builtBundle()), std::nullopt);
        context.applicationSupportDirectory = dataHome();
        context.standardUserDefaults = std::make_shared<UserDefaults>(defaultsFile());
        context.randomSample = [this] {
            samples = samples * 6364136223846793005ULL + 1442695040888963407ULL;
            return static_cast<double>(samples >> 11) / 9007199254740992.0;
        };
        if (deviceState) context.openLocalDeviceStateStore = [store = deviceState] { return store; };
        context.makeAPIClient = [this](const DesktopAPIClientConfiguration& configuration) {
            apiClient = std::make_shared<ScriptedAPIClient>(std::make_shared<LocalRuntimeHostAPIClient>(
                configuration.bundledOfficialPetProvider, configuration.actionVersionCache, nullptr, "1.0"));
            return apiClient;
        };
        return context;
    }

    std::shared_ptr<MacAppDelegate> launch(bool withRuntimeCore = true) {
        auto delegate = MacAppDelegate::make(context(withRuntimeCore));
        delegate->applicationDidFinishLaunching();
        slots.settle();
        return delegate;
    }

    void settle() { slots.settle(); }
    void advanceBy(double seconds) { slots.advanceBy(seconds); }

    // Stops every runtime and waits for it, so that nothing is left running when the test ends.
    void quit(const std::shared_ptr<MacAppDelegate>& delegate) {
        bool proceeded = false;
        delegate->applicationShouldTerminate([&proceeded] { proceeded = true; });
        slots.settle();
        EXPECT_TRUE(proceeded);
    }
};

// Made once per build and bundle by the first test that needs it: a cold start, run until everything is
// prepared, then quit. Test processes that race each build their own and keep whichever lands first.
inline std::filesystem::path seededDataTemplate() {
    namespace fs = std::filesystem;
    const auto index = *DesktopResourceBundle::resourceURL(Bundle(builtBundle()), std::nullopt) / "OfficialPets" /
                       "bundled-official-pets.v1.json";
    const auto stamp = static_cast<std::uint64_t>(fs::last_write_time(index).time_since_epoch().count());
    const auto target = buildDirectory() / "tests" / ("app-seeded-data-" + std::to_string(stamp));
    if (fs::exists(target / ".complete")) return target;
    {
        AppHarness cold(true);
        const auto delegate = cold.launch();
        cold.advanceBy(5);
        cold.quit(delegate);
        const auto staging = target.string() + "." + std::to_string(getpid());
        fs::remove_all(staging);
        fs::copy(cold.dataHome(), staging, fs::copy_options::recursive);
        // The seeding is kept, not what the pets lived through: a drive stamped with this run's time would make
        // every later test's pet as sleepy as the template is old.
        std::vector<fs::path> memories;
        for (const auto& entry : fs::recursive_directory_iterator(staging)) {
            if (entry.path().filename() == "runtime-memory.v1.json") memories.push_back(entry.path());
        }
        for (const auto& memory : memories) fs::remove(memory);
        std::ofstream(fs::path(staging) / ".complete") << "ready\n";
        std::error_code raced;
        fs::rename(staging, target, raced);
        if (raced) fs::remove_all(staging);
    }
    return target;
}

inline std::vector<std::string> visiblePetIds(const MacAppDelegate& delegate) {
    std::vector<std::string> ids;
    for (const auto& slot : DelegateAccess::petSlots(delegate).ordered()) {
        if (slot->controller().window().isVisible()) ids.push_back(slot->petId());
    }
    return ids;
}

// The control panel's refresh of the desktop state, with the API client the delegate holds now.
inline void refreshDesktopState(MacAppDelegate& delegate) {
    DelegateDesktopBridgeCommands(delegate, DelegateAccess::services(delegate).apiClient, std::nullopt, nullptr)
        .refreshDesktopState();
}

}  // namespace plovtern::testing
