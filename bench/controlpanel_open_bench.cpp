// Opening the control panel on a real X server with WebKitGTK: from building the window (web view, bridge
// host, page load over the control panel scheme) to the page's first bridge request reaching the native side,
// to its reply resolving in the page, and to the pets drawn as cards. Each iteration opens a fresh window with
// its own web process, as a launch does. And reopening a closed panel, to what the screen shows. Run it by hand:
// build/bench/controlpanel_open_bench.

#include <benchmark/benchmark.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Reopening the closed panel, as a person does after closing it: its page and web processes were let go, so the
// page loads again. From the window shown to what the screen shows at its place (the server's framebuffer): the
// first paint of anything in the window other than the blank of a page that has not painted (the page, or what
// the window draws while it loads), and the page itself (its navigation's colour). Argument: 1 with the
// compositing manager, 0 without.
void BM_ReopenToFirstPaint(benchmark::State& state) {
    auto* session = testing::XvfbSession::shared();
    if (!session) {
        state.SkipWithError(("no X server: " + testing::XvfbSession::whyNot()).c_str());
        return;
    }
    session->setCompositorRunning(state.range(0) != 0);
    testing::useWebEngineTestVariables();
    const auto connection = gtk::GtkDisplayConnection::open();
    if (!connection) {
        state.SkipWithError("no display");
        return;
    }
    const auto main = std::make_shared<gtk::GLibMainExecutor>();
    const auto webViews = std::make_shared<gtk::GtkWebViews>(connection);
    const auto invoker = std::make_shared<LibraryInvoker>();
    DesktopBridgeHostServices services;
    services.apiClient = invoker;
    services.mainExecutor = main;
    services.fileIOQueue = main;
    services.responseSerializationQueue = main;
    services.trustedOrigins = {"yarrin-control://app"};
    ControlPanelWindowOptions options;
    options.controlSource = ControlPanelSource::file(bundledPage());
    auto controller = ControlPanelWindowController::make(webViews, services, {}, options);
    controller->showWindow();
    auto& view = static_cast<gtk::GtkWebView&>(*controller->webView());
    GtkWidget* window = gtk_widget_get_toplevel(view.widget());
    // The page's colours (style.css): its background, and its navigation's beside it.
    constexpr std::uint32_t pageBackground = 0xf4f4f1, navigation = 0xebebe6;
    const auto pixelAt = [&](double across, double down) -> std::optional<std::uint32_t> {
        GdkWindow* shown = gtk_widget_get_window(view.widget());
        if (!shown || !gtk_widget_get_mapped(view.widget())) return std::nullopt;
        int x = 0, y = 0;
        gdk_window_get_origin(shown, &x, &y);
        GtkAllocation allocation;
        gtk_widget_get_allocation(view.widget(), &allocation);
        if (!gtk_widget_get_has_window(view.widget())) x += allocation.x, y += allocation.y;
        return session->screenPixel(x + static_cast<int>(allocation.width * across),
                                    y + static_cast<int>(allocation.height * down));
    };
    // The page's navigation: a little in from the bottom left corner.
    const auto pageShown = [&] { return pixelAt(0.01, 0.97) == navigation; };
    if (!iterateUntil(pageShown, 60)) {
        state.SkipWithError("the page never showed");
        return;
    }
    std::vector<double> firstPaints, pages;
    for (auto _ : state) {
        gtk_window_close(GTK_WINDOW(window));
        if (!iterateUntil([&] { return view.webKitView() == nullptr && !gtk_widget_get_visible(window); }, 60)) {
            state.SkipWithError("the closed panel kept its page");
            break;
        }
        iterateUntil([] { return false; }, 0.3);  // the screen without it
        const auto opened = Clock::now();
        controller->showWindow();
        std::optional<Clock::time_point> painted;
        const bool shown = iterateUntil(
            [&] {
                if (!painted && pixelAt(0.75, 0.75) == pageBackground) painted = Clock::now();
                return painted && pageShown();
            },
            60);
        if (!shown) {
            state.SkipWithError("the reopened page never showed");
            break;
        }
        firstPaints.push_back(millisecondsBetween(opened, *painted));
        pages.push_back(millisecondsBetween(opened, Clock::now()));
    }
    const auto summarize = [&](const std::string& name, std::vector<double> values) {
        if (values.empty()) return;
        std::sort(values.begin(), values.end());
        double total = 0;
        for (const double value : values) total += value;
        state.counters[name + "_ms"] = total / static_cast<double>(values.size());
        state.counters[name + "_min_ms"] = values.front();
        state.counters[name + "_max_ms"] = values.back();
    };
    summarize("first_paint", firstPaints);
    summarize("page_shown", pages);
    controller->close();
    session->setCompositorRunning(true);
}
BENCHMARK(BM_ReopenToFirstPaint)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
