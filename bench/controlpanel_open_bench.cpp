// Opening the control panel on a real X server with WebKitGTK: from building the window (web view, bridge
// host, page load over the control panel scheme) to the page's first bridge request reaching the native side,
// to its reply resolving in the page, and to the pets drawn as cards. Each iteration opens a fresh window with
// its own web process, as a launch does. Run it by hand: build/bench/controlpanel_open_bench.

#include <benchmark/benchmark.h>

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "XvfbSession.hpp"
#include "controlpanel/ControlPanelSource.hpp"
#include "controlpanel/ControlPanelWindowController.hpp"
#include "platform/gtk/GLibMainExecutor.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"
#include "platform/gtk/GtkWebView.hpp"

using namespace plovtern;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path bundledPage() {
    return fs::path(PLOVTERN_BENCH_BUILD_DIR) /
           "PlovternMac.app/Contents/Resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources/"
           "desktop-control-ui/index.html";
}

// Answers the page's library read with two pets, and notes when the first request arrived.
class LibraryInvoker final : public DesktopBridgeInvoking {
public:
    mutable std::optional<Clock::time_point> firstRequest;
    async::Task<JSONValue> invoke(DesktopBridgeRequest) const override {
        if (!firstRequest) firstRequest = Clock::now();
        JSONValue::Array pets;
        for (const char* id : {"pet_official_vomel", "pet_official_quarne"}) {
            pets.emplace_back(JSONValue::Object{{"petId", JSONValue(id)}, {"name", JSONValue(id)}});
        }
        co_return JSONValue(JSONValue::Object{{"pets", JSONValue(std::move(pets))},
                                              {"activePetIds", JSONValue(JSONValue::Array{})}});
    }
};

// Tells the benchmark when the page drew its first card.
constexpr const char* cardsProbe = R"js(new MutationObserver((changes, observer) => {
  if (document.querySelector('[data-testid="pet-card"]')) {
    observer.disconnect();
    window.webkit.messageHandlers.benchProbe.postMessage('cards');
  }
}).observe(document.documentElement, {childList: true, subtree: true});)js";

bool iterateUntil(const std::function<bool()>& done, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (done()) return true;
        g_main_context_iteration(nullptr, FALSE);
        if (!done()) g_usleep(200);
    }
    return done();
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void BM_OpenToFirstBridgeReply(benchmark::State& state) {
    if (!testing::XvfbSession::shared()) {
        state.SkipWithError(("no X server: " + testing::XvfbSession::whyNot()).c_str());
        return;
    }
    testing::useWebEngineTestVariables();
    const auto connection = gtk::GtkDisplayConnection::open();
    if (!connection) {
        state.SkipWithError("no display");
        return;
    }
    const auto main = std::make_shared<gtk::GLibMainExecutor>();
    const auto webViews = std::make_shared<gtk::GtkWebViews>(connection);
    double requestTotal = 0, replyTotal = 0, cardsTotal = 0;
    int measured = 0;

    for (auto _ : state) {
        const auto invoker = std::make_shared<LibraryInvoker>();
        DesktopBridgeHostServices services;
        services.apiClient = invoker;
        services.mainExecutor = main;
        services.fileIOQueue = main;
        services.responseSerializationQueue = main;
        services.trustedOrigins = {"yarrin-control://app"};
        ControlPanelWindowOptions options;
        options.controlSource = ControlPanelSource::file(bundledPage());

        const auto opened = Clock::now();
        auto controller = ControlPanelWindowController::make(webViews, services, {}, options);
        std::optional<Clock::time_point> cards;
        std::optional<Clock::time_point> replied;
        controller->webView()->addUserScript({cardsProbe, UserScriptInjectionTime::atDocumentStart, true});
        controller->webView()->addScriptMessageHandler(
            "benchProbe", [&cards](const WebScriptMessage&) { cards = Clock::now(); });
        controller->showWindow();
        // The reply is resolved in the page once the host has no request pending.
        const bool done = iterateUntil(
            [&] {
                if (invoker->firstRequest && !replied && controller->bridgeHost()->pendingRequestCount() == 0) {
                    replied = Clock::now();
                }
                return cards.has_value() && replied.has_value();
            },
            60);
        if (!done) {
            state.SkipWithError("the page never showed its cards");
            break;
        }
        requestTotal += millisecondsBetween(opened, *invoker->firstRequest);
        replyTotal += millisecondsBetween(opened, *replied);
        cardsTotal += millisecondsBetween(opened, *cards);
        measured += 1;
        controller->close();
        controller.reset();
        iterateUntil([] { return false; }, 0.05);
    }
    if (measured > 0) {
        state.counters["first_request_ms"] = requestTotal / measured;
        state.counters["first_reply_ms"] = replyTotal / measured;
        state.counters["cards_shown_ms"] = cardsTotal / measured;
    }
}
BENCHMARK(BM_OpenToFirstBridgeReply)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
