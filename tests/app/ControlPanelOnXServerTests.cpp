// The control panel as a person sees it: the launch opens its window with a real WebKitGTK web view on the
// private X server, the bundled page loads over the control panel's own scheme, calls the bridge and shows the
// built-in pets with their preview frames, which the preview scheme serves. A page that does not load leaves
// the retry page, whose link loads it again.

#include <gtest/gtest.h>

// After gtest: Xlib defines None.
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "GtkTesting.hpp"
#include "XvfbSession.hpp"
#include "app/CloudAppTesting.hpp"
#include "app/CloudReleaseUpdateServices.hpp"
#include "app/ControlPanelTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "app/StartupSupport.hpp"
#include "app/WebEngineTesting.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "controlpanel/ControlPanelSource.hpp"
#include "controlpanel/ControlPanelWindowController.hpp"
#include "localcache/InstalledPetRuntimePackage.hpp"
#include "platform/gtk/GtkCursors.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"
#include "platform/gtk/GtkMouse.hpp"
#include "platform/gtk/GtkPanel.hpp"
#include "platform/gtk/GtkScreens.hpp"
#include "platform/gtk/GtkWebView.hpp"
#include "platform/gtk/GtkWindowServer.hpp"
#include "support/BuildTree.hpp"
#include "support/FakeCloudPetService.hpp"
#include "support/ProcessStats.hpp"

namespace plovtern {
namespace {

using namespace testing;
using nlohmann::json;
namespace fs = std::filesystem;

// Every card of the device's pets, with whether its preview image has decoded.
constexpr const char* cardsScript =
    R"js(Array.from(document.querySelectorAll('[data-testid="pet-list"] [data-testid="pet-card"]')).map((card) => {
  const image = card.querySelector('img.pet-preview');
  const box = image ? image.getBoundingClientRect() : null;
  return {
    id: card.dataset.petId,
    active: card.dataset.active === 'true',
    preview: image ? image.getAttribute('src') : null,
    decoded: image ? image.complete && image.naturalWidth > 0 : false,
    box: box ? [box.left, box.top, box.width, box.height] : null,
  };
}))js";

// The payload of the last change of `operationType` for `petId` that the service applied, if any.
std::optional<json> lastAppliedPayload(const FakeCloudPetService& service, const std::string& petId,
                                       const std::string& operationType) {
    const auto applied = service.appliedMutations();
    for (auto mutation = applied.rbegin(); mutation != applied.rend(); ++mutation) {
        if ((*mutation)["operationType"] == operationType && (*mutation).value("petId", "") == petId) {
            return (*mutation)["payload"];
        }
    }
    return std::nullopt;
}

class ControlPanelOnXServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { useWebEngineTestVariables(); }

    void SetUp() override {
        PLOVTERN_REQUIRE_XVFB();
        connection = gtk::GtkDisplayConnection::open();
        ASSERT_NE(connection, nullptr);
        webViews = std::make_shared<gtk::GtkWebViews>(connection);
    }

    void TearDown() override {
        if (delegate) {
            bool proceeded = false;
            delegate->applicationShouldTerminate([&proceeded] { proceeded = true; });
            run([&] { return proceeded; }, 10);
        }
        delegate.reset();
        controller.reset();
        if (connection) pumpPending();
        environmentToken.reset();
    }

    // Launches with the control panel on WebKitGTK; `beforeOpening` sees the options the launch chose.
    void launch(std::function<void(ControlPanelWindowOptions&)> beforeOpening = {},
                std::map<std::string, std::string> variables = {},
                std::function<void(MacAppDelegateContext&)> more = {}) {
        cloud.withSyncStore([this, beforeOpening, variables, more](MacAppDelegateContext& context) {
            if (more) more(context);
            auto values = context.environment.values();
            for (const auto& [name, value] : variables) values[name] = value;
            context.environment = Environment(values);
            useRealControlPanel(context, webViews, controller, [beforeOpening](ControlPanelWindowOptions& options) {
                // These walks turn the main actor's clock faster than the wall clock, and a slow web process start
                // is no failure of theirs: the page-load time has tests of its own.
                options.pageLoadTimeoutSeconds = 3600;
                if (beforeOpening) beforeOpening(options);
            });
        });
        delegate = cloud.launch();
        ASSERT_NE(controller, nullptr);
    }

    // GTK, the main actor and the background, as the running application turns them.
    bool run(const std::function<bool()>& done, double seconds) {
        return pumpUntil(
            [&] {
                cloud.h.advanceBy(1.0 / 60);
                return done();
            },
            seconds);
    }

    std::optional<json> evaluate(const std::string& script) {
        bool done = false;
        std::optional<json> value;
        // As the parser's tree: the checks below read it with its accessors.
        controller->webView()->evaluateJavaScriptWithResult(
            script, [&](std::optional<JSONValue> result, std::optional<WebViewError>) {
                if (result) value = result->foundationValue();
                done = true;
            });
        if (!run([&] { return done; }, pageSeconds)) return std::nullopt;
        return value;
    }

    // Loads an image in the page as an <img> would: its natural size, or "failed"; none when it never settles.
    std::optional<json> loadImage(const std::string& url) {
        evaluate(
            "window.__probe = null; { const image = new Image(); image.onload = () => { "
            "window.__probe = [image.naturalWidth, image.naturalHeight]; }; image.onerror = () => { "
            "window.__probe = 'failed'; }; image.src = " +
            json(url).dump() + "; } true");
        std::optional<json> settled;
        run(
            [&] {
                auto value = evaluate("window.__probe");
                if (value && !value->is_null()) settled = std::move(value);
                return settled.has_value();
            },
            pageSeconds);
        return settled;
    }

    // The page's own call of a bridge method through window.yarrinDesktopHost: the reply it gets, none when none
    // comes.
    std::optional<json> invokeFromPage(const std::string& method, const json& params, double seconds = pageSeconds) {
        evaluate("window.__reply = null; window.yarrinDesktopHost.invoke({ protocol: 'desktop-bridge.v1', id: " +
                 json(method + "-" + std::to_string(++pageCalls)).dump() + ", method: " + json(method).dump() +
                 ", params: " + params.dump() + " }).then((reply) => { window.__reply = reply; }); true");
        std::optional<json> reply;
        run(
            [&] {
                auto value = evaluate("window.__reply");
                if (value && !value->is_null()) reply = std::move(value);
                return reply.has_value();
            },
            seconds);
        return reply;
    }

    // The page's cards once it shows at least `count`, each preview decoded.
    json cardsOnceShown(std::size_t count) {
        json cards = json::array();
        run(
            [&] {
                const auto value = evaluate(cardsScript);
                if (!value || !value->is_array() || value->size() < count) return false;
                cards = *value;
                return std::all_of(cards.begin(), cards.end(),
                                   [](const json& card) { return card.value("decoded", false); });
            },
            pageSeconds);
        return cards;
    }

    // Parts of the page that never change after the first paint are on the screen too: the navigation's
    // own background at its foot, and the page's background at the far corner (not the window's).
    void expectTheWholePageOnTheScreen() {
        const auto corners = evaluate(
            "(() => { const r = document.querySelector('.sidebar').getBoundingClientRect();"
            " return [r.left + 6, r.bottom - 6, innerWidth - 24, innerHeight - 6]; })()");
        ASSERT_TRUE(corners && corners->is_array() && corners->size() == 4) << (corners ? corners->dump() : "none");
        const auto at = [&](std::size_t index) { return static_cast<int>((*corners)[index].get<double>()); };
        const auto [left, top] = contentOrigin();
        XProbe probe;
        const Rgb navigation = probe.pixelAt(left + at(0), top + at(1));
        const Rgb page = probe.pixelAt(left + at(2), top + at(3));
        EXPECT_EQ(std::make_tuple(int(navigation.r), int(navigation.g), int(navigation.b)),
                  std::make_tuple(0xeb, 0xeb, 0xe6));
        EXPECT_EQ(std::make_tuple(int(page.r), int(page.g), int(page.b)), std::make_tuple(0xf4, 0xf4, 0xf1));
    }

    // Whether the page's `condition` (an expression) comes to hold within `seconds`.
    bool within(const std::string& condition, double seconds = pageSeconds) {
        return run(
            [&] {
                const auto value = evaluate("Boolean(" + condition + ")");
                return value && value->is_boolean() && value->get<bool>();
            },
            seconds);
    }

    static std::string element(const std::string& selector) {
        return "document.querySelector(" + json(selector).dump() + ")";
    }

    // A click on the middle of the page's element, as a person makes it: the pointer moves there and presses.
    bool clickOnScreen(XProbe& probe, const std::string& selector) {
        const auto box = evaluate("(() => { const target = " + element(selector) +
                                  "; if (!target) return null; const r = target.getBoundingClientRect();"
                                  " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
        if (!box || !box->is_array()) return false;
        const auto [left, top] = contentOrigin();
        probe.movePointer(left + static_cast<int>((*box)[0].get<double>()),
                          top + static_cast<int>((*box)[1].get<double>()));
        probe.pressButton(1);
        probe.releaseButton(1);
        return true;
    }

    // The page redraws as the app's word on the cloud arrives; from here on the page counts each one it heard (after
    // the redraw: its own listener comes first).
    void countPageRedraws() {
        evaluate("window.__redraws = 0; window.yarrinDesktopHost.subscribe((event) => {"
                 " if (event?.payload?.source === 'cloud_reachability') window.__redraws += 1; }); true");
    }
    int pageRedraws() {
        const auto value = evaluate("window.__redraws");
        return value && value->is_number() ? value->get<int>() : -1;
    }
    // The app's word that nothing changed on the cloud, which the page draws as any other.
    void redrawPage() {
        controller->emit("shell.changed", JSONValue(JSONValue::Object{{"source", JSONValue("cloud_reachability")},
                                                                      {"reachable", JSONValue(true)},
                                                                      {"signedIn", JSONValue(false)}}));
    }

    // Top-left of the web view's content on the root window.
    std::pair<int, int> contentOrigin() const {
        auto& view = static_cast<gtk::GtkWebView&>(*controller->webView());
        GtkWidget* widget = view.widget();
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
        GtkAllocation allocation;
        gtk_widget_get_allocation(widget, &allocation);
        if (!gtk_widget_get_has_window(widget)) x += allocation.x, y += allocation.y;
        return {x, y};
    }

    // The cloud service of a signed-in device, on the launch's server.
    FakeCloudPetService cloudService() {
        return FakeCloudPetService(
            cloud.server, *DesktopResourceBundle::resourceURL(Bundle(builtBundle()), std::nullopt) / "OfficialPets",
            cloud.h.home / "service", token);
    }

    // Launches signed in to the cloud service, with the device state in `stateFile`; `more` changes the
    // context further.
    void launchSignedIn(std::function<void(MacAppDelegateContext&)> more = {}) {
        environmentToken.emplace(token);
        launch({}, {{"YARRIN_DESKTOP_ACCESS_TOKEN", token}}, [file = stateFile, more](MacAppDelegateContext& context) {
            context.openLocalDeviceStateStore = [file] {
                return DesktopLocalDeviceStateStore::storing(std::make_shared<DesktopLocalDeviceStateStore>(file));
            };
            if (more) more(context);
        });
    }

    // The pets' windows as real windows of the private X server.
    void petsOnTheXServer(MacAppDelegateContext& context) {
        auto server = gtk::GtkWindowServer::make(connection, cloud.h.slots.window.main);
        context.window.desktop.windowServer = server;
        context.window.desktop.screens = gtk::GtkScreens::make(connection);
        context.window.desktop.mouse = gtk::GtkMouse::make(connection);
        cursors = gtk::GtkCursors::make(connection, server);
        context.window.desktop.cursors = cursors;
    }

    // The pet's window is on the desktop, or not.
    bool petWindowShown(const std::string& petId) const {
        const auto slot = DelegateAccess::petSlots(*delegate).byPetId().find(petId);
        return slot != DelegateAccess::petSlots(*delegate).byPetId().end() &&
               slot->second->controller().window().isVisible();
    }

    const std::string token = "dev-token-64";
    std::optional<EnvironmentToken> environmentToken;
    CloudLaunch cloud;
    const fs::path stateFile = cloud.h.home / "state" / "desktop-local-state.json";
    std::shared_ptr<gtk::GtkDisplayConnection> connection;
    std::shared_ptr<gtk::GtkWebViews> webViews;
    std::shared_ptr<ControlPanelWindowController> controller;
    std::shared_ptr<MacAppDelegate> delegate;
    std::shared_ptr<gtk::GtkCursors> cursors;
    int pageCalls = 0;
};

void keepScreenshot(const XProbe& probe, const std::string& name) { probe.saveScreenshot(screenshotPath(name)); }

TEST_F(ControlPanelOnXServerTest, TheBundledPageShowsTheBuiltInPetsWithTheirPreviewFrames) {
    launch();
    EXPECT_EQ(controller->webView()->url(), std::string("yarrin-control://app/index.html"));
    ASSERT_NE(controller->window(), nullptr);
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_EQ(controller->window()->title(), "Plovtern控制台");

    const json cards = cardsOnceShown(2);
    std::set<std::string> ids;
    for (const auto& card : cards) ids.insert(card.value("id", ""));
    EXPECT_TRUE(ids.contains("pet_official_vomel") && ids.contains("pet_official_quarne")) << cards.dump();
    for (const auto& card : cards) {
        EXPECT_TRUE(card.value("decoded", false)) << card.dump();
        EXPECT_TRUE(card.value("preview", std::string()).starts_with("plovtern-preview://frame/")) << card.dump();
    }

    // What a person sees: the first card's preview holds the pet's own pixels, not the empty figure.
    run([] { return false; }, 0.5);  // painted
    XProbe probe;
    const auto [left, top] = contentOrigin();
    ASSERT_FALSE(cards.empty());
    const auto& box = cards[0]["box"];
    ASSERT_TRUE(box.is_array()) << cards[0].dump();
    const int x0 = left + static_cast<int>(box[0].get<double>());
    const int y0 = top + static_cast<int>(box[1].get<double>());
    const int width = static_cast<int>(box[2].get<double>());
    const int height = static_cast<int>(box[3].get<double>());
    ASSERT_GT(width, 8);
    ASSERT_GT(height, 8);
    std::set<std::uint32_t> colors;
    for (int y = y0 + 2; y < y0 + height - 2; y += 3) {
        for (int x = x0 + 2; x < x0 + width - 2; x += 3) {
            const Rgb pixel = probe.pixelAt(x, y);
            colors.insert(std::uint32_t(pixel.r) << 16 | std::uint32_t(pixel.g) << 8 | pixel.b);
        }
    }
    keepScreenshot(probe, "control-panel-gtk.png");
    EXPECT_GT(colors.size(), 8u) << "the preview looks empty";

    expectTheWholePageOnTheScreen();
}

// On the Pets view a preview holds its first frame, and costs the page nothing, until the person points at its
// card; then it moves through its idle frames, and once the pointer has gone it is back at its first frame. The
// focus in a card moves it too.
TEST_F(ControlPanelOnXServerTest, APreviewMovesOnlyWhileThePointerOrTheFocusIsOnItsCard) {
    launch();
    const json cards = cardsOnceShown(2);
    ASSERT_GE(cards.size(), 2u);
    const auto library = invokeFromPage("getPetLibrary", json::array());
    ASSERT_TRUE(library && (*library)["ok"] == true) << (library ? library->dump() : "no reply");
    std::map<std::string, std::vector<std::string>> framesOf;
    for (const auto& pet : (*library)["result"]["pets"]) {
        framesOf[pet.value("petId", "")] = pet.value("idlePreviewFrameUrls", std::vector<std::string>());
    }
    for (const auto& card : cards) ASSERT_GT(framesOf[card.value("id", "")].size(), 1u) << card.dump();

    // Each card's preview as a frame index (-1: not one of its frames).
    const auto frameIndices = [&] {
        std::map<std::string, int> indices;
        const auto value = evaluate(cardsScript);
        if (!value || !value->is_array()) return indices;
        for (const auto& card : *value) {
            const auto& frames = framesOf[card.value("id", "")];
            const auto found = std::find(frames.begin(), frames.end(), card.value("preview", std::string()));
            indices[card.value("id", "")] = found == frames.end() ? -1 : static_cast<int>(found - frames.begin());
        }
        return indices;
    };
    const auto stillAtFirstFrames = [&](const std::string& during) {
        // A few looks over more than a second: at the pets' rates a moving preview changes in between.
        std::map<std::string, std::set<int>> seen;
        for (int look = 0; look < 4; ++look) {
            run([] { return false; }, 0.4);
            for (const auto& [id, index] : frameIndices()) seen[id].insert(index);
        }
        EXPECT_EQ(seen.size(), 2u);
        for (const auto& [id, indices] : seen) EXPECT_EQ(indices, std::set<int>{0}) << id << " moved " << during;
    };
    // Waits, generously, for `petId`'s preview to show a frame other than its first (`moving`) or its first.
    const auto waitUntil = [&](const std::string& petId, bool moving) {
        return run(
            [&] {
                const auto indices = frameIndices();
                const auto index = indices.find(petId);
                return index != indices.end() && (moving ? index->second > 0 : index->second == 0);
            },
            pageSeconds);
    };

    const auto [left, top] = contentOrigin();
    const auto sidebar = evaluate(
        "(() => { const r = document.querySelector('.sidebar').getBoundingClientRect();"
        " return [r.left + r.width / 2, r.bottom - 20]; })()");
    ASSERT_TRUE(sidebar && sidebar->is_array() && sidebar->size() == 2);
    XProbe probe;
    const auto pointAtSidebar = [&] {
        probe.movePointer(left + static_cast<int>((*sidebar)[0].get<double>()),
                          top + static_cast<int>((*sidebar)[1].get<double>()));
    };
    pointAtSidebar();
    stillAtFirstFrames("with nobody pointing at it");
    run([] { return false; }, 0.5);  // painted
    keepScreenshot(probe, "idle-pets-view.png");

    const std::string pointed = cards[0].value("id", "");
    const std::string other = cards[1].value("id", "");
    const auto& box = cards[0]["box"];
    ASSERT_TRUE(box.is_array()) << cards[0].dump();
    const auto pointAtCard = [&] {
        probe.movePointer(left + static_cast<int>(box[0].get<double>() + box[2].get<double>() / 2),
                          top + static_cast<int>(box[1].get<double>() + box[3].get<double>() / 2));
    };
    pointAtCard();
    ASSERT_TRUE(waitUntil(pointed, true)) << "the pointed card's preview does not move";
    std::set<int> shown, shownByTheOther;
    run(
        [&] {
            const auto indices = frameIndices();
            shown.insert(indices.contains(pointed) ? indices.at(pointed) : -1);
            shownByTheOther.insert(indices.contains(other) ? indices.at(other) : -1);
            return shown.size() >= 3;
        },
        pageSeconds);
    EXPECT_GE(shown.size(), 3u) << "the pointed card's preview does not go through its frames";
    EXPECT_FALSE(shown.contains(-1));
    EXPECT_EQ(shownByTheOther, std::set<int>{0}) << "the card nobody points at moved";

    // A redraw (the view's Refresh) draws every preview anew while the pointer stays: the card under it goes on
    // moving.
    evaluate("window.__drawn = document.querySelector('[data-testid=\"pet-card\"] img.pet-preview');"
             " document.querySelector('[data-testid=\"pets-refresh\"]').click(); true");
    ASSERT_TRUE(run(
        [&] {
            const auto redrawn =
                evaluate("document.querySelector('[data-testid=\"pet-card\"] img.pet-preview') !== window.__drawn");
            return redrawn && redrawn->is_boolean() && redrawn->get<bool>();
        },
        pageSeconds))
        << "the view was not drawn again";
    shown.clear();
    run(
        [&] {
            const auto indices = frameIndices();
            shown.insert(indices.contains(pointed) ? indices.at(pointed) : -1);
            return shown.size() >= 3;
        },
        pageSeconds);
    EXPECT_GE(shown.size(), 3u) << "the pointed card's preview stopped at a redraw";

    pointAtSidebar();
    EXPECT_TRUE(waitUntil(pointed, false)) << "the preview stays off its first frame once the pointer is gone";
    stillAtFirstFrames("after the pointer left");

    // Back on the card, then out of the window altogether: the pointer leaves the page, and every card with it.
    const auto extent = evaluate("[innerWidth, innerHeight]");
    ASSERT_TRUE(extent && extent->is_array() && extent->size() == 2);
    const int width = static_cast<int>((*extent)[0].get<double>()), height = static_cast<int>((*extent)[1].get<double>());
    const int screenWidth = DisplayWidth(probe.display(), DefaultScreen(probe.display()));
    const int screenHeight = DisplayHeight(probe.display(), DefaultScreen(probe.display()));
    std::optional<std::pair<int, int>> outside;
    for (const auto& [x, y] : {std::pair{left + width + 10, top + 10}, std::pair{left + 10, top + height + 10},
                               std::pair{left - 10, top + 10}, std::pair{left + 10, top - 10}}) {
        if (!outside && x >= 0 && y >= 0 && x < screenWidth && y < screenHeight) outside.emplace(x, y);
    }
    ASSERT_TRUE(outside.has_value()) << "the window covers the whole screen";
    pointAtCard();
    ASSERT_TRUE(waitUntil(pointed, true)) << "the pointed card's preview does not move again";
    probe.movePointer(outside->first, outside->second);
    EXPECT_TRUE(waitUntil(pointed, false)) << "the preview stays off its first frame once the pointer left the window";
    stillAtFirstFrames("after the pointer left the window");

    // The keyboard's way in: the focus on a control of the other card.
    evaluate("document.querySelector('[data-pet-id=" + json(other).dump() +
             "] [data-testid=\"pet-open\"]').focus(); true");
    EXPECT_TRUE(waitUntil(other, true)) << "the focused card's preview does not move";
    evaluate("document.querySelector('[data-testid=\"nav-pets\"]').focus(); true");
    EXPECT_TRUE(waitUntil(other, false)) << "the preview stays off its first frame once the focus has left";
    stillAtFirstFrames("after the focus left");
}

// Without a compositing manager the pets' windows, cut to their pixels, lie over the panel: the parts of the
// page that never change again must still reach the screen.
TEST_F(ControlPanelOnXServerTest, WithoutACompositingManagerTheWholePageIsOnTheScreen) {
    WithoutCompositor bare;
    launch();
    cardsOnceShown(2);
    run([] { return false; }, 2);  // the pets move; the page settles
    XProbe probe;
    keepScreenshot(probe, "control-panel-gtk-no-compositor.png");
    expectTheWholePageOnTheScreen();
}

// Closed by the person, the window lets the web engine's processes go, the page's and the network process the
// page's context had; opened again, the page comes back where it was with its pets, its previews from their
// scheme, a bridge that answers, and its scheme a secure context again.
TEST_F(ControlPanelOnXServerTest, AClosedPanelEndsItsPageProcessAndReopensWithItsPets) {
    launch();
    ASSERT_GE(cardsOnceShown(2).size(), 2u);
    // The control panel runs in this process: the engine's processes are its children.
    const auto pageProcesses = [] { return plovtern::testing::childProcesses(getpid(), "WebKitWebProcess"); };
    const auto networkProcesses = [] { return plovtern::testing::childProcesses(getpid(), "WebKitNetworkProcess"); };
    ASSERT_FALSE(pageProcesses().empty());
    ASSERT_FALSE(networkProcesses().empty());

    // Shows `selector` in the page, within the page's time.
    const auto shows = [&](const std::string& selector) {
        return run(
            [&] {
                const auto value = evaluate("Boolean(document.querySelector(" + json(selector).dump() + "))");
                return value && value->is_boolean() && value->get<bool>();
            },
            pageSeconds);
    };
    evaluate("document.querySelector('[data-testid=\"nav-sync\"]').click(); true");
    ASSERT_TRUE(shows("[data-testid=\"outbox-pending\"]"));

    auto& view = static_cast<gtk::GtkWebView&>(*controller->webView());
    gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(view.widget())));  // as the window's close button does
    EXPECT_TRUE(run([&] { return pageProcesses().empty(); }, pageSeconds)) << "the page process outlived its window";
    EXPECT_TRUE(run([&] { return networkProcesses().empty(); }, pageSeconds))
        << "the network process outlived its window";
    EXPECT_FALSE(controller->window()->isVisible());

    controller->showWindow();
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_TRUE(shows("[data-testid=\"outbox-pending\"]")) << "the reopened panel is not where it was";
    evaluate("document.querySelector('[data-testid=\"nav-pets\"]').click(); true");
    EXPECT_GE(cardsOnceShown(2).size(), 2u) << "the reopened panel shows no pets";
    const auto library = invokeFromPage("getPetLibrary", json::array());
    EXPECT_TRUE(library && (*library)["ok"] == true)
        << "the reopened page's bridge: " << (library ? library->dump() : "no reply");
    EXPECT_EQ(evaluate("window.isSecureContext"), json(true));
    EXPECT_FALSE(pageProcesses().empty());
    EXPECT_FALSE(networkProcesses().empty());
    run([] { return false; }, 0.5);  // painted
    keepScreenshot(XProbe(), "control-panel-reopened.png");
}

// A person types the sign-in code at a keyboard's pace right after "Continue with Email" while the page redraws
// (the app's word on the cloud comes at any time): the field keeps every key, the focus and the caret where the
// person left it, and the code signs in.
TEST_F(ControlPanelOnXServerTest, TheSignInCodeKeepsEveryKeyTypedWhileThePageRedraws) {
    FakeCloudPetService service = cloudService();
    launchSignedIn();
    ASSERT_GE(cardsOnceShown(2).size(), 2u);
    XProbe probe;
    ASSERT_TRUE(clickOnScreen(probe, "[data-testid=\"nav-account\"]"));
    ASSERT_TRUE(within(element("[data-testid=\"logout\"]")));
    ASSERT_TRUE(clickOnScreen(probe, "[data-testid=\"logout\"]"));
    ASSERT_TRUE(within(element("[data-testid=\"login-email\"]")));

    countPageRedraws();
    const std::string field = element("[data-testid=\"login-code\"]");

    ASSERT_TRUE(clickOnScreen(probe, "[data-testid=\"login-email\"]"));
    ASSERT_TRUE(within(field));
    ASSERT_TRUE(clickOnScreen(probe, "[data-testid=\"login-code\"]"));
    ASSERT_TRUE(within("document.activeElement === " + field));
    const int drawnBefore = pageRedraws();
    const std::string code = FakeCloudPetService::signInCode;
    // A key every 50 ms, and the page redrawn every few milliseconds in between, so that redraws fall at every
    // step of a key's way through the web engine.
    for (const char key : code) {
        probe.typeKey(std::string(1, key));
        for (int step = 0; step < 5; ++step) {
            redrawPage();
            run([] { return false; }, 0.01);
        }
    }
    EXPECT_TRUE(within(field + ".value === " + json(code).dump()))
        << "typed " << code << ", the field holds " << evaluate(field + ".value").value_or(json()).dump();
    EXPECT_GE(pageRedraws() - drawnBefore, static_cast<int>(code.size())) << "the page was not redrawn while typed in";
    EXPECT_TRUE(within("document.activeElement === " + field + " && " + field + ".selectionStart === 6 && " + field +
                       ".selectionEnd === 6"));

    // The caret moved back two keys stays there across a redraw, and the next key goes in there.
    probe.typeKey("Left");
    probe.typeKey("Left");
    ASSERT_TRUE(within(field + ".selectionStart === 4"));
    const int drawn = pageRedraws();
    redrawPage();
    ASSERT_TRUE(run([&] { return pageRedraws() > drawn; }, pageSeconds));
    EXPECT_TRUE(within("document.activeElement === " + field + " && " + field + ".selectionStart === 4 && " + field +
                       ".selectionEnd === 4"))
        << evaluate("[document.activeElement?.dataset?.testid, " + field + ".selectionStart, " + field +
                    ".selectionEnd]")
               .value_or(json())
               .dump();
    probe.typeKey("BackSpace");
    probe.typeKey("8");
    EXPECT_TRUE(within(field + ".value === " + json(code).dump()));

    ASSERT_TRUE(clickOnScreen(probe, "[data-testid=\"login-complete\"]"));
    EXPECT_TRUE(within(element("[data-testid=\"account-summary\"]") + "?.textContent.startsWith('Signed in')"))
        << evaluate(element("[data-testid=\"notice\"]") + ".textContent").value_or(json()).dump();
}

// The pet's details keep what a person does across a redraw as well: the caret in the name they are typing, and the
// size slider they are dragging, which goes on following the pointer.
TEST_F(ControlPanelOnXServerTest, ThePetsNameAndSizeKeepTheirCaretAndDragAcrossARedraw) {
    launch();
    ASSERT_GE(cardsOnceShown(2).size(), 2u);
    XProbe probe;
    ASSERT_TRUE(clickOnScreen(probe, "[data-testid=\"pet-card\"] [data-testid=\"pet-open\"]"));
    const std::string name = element("[data-testid=\"pet-name-input\"]");
    const std::string slider = element("[data-testid=\"pet-scale\"]");
    ASSERT_TRUE(within(name + " && " + slider));
    countPageRedraws();
    const auto redrawn = [&] {
        const int before = pageRedraws();
        redrawPage();
        return run([&] { return pageRedraws() > before; }, pageSeconds);
    };

    ASSERT_TRUE(clickOnScreen(probe, "[data-testid=\"pet-name-input\"]"));
    ASSERT_TRUE(within("document.activeElement === " + name));
    evaluate(name + ".select(); true");
    for (const char* key : {"M", "o", "Left"}) probe.typeKey(key);
    ASSERT_TRUE(within(name + ".value === 'Mo' && " + name + ".selectionStart === 1"));
    ASSERT_TRUE(redrawn());
    probe.typeKey("x");
    EXPECT_TRUE(within(name + ".value === 'Mxo'")) << evaluate(name + ".value").value_or(json()).dump();

    // Held at the slider's left end, moved to its right end with a redraw on the way, let go there: the largest size.
    const auto ends = evaluate("(() => { const r = " + slider + ".getBoundingClientRect();"
                               " return [r.left + 2, r.right - 2, r.top + r.height / 2]; })()");
    ASSERT_TRUE(ends && ends->is_array() && ends->size() == 3);
    const auto [left, top] = contentOrigin();
    const int y = top + static_cast<int>((*ends)[2].get<double>());
    const int from = left + static_cast<int>((*ends)[0].get<double>());
    const int to = left + static_cast<int>((*ends)[1].get<double>());
    probe.movePointer(from, y);
    probe.pressButton(1);
    ASSERT_TRUE(within(slider + ".value === '0.5'")) << evaluate(slider + ".value").value_or(json()).dump();
    probe.movePointer((from + to) / 2, y);
    ASSERT_TRUE(within(slider + ".value !== '0.5'"));
    ASSERT_TRUE(redrawn());
    for (int step = 1; step <= 4; ++step) {
        probe.movePointer((from + to) / 2 + (to - (from + to) / 2) * step / 4, y);
        run([] { return false; }, 0.05);
    }
    probe.releaseButton(1);
    EXPECT_TRUE(within(slider + ".value === '2'")) << evaluate(slider + ".value").value_or(json()).dump();
    EXPECT_TRUE(within(element(".range-value") + "?.textContent === '200%'"));
}

// Reopened, the panel loads its page afresh (its web processes were let go): the window shows the page's own
// background saying it is loading at once, never an empty white page, until the page is there.
TEST_F(ControlPanelOnXServerTest, AReopenedPanelShowsItIsLoadingAtOnceAndNeverAnEmptyPage) {
    launch();
    ASSERT_GE(cardsOnceShown(2).size(), 2u);
    auto& view = static_cast<gtk::GtkWebView&>(*controller->webView());
    GtkWidget* window = gtk_widget_get_toplevel(view.widget());
    const auto shownAt = [&](double across, double down) -> std::optional<std::uint32_t> {
        if (!gtk_widget_get_mapped(view.widget())) return std::nullopt;
        const auto [left, top] = contentOrigin();
        GtkAllocation allocation;
        gtk_widget_get_allocation(view.widget(), &allocation);
        return XvfbSession::shared()->screenPixel(left + static_cast<int>(allocation.width * across),
                                                  top + static_cast<int>(allocation.height * down));
    };
    // The page's navigation, a little in from its bottom left corner; the page's background, and a white page.
    const auto pageShown = [&] { return shownAt(0.01, 0.97) == 0xebebe6u; };
    for (const bool compositing : {true, false}) {
        SCOPED_TRACE(compositing ? "with a compositing manager" : "without one");
        std::optional<WithoutCompositor> bare;
        if (!compositing) bare.emplace();
        gtk_window_close(GTK_WINDOW(window));
        ASSERT_TRUE(run([&] { return view.webKitView() == nullptr; }, pageSeconds));
        controller->showWindow();
        std::set<std::uint32_t> seen;
        ASSERT_TRUE(pumpUntil(
            [&] {
                if (const auto pixel = shownAt(0.75, 0.75); pixel && !pageShown()) seen.insert(*pixel);
                return pageShown();
            },
            pageSeconds))
            << "the page did not come back";
        EXPECT_FALSE(seen.contains(0xffffffu)) << "an empty page showed while the page loaded";
        EXPECT_TRUE(seen.contains(0xf4f4f1u)) << "nothing said the page is loading";
    }
}

// A panel closed just as its page finished loading (a person who opens it and closes it again at once) ends the
// page before it answers the check that its bridge is there: that is no failure of the bridge, and the log says
// nothing of one. Opened again, the page and its bridge work.
TEST_F(ControlPanelOnXServerTest, APanelClosedAsItsPageLoadsLogsNoBridgeFailure) {
    launch();
    ASSERT_GE(cardsOnceShown(2).size(), 2u);
    auto& view = static_cast<gtk::GtkWebView&>(*controller->webView());
    // After the controller's own handler, which has asked the page for its bridge by then.
    const auto closeOnFinish = +[](WebKitWebView* page, WebKitLoadEvent event, gpointer) {
        if (event == WEBKIT_LOAD_FINISHED) gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(page))));
    };
    for (int load = 1; load <= 5; ++load) {
        SCOPED_TRACE("load " + std::to_string(load));
        gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(view.widget())));
        ASSERT_TRUE(run([&] { return view.webKitView() == nullptr; }, pageSeconds));
        controller->showWindow();
        ASSERT_NE(view.webKitView(), nullptr);
        g_signal_connect(view.webKitView(), "load-changed", G_CALLBACK(closeOnFinish), nullptr);
        ASSERT_TRUE(run([&] { return view.webKitView() == nullptr; }, pageSeconds)) << "the page did not load";
    }
    run([] { return false; }, 1);  // what the engine still had to say
    std::vector<std::string> bridgeLines;
    for (const auto& line : cloud.h.log.lines()) {
        if (line.find("bridge check") != std::string::npos || line.find("bridge missing") != std::string::npos) {
            bridgeLines.push_back(line);
        }
    }
    EXPECT_TRUE(bridgeLines.empty()) << json(bridgeLines).dump(1);

    controller->showWindow();
    ASSERT_GE(cardsOnceShown(2).size(), 2u);
    const auto library = invokeFromPage("getPetLibrary", json::array());
    EXPECT_TRUE(library && (*library)["ok"] == true) << (library ? library->dump() : "no reply");
}

// A pet's "调整大小..." opens that pet's size in the control panel, whatever view the panel was at, shown or closed
// (its page let go); "切换桌宠..." opens the pets.
TEST_F(ControlPanelOnXServerTest, APetsMenuOpensThePanelAtThatPetsSizeOrAtThePets) {
    const std::string vomel = "pet_official_vomel";
    const std::string quarne = "pet_official_quarne";
    launch();
    ASSERT_GE(cardsOnceShown(2).size(), 2u);
    const auto choose = [&](const std::string& petId, const std::string& title) {
        const auto menu =
            DelegateAccess::petSlots(*delegate).byPetId().at(petId)->controller().stageView().contextMenuProvider();
        for (const auto& item : menu->items) {
            if (item.title == title && item.action) {
                item.action();
                return true;
            }
        }
        return false;
    };
    // The pet's details, with the focus on its size slider for the keyboard.
    const auto atSizeOf = [&](const std::string& petId) {
        return within(element("[data-testid=\"pet-detail\"][data-pet-id=\"" + petId + "\"]") +
                      " && document.activeElement === " + element("[data-testid=\"pet-scale\"]"));
    };
    const auto where = [&] {
        return evaluate("[document.getElementById('content').dataset.view, location.hash,"
                        " document.activeElement?.dataset?.testid]")
            .value_or(json())
            .dump();
    };
    evaluate(element("[data-testid=\"nav-sync\"]") + ".click(); true");
    ASSERT_TRUE(within(element("[data-testid=\"outbox-pending\"]")));

    ASSERT_TRUE(choose(vomel, "调整大小..."));
    EXPECT_TRUE(atSizeOf(vomel)) << where();

    auto& view = static_cast<gtk::GtkWebView&>(*controller->webView());
    gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(view.widget())));
    ASSERT_TRUE(run([&] { return view.webKitView() == nullptr; }, pageSeconds)) << "the closed panel kept its page";
    ASSERT_TRUE(choose(quarne, "调整大小..."));
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_TRUE(atSizeOf(quarne)) << where();

    ASSERT_TRUE(choose(quarne, "切换桌宠..."));
    EXPECT_TRUE(within(element("[data-testid=\"pet-list\"]") + " && !" + element("[data-testid=\"pet-detail\"]")))
        << where();
}

// The Settings view shows the behaviour as it works. With the toy wand off and its trigger on (as at first start),
// the toy wand's switch is off and the trigger's switch on; pets that no longer react to the mouse cannot be teased,
// so the trigger shows off and cannot be changed, keeping its choice for when they react again.
TEST_F(ControlPanelOnXServerTest, TheToyWandsTriggerShowsOnlyWhatCanHappen) {
    launch({}, {}, [this](MacAppDelegateContext& context) {
        context.openLocalDeviceStateStore = [file = stateFile] {
            return DesktopLocalDeviceStateStore::storing(std::make_shared<DesktopLocalDeviceStateStore>(file));
        };
    });
    ASSERT_GE(cardsOnceShown(2).size(), 2u);
    evaluate(element("[data-testid=\"nav-settings\"]") + ".click(); true");
    const std::string trigger = "[data-testid=\"behavior-toyWandAutoTrigger\"]";
    ASSERT_TRUE(within(element(trigger)));
    // A switch as a person reads it: on or off, whether it takes a click, its words and the hint under it.
    const auto shown = [&](const std::string& selector) {
        return evaluate("(() => { const input = " + element(selector) +
                        "; const row = input?.closest('.switch-row');"
                        " return input ? [input.checked, input.disabled,"
                        " row.querySelector('.switch-label').textContent,"
                        " row.querySelector('.hint')?.textContent ?? ''] : null; })()")
            .value_or(json());
    };
    const auto reads = [&](const std::string& selector, bool checked, bool disabled) {
        return run(
            [&] {
                const json switchShown = shown(selector);
                return switchShown.is_array() && switchShown[0] == checked && switchShown[1] == disabled;
            },
            pageSeconds);
    };
    const auto native = [&] { return DelegateAccess::nativeBehaviorSettings(*delegate).settings(); };
    ASSERT_FALSE(native().toyWandMode);
    ASSERT_TRUE(native().toyWandAutoTrigger && native().mouseReaction);

    const std::string toyWand = "[data-testid=\"behavior-toyWandMode\"]";
    EXPECT_TRUE(reads(toyWand, false, false)) << shown(toyWand);
    EXPECT_TRUE(reads(trigger, true, false)) << shown(trigger);
    const std::string words = shown(trigger)[2].get<std::string>();
    EXPECT_EQ(words.find("on its own"), std::string::npos) << "reads as the toy wand being on: " << words;

    evaluate(element("[data-testid=\"behavior-mouseReaction\"]") + ".click(); true");
    ASSERT_TRUE(run([&] { return !native().mouseReaction; }, pageSeconds));
    EXPECT_TRUE(reads(trigger, false, true)) << shown(trigger);
    EXPECT_NE(shown(trigger)[3].get<std::string>(), "") << "no word on why the trigger is off";
    EXPECT_TRUE(native().toyWandAutoTrigger) << "the trigger's choice was not kept";

    evaluate(element("[data-testid=\"behavior-mouseReaction\"]") + ".click(); true");
    ASSERT_TRUE(run([&] { return native().mouseReaction; }, pageSeconds));
    EXPECT_TRUE(reads(trigger, true, false)) << shown(trigger);
}

// A window manager's close request for a pet's window (its close button, Alt+F4) is the pet's "On desktop" switch
// turned off: the window leaves the screen, the device keeps the pet off, the page's card reads it off, and the
// card's switch brings it back. So is another client destroying the window outright (`xdotool windowclose`). The
// window offers no close action to begin with.
TEST_F(ControlPanelOnXServerTest, AWindowCloseRequestTakesThePetOffTheDesktopAndItsSwitchBringsItBack) {
    const std::string vomel = "pet_official_vomel";
    const std::string quarne = "pet_official_quarne";
    {
        DesktopLocalDeviceStateStore seeded(stateFile);
        seeded.setActivePetIds({vomel, quarne});
    }
    launch({}, {}, [this](MacAppDelegateContext& context) {
        context.openLocalDeviceStateStore = [file = stateFile] {
            return DesktopLocalDeviceStateStore::storing(std::make_shared<DesktopLocalDeviceStateStore>(file));
        };
        petsOnTheXServer(context);
    });
    XProbe probe;
    const auto window = [&](const std::string& petId) {
        return ::Window(DelegateAccess::petSlots(*delegate).byPetId().at(petId)->controller().window().windowNumber());
    };
    const auto onScreen = [&](const std::string& petId) {
        return petWindowShown(petId) && probe.isMappedTopLevel(window(petId));
    };
    const std::string card = "document.querySelector('[data-testid=\"pet-card\"][data-pet-id=\"" + vomel + "\"]')";
    const auto cardActive = [&](bool active) {
        return run(
            [&] {
                const auto value = evaluate(card + "?.dataset.active === '" + (active ? "true" : "false") + "'");
                return value && *value == true;
            },
            pageSeconds);
    };
    ASSERT_GE(cardsOnceShown(2).size(), 2u);

    struct Way {
        const char* name;
        std::function<void(::Window)> close;
    };
    const Way ways[] = {
        {"a close request", [&](::Window closed) { probe.requestClose(closed); }},
        {"destroyed outright",
         [&](::Window closed) {
             XDestroyWindow(probe.display(), closed);
             XSync(probe.display(), False);
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_TRUE(cardActive(true));
        ASSERT_TRUE(run([&] { return onScreen(vomel) && onScreen(quarne); }, pageSeconds)) << "the pets are not shown";
        const ::Window closed = window(vomel);
        EXPECT_FALSE(probe.offersClose(closed)) << "the window manager may offer to close the pet";
        ASSERT_TRUE(within(card + "?.dataset.selected === 'true'")) << "the closed pet was not the selected one";

        way.close(closed);
        EXPECT_TRUE(run(
            [&] {
                return !DelegateAccess::petSlots(*delegate).byPetId().contains(vomel) &&
                       !probe.isMappedTopLevel(closed);
            },
            pageSeconds))
            << "the closed pet is still on the desktop";
        EXPECT_TRUE(onScreen(quarne));
        EXPECT_EQ(DesktopLocalDeviceStateStore(stateFile).snapshot().activePetIds,
                  std::optional<std::vector<std::string>>(std::vector<std::string>{quarne}));
        EXPECT_TRUE(
            cloud.h.log.contains("Plovtern pet window close request: switching the pet off the desktop: " + vomel));
        EXPECT_TRUE(cardActive(false)) << "the page still reads the pet on the desktop";
        // The device keeps it selected; the page shows no pet off the desktop as selected.
        EXPECT_TRUE(within(card + " && " + card + ".dataset.selected === 'false' && !" + card +
                           ".querySelector('.pet-badge.is-selected') && !" + card +
                           ".querySelector('[data-testid=\"pet-select\"]')"))
            << evaluate(card + "?.textContent").value_or(json()).dump();

        // Its switch on the page brings it back, in a window of its own, the selected pet again.
        const auto clicked = evaluate("(() => { const target = " + card +
                                      "?.querySelector('[data-testid=\"pet-active\"]'); if (!target) return false; "
                                      "target.click(); return true; })()");
        ASSERT_TRUE(clicked && *clicked == true);
        EXPECT_TRUE(run([&] { return onScreen(vomel); }, pageSeconds)) << "the switch did not bring the pet back";
        EXPECT_NE(window(vomel), closed);
        EXPECT_TRUE(within(card + "?.dataset.selected === 'true'"));
    }
}

// The pet's Size slider on the page, as a person uses it: a size previewed shows at once with the pet's feet on the
// ground, the pet's saved place never takes it, and closing the panel without Save brings the pet back at its own
// size where it stood. Closed by the window manager afterwards, the pet comes back from its switch at that saved
// size, on the ground.
TEST_F(ControlPanelOnXServerTest, APreviewedSizeEndsWithThePanelAndAPetSwitchedBackOnReturnsAtItsSavedSizeOnTheGround) {
    const std::string vomel = "pet_official_vomel";
    {
        DesktopLocalDeviceStateStore seeded(stateFile);
        seeded.setActivePetIds({vomel});
    }
    launch({}, {}, [this](MacAppDelegateContext& context) {
        context.openLocalDeviceStateStore = [file = stateFile] {
            return DesktopLocalDeviceStateStore::storing(std::make_shared<DesktopLocalDeviceStateStore>(file));
        };
        petsOnTheXServer(context);
    });
    XProbe probe;
    const auto controllerOf = [&]() -> PetWindowController& {
        return DelegateAccess::petSlots(*delegate).byPetId().at(vomel)->controller();
    };
    // The window's frame as the X server holds it, in screen points (this screen has no panels or docks).
    const auto shown = [&]() -> std::optional<Rect> {
        if (!DelegateAccess::petSlots(*delegate).byPetId().contains(vomel)) return std::nullopt;
        const auto geometry = probe.rootGeometry(::Window(controllerOf().window().windowNumber()));
        if (!geometry) return std::nullopt;
        return connection->screenRectFromRoot(
            {double((*geometry)[0]), double((*geometry)[1]), double((*geometry)[2]), double((*geometry)[3])});
    };
    // Its feet on the floor's landing line, give or take a pose's difference, and the X server showing it so.
    const auto onTheGround = [&](Size size) {
        const auto frame = shown();
        if (!frame || frame->size != size || *frame != controllerOf().window().frame()) return false;
        return std::abs(frame->minY() - controllerOf().groundStandingY(*frame)) < 3;
    };
    const std::string card = "document.querySelector('[data-testid=\"pet-card\"][data-pet-id=\"" + vomel + "\"]')";
    ASSERT_GE(cardsOnceShown(1).size(), 1u);
    // It stays where it is: no strolls, no peeks of its own.
    auto settings = DelegateAccess::nativeBehaviorSettings(*delegate).settings();
    settings.desktopRoaming = false;
    settings.edgePeekAutoTrigger = false;
    DelegateAccess::nativeBehaviorSettings(*delegate).apply(settings);
    ASSERT_TRUE(run(
        [&] {
            return petWindowShown(vomel) && !controllerOf().isWindowBusy() && onTheGround({164, 164});
        },
        pageSeconds))
        << "the pet does not stand on the ground";
    // Along the floor to the middle of the screen, where even at 200 % no screen edge holds it back.
    const Rect corner = controllerOf().window().frame();
    controllerOf().window().setFrame({{600, corner.minY()}, corner.size});
    ASSERT_TRUE(run([&] { return onTheGround({164, 164}); }, pageSeconds));
    const Rect standing = controllerOf().window().frame();
    const auto savedPlace = [&] { return controllerOf().lastPersistentWindowFrame(); };

    for (const double scale : {2.0, 0.5}) {
        SCOPED_TRACE(scale);
        const auto reply =
            invokeFromPage("previewPetDisplaySettings", json::array({{{"petId", vomel}, {"scale", scale}}}));
        ASSERT_TRUE(reply && (*reply)["ok"] == true) << (reply ? reply->dump() : "no reply");
        const Size size{164 * scale, 164 * scale};
        EXPECT_TRUE(run([&] { return onTheGround(size); }, pageSeconds)) << "the previewed pet is not on the ground";
        EXPECT_NEAR(shown()->midX(), standing.midX(), 1);
        EXPECT_NE(savedPlace(), std::optional<Rect>(controllerOf().window().frame()))
            << "the previewed size went into the saved frame";
        EXPECT_EQ(savedPlace()->size, standing.size);
    }

    auto& view = static_cast<gtk::GtkWebView&>(*controller->webView());
    gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(view.widget())));  // as the window's close button does
    EXPECT_TRUE(run([&] { return onTheGround({164, 164}); }, pageSeconds))
        << "the preview outlived the panel: " << ::testing::PrintToString(shown());
    EXPECT_NEAR(shown()->midX(), standing.midX(), 1);
    EXPECT_EQ(savedPlace()->size, standing.size);

    // Closed as a window manager closes it, then switched back on from the reopened panel.
    const ::Window closed = ::Window(controllerOf().window().windowNumber());
    probe.requestClose(closed);
    ASSERT_TRUE(run([&] { return !DelegateAccess::petSlots(*delegate).byPetId().contains(vomel); }, pageSeconds));
    controller->showWindow();
    ASSERT_TRUE(run(
        [&] {
            const auto value = evaluate(card + "?.dataset.active === 'false'");
            return value && *value == true;
        },
        pageSeconds));
    const auto clicked = evaluate("(() => { const target = " + card +
                                  "?.querySelector('[data-testid=\"pet-active\"]'); if (!target) return false; "
                                  "target.click(); return true; })()");
    ASSERT_TRUE(clicked && *clicked == true);
    EXPECT_TRUE(run([&] { return petWindowShown(vomel) && onTheGround({164, 164}); }, pageSeconds))
        << "back at " << ::testing::PrintToString(shown());
    EXPECT_NEAR(shown()->midX(), standing.midX(), 1);
}

// The preview scheme answers the page with the frame image itself: its type, its size, and its pixels.
TEST_F(ControlPanelOnXServerTest, APreviewURLServesTheFrameImage) {
    launch();
    const json cards = cardsOnceShown(1);
    ASSERT_FALSE(cards.empty());
    const std::string url = cards[0].value("preview", "");
    ASSERT_TRUE(url.starts_with("plovtern-preview://frame/"));
    const auto size = loadImage(url);
    ASSERT_TRUE(size);
    ASSERT_TRUE(size->is_array()) << size->dump();
    EXPECT_GT((*size)[0].get<int>(), 0);
    EXPECT_GT((*size)[1].get<int>(), 0);

    // An address that names no frame gets nothing.
    const auto missing = loadImage("plovtern-preview://frame/unknown-token");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "failed");
}

// A page that is not there when the window opens leaves the retry page; once it is back, the link loads it.
TEST_F(ControlPanelOnXServerTest, AFailedLoadShowsTheRetryPageAndItsLinkLoadsThePageAgain) {
    const fs::path bundled = *cloud.h.context().resourceRoot / "desktop-control-ui";
    const fs::path dist = cloud.h.home.path() / "dist";
    fs::copy(bundled, dist, fs::copy_options::recursive);
    const fs::path away = dist / "index.html.away";
    launch(
        [&](ControlPanelWindowOptions& options) {
            ASSERT_TRUE(options.controlSource);
            EXPECT_EQ(options.controlSource->readAccessURL, fs::path(dist));
            fs::rename(dist / "index.html", away);  // gone by the time the window loads it
        },
        {{"YARRIN_CONTROL_UI_DIST_DIR", dist.string()}});
    ASSERT_TRUE(run(
        [&] {
            const auto value = evaluate("Boolean(document.getElementById('retry'))");
            return value && *value == true;
        },
        pageSeconds))
        << "no retry page";
    run([] { return false; }, 0.5);  // painted
    XProbe probe;
    keepScreenshot(probe, "control-panel-retry.png");

    fs::rename(away, dist / "index.html");
    evaluate("document.getElementById('retry').click(); true");
    const json cards = cardsOnceShown(2);
    EXPECT_GE(cards.size(), 2u);
    EXPECT_EQ(controller->webView()->url(), std::string("yarrin-control://app/index.html"));
}

// A pet the cloud service offers, installed from the page through the bridge: the page hears the install's progress,
// gets the reply, the pet's archives are downloaded and its runtime package written, its window opens, and the page
// can preview a version of its actions.
TEST_F(ControlPanelOnXServerTest, APetInstalledFromThePageIsDownloadedAndReadyToRun) {
    const std::string petId = "pet_cloud_vomel";
    FakeCloudPetService service = cloudService();
    service.addPet(petId, "pet_official_vomel", "Cloud Vomel", false);
    launchSignedIn();
    cardsOnceShown(1);  // the page and its bridge are up

    evaluate(R"js(window.__installEvents = [];
window.yarrinDesktopHost.subscribe((event) => {
  if (event.event === 'download.changed') window.__installEvents.push(event.payload);
});
true)js");
    const auto reply = invokeFromPage("installDesktopPet", json::array({{{"petId", petId}}}), pageSeconds * 2);
    ASSERT_TRUE(reply) << "the page got no reply";
    ASSERT_EQ((*reply)["ok"], true) << reply->dump();
    const json& result = (*reply)["result"];
    EXPECT_EQ(result["petId"], petId);
    EXPECT_EQ(result["state"], "ready");
    EXPECT_GT(result["installedActionCount"].get<int>(), 0);
    EXPECT_EQ(result["failedActionCount"], 0);
    EXPECT_GE(service.artifactDownloadCount(), 1u);

    // The install's own progress first, then the reply's planned event.
    const auto events = evaluate("window.__installEvents");
    ASSERT_TRUE(events && events->is_array() && events->size() >= 3) << (events ? events->dump() : "none");
    EXPECT_EQ((*events)[0],
              (json{{"kind", "pet.install"}, {"petId", petId}, {"state", "downloading"}, {"progressPercent", 0}}));
    const auto ready =
        std::find(events->begin(), events->end(),
                  json{{"kind", "pet.install"}, {"petId", petId}, {"state", "ready"}, {"progressPercent", 100}});
    EXPECT_NE(ready, events->end()) << events->dump();
    EXPECT_EQ(events->back(), (json{{"method", "installDesktopPet"}}));

    // On disk: the runtime package the pet windows run from, and the pet installed, active and selected.
    const auto& policy = DesktopPolicyProvider::fallback();
    const auto cacheRoot = scopedCacheRoot(cloud.h.dataHome(), policy, DesktopPersistenceScope::development);
    ASSERT_TRUE(cacheRoot);
    const InstalledPetRuntimePackageStore packages{.paths = ActionVersionCachePaths{*cacheRoot, policy},
                                                   .policyProvider = policy};
    const auto index = packages.readIndex(petId);
    EXPECT_EQ(index.petId, petId);
    EXPECT_GE(index.actions.size(), result["installedActionCount"].get<std::size_t>());
    const auto state = DesktopLocalDeviceStateStore(stateFile).snapshot();
    EXPECT_EQ(state.localAvailabilityByPetId.at(petId), "installed");
    EXPECT_EQ(state.selectedPetId, petId);

    // On the desktop: the application follows the new state and opens the pet's window.
    ASSERT_TRUE(run([&] { return petWindowShown(petId); }, pageSeconds)) << "the installed pet has no window";
    run([] { return false; }, 0.5);  // painted
    keepScreenshot(XProbe(), "control-panel-installed-pet.png");

    // A version of one of its actions, previewed from the page: frame addresses of the preview scheme that
    // the page can show.
    const json bindings = service.installManifest(petId).at("currentBindings");
    ASSERT_FALSE(bindings.empty());
    const std::string actionId = bindings.begin().key();
    const std::string versionId = bindings.begin().value();
    const auto preview =
        invokeFromPage("prepareActionVersionPreview",
                       json::array({{{"petId", petId}, {"actionId", actionId}, {"actionVersionId", versionId}}}));
    ASSERT_TRUE(preview) << "the page got no preview reply";
    ASSERT_EQ((*preview)["ok"], true) << preview->dump();
    const json& frames = (*preview)["result"]["previewFrameUrls"];
    ASSERT_TRUE(frames.is_array() && !frames.empty()) << preview->dump();
    EXPECT_EQ((*preview)["result"]["actionVersionId"], versionId);
    const auto size = loadImage(frames[0].get<std::string>());
    ASSERT_TRUE(size && size->is_array()) << (size ? size->dump() : "none");
    EXPECT_GT((*size)[0].get<int>(), 0);

    // The pet's local copy removed from the page: the cloud keeps the pet, the device knows it as cloud-only, its
    // window closes. Installed again, it is downloaded again and back on the desktop.
    const auto downloads = service.artifactDownloadCount();
    const auto removed = invokeFromPage("removeLocalPetCache", json::array({petId}));
    ASSERT_TRUE(removed) << "the page got no removal reply";
    ASSERT_EQ((*removed)["ok"], true) << removed->dump();
    const fs::path petFolder = ActionVersionCachePaths{*cacheRoot, policy}.petDirectory(petId);
    EXPECT_FALSE(fs::exists(petFolder)) << [&] {
        std::string left = "left behind:";
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(petFolder, error)) left += " " + entry.path().string();
        return left;
    }();
    EXPECT_EQ(DesktopLocalDeviceStateStore(stateFile).snapshot().localAvailabilityByPetId.at(petId), "cloud_only");
    EXPECT_TRUE(run([&] { return !petWindowShown(petId); }, pageSeconds)) << "the removed pet's window stayed";

    const auto again = invokeFromPage("installDesktopPet", json::array({{{"petId", petId}}}), pageSeconds * 2);
    ASSERT_TRUE(again) << "the page got no reply to the second install";
    ASSERT_EQ((*again)["ok"], true) << again->dump();
    EXPECT_GT(service.artifactDownloadCount(), downloads);
    EXPECT_EQ(DesktopLocalDeviceStateStore(stateFile).snapshot().localAvailabilityByPetId.at(petId), "installed");
    EXPECT_TRUE(run([&] { return petWindowShown(petId); }, pageSeconds)) << "the reinstalled pet has no window";
}

// The page keeps working while the cloud service is down: it switches a cloud pet off and on, configures it,
// changes a behaviour switch and selects it, each answered by the device at once and shown on the desktop. The
// changes wait on the device and reach the service once it is back.
TEST_F(ControlPanelOnXServerTest, ChangesMadeWhileTheCloudIsDownReachItOnceItIsBack) {
    const std::string petId = "pet_cloud_quarne";
    FakeCloudPetService service = cloudService();
    service.addPet(petId, "pet_official_quarne", "Cloud Quarne", false);
    launchSignedIn();
    cardsOnceShown(1);
    // The device account's session: the changes of a device without one stay on the device.
    const auto session = invokeFromPage("createInternalAuthSession", json::array());
    ASSERT_TRUE(session && (*session)["ok"] == true) << (session ? session->dump() : "no reply");
    const auto installed = invokeFromPage("installDesktopPet", json::array({{{"petId", petId}}}), pageSeconds * 2);
    ASSERT_TRUE(installed && (*installed)["ok"] == true) << (installed ? installed->dump() : "no reply");
    ASSERT_TRUE(run([&] { return petWindowShown(petId); }, pageSeconds)) << "the installed pet has no window";

    const auto lastApplied = [&](const std::string& operationType) {
        return lastAppliedPayload(service, petId, operationType);
    };
    const auto outboxDrained = [&] {
        const auto status = invokeFromPage("getOutboxStatus", json::array());
        if (!status || (*status)["ok"] != true) return false;
        const json& counts = (*status)["result"];
        return counts["pendingCount"] == 0 && counts["syncingCount"] == 0 && counts["failedCount"] == 0;
    };
    // The install's own selection reached the service.
    ASSERT_TRUE(run([&] { return lastApplied("select_pet").has_value() && outboxDrained(); }, pageSeconds));
    const auto appliedBefore = service.appliedMutations().size();

    cloud.server.goDown();
    const auto answered = [this](const std::string& method, const json& params) {
        const auto reply = invokeFromPage(method, params);
        EXPECT_TRUE(reply && (*reply)["ok"] == true) << method << ": " << (reply ? reply->dump() : "no reply");
        return reply.value_or(json());
    };
    answered("setPetActive", json::array({{{"petId", petId}, {"active", false}}}));
    EXPECT_TRUE(run([&] { return !petWindowShown(petId); }, pageSeconds)) << "the switched-off pet's window stayed";

    const json configured =
        answered("cloudRequest", json::array({{{"method", "PATCH"},
                                               {"path", "/api/v1/desktop/pets/" + petId + "/config"},
                                               {"body", {{"displayName", "Quarne Offline"}, {"scale", 1.25}}}}}));
    EXPECT_EQ(configured["result"]["status"], 200) << configured.dump();
    answered("setBehaviorSetting", json::array({{{"key", "desktopRoaming"}, {"value", false}}}));
    answered("selectPet", json::array({"pet_official_vomel"}));
    answered("selectPet", json::array({petId}));
    answered("setPetActive", json::array({{{"petId", petId}, {"active", true}}}));

    // On the desktop: the pet is back, at its new size.
    EXPECT_TRUE(run(
        [&] {
            if (!petWindowShown(petId)) return false;
            const auto& slot = *DelegateAccess::petSlots(*delegate).byPetId().at(petId);
            return slot.lastAppliedDisplayScale() == 1.25;
        },
        pageSeconds))
        << "the pet is not back at its new size";

    // The page reads back what it did.
    const json library = answered("getPetLibrary", json::array());
    EXPECT_EQ(library["result"]["selectedPetId"], petId) << library.dump();
    const json& active = library["result"]["activePetIds"];
    EXPECT_NE(std::find(active.begin(), active.end(), petId), active.end()) << library.dump();
    const json settings = answered("getLocalSettings", json::array());
    EXPECT_EQ(settings["result"]["behavior"]["desktopRoaming"], false) << settings.dump();

    // The device tries to send them, cannot reach the service, and keeps them to try again.
    json counts;
    EXPECT_TRUE(run(
        [&] {
            const auto status = invokeFromPage("getOutboxStatus", json::array());
            if (status && (*status)["ok"] == true) counts = (*status)["result"];
            return counts.is_object() && counts["retryableCount"].get<int>() > 0;
        },
        pageSeconds))
        << counts.dump();
    EXPECT_GE(counts["pendingCount"].get<int>() + counts["syncingCount"].get<int>() + counts["failedCount"].get<int>(),
              4)
        << counts.dump();
    EXPECT_EQ(service.appliedMutations().size(), appliedBefore);

    // Back up: every change arrives, the last of each kind as the page left it.
    cloud.server.comeBack();
    ASSERT_TRUE(run(
        [&] {
            const auto display = lastApplied("update_pet_display");
            const auto profile = lastApplied("update_pet_profile");
            const auto active = lastApplied("set_active_pets");
            const auto selected = lastApplied("select_pet");
            return display && (*display)["scale"] == 1.25 && profile && (*profile)["displayName"] == "Quarne Offline" &&
                   active && (*active)["activePetIds"].is_array() &&
                   std::find((*active)["activePetIds"].begin(), (*active)["activePetIds"].end(), petId) !=
                       (*active)["activePetIds"].end() &&
                   selected && service.appliedMutations().size() > appliedBefore + 3;
        },
        pageSeconds * 2))
        << json(service.appliedMutations()).dump();
    EXPECT_TRUE(run(outboxDrained, pageSeconds));
    // The behaviour switch stays on the device.
    for (const auto& mutation : service.appliedMutations()) {
        EXPECT_EQ(mutation.dump().find("desktopRoaming"), std::string::npos) << mutation.dump();
    }
}

// Every view of the page opens from its navigation and draws its controls, wide and in a narrow window.
TEST_F(ControlPanelOnXServerTest, EveryViewOpensFromTheNavigationWideAndNarrow) {
    launch();
    ASSERT_GE(cardsOnceShown(2).size(), 2u);

    // Opens a view the way a person does, by its button, and waits until `ready` holds in the page.
    const auto open = [&](const std::string& button, const std::string& ready) {
        evaluate("document.querySelector(" + json("[data-testid=\"" + button + "\"]").dump() + ").click(); true");
        return run(
            [&] {
                const auto value = evaluate("Boolean(" + ready + ")");
                return value && value->is_boolean() && value->get<bool>();
            },
            pageSeconds);
    };
    struct View {
        std::string button;
        std::string ready;
        std::string shot;
    };
    const std::vector<View> views{
        {"nav-sync", "document.querySelector('[data-testid=\"outbox-pending\"]')", "control-panel-sync"},
        {"nav-account", "document.querySelector('[data-testid=\"account-summary\"]')", "control-panel-account"},
        {"nav-updates", "document.querySelector('[data-testid=\"launch-at-login-switch\"]')", "control-panel-updates"},
        {"nav-settings", "document.querySelector('[data-testid=\"behavior-gravityMode\"]')", "control-panel-settings"},
        {"nav-pets", "document.querySelector('[data-testid=\"pet-card\"] img.pet-preview')", "control-panel-pets"},
        {"pet-open",
         "document.querySelector('[data-testid=\"pet-detail\"] [data-testid=\"pet-scale\"]') && "
         "document.querySelector('[data-testid=\"action-row\"]')",
         "control-panel-pet"},
    };
    const auto shoot = [&](const std::string& suffix) {
        for (const auto& view : views) {
            EXPECT_TRUE(open(view.button, view.ready)) << view.button;
            run([] { return false; }, 0.5);  // painted
            // The count of pets is the Pets view's own status.
            const auto status = evaluate("document.getElementById('status').textContent");
            ASSERT_TRUE(status && status->is_string());
            const bool countsPets = std::regex_search(status->get<std::string>(), std::regex("^\\d+ pets?$"));
            EXPECT_EQ(countsPets, view.button == "nav-pets") << view.button << ": " << status->dump();
            keepScreenshot(XProbe(), view.shot + suffix + ".png");
        }
    };
    shoot("");

    // The pet detail's controls all carry a label a screen reader reads.
    const auto unlabelled = evaluate(
        "Array.from(document.querySelectorAll('#content input, #content select')).filter((control) => "
        "control.labels.length === 0 && !control.getAttribute('aria-label')).map((control) => control.id)");
    ASSERT_TRUE(unlabelled.has_value());
    EXPECT_EQ(*unlabelled, json::array()) << unlabelled->dump();

    auto& view = static_cast<gtk::GtkWebView&>(*controller->webView());
    gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(view.widget())), 420, 760);
    EXPECT_TRUE(run(
        [&] {
            const auto width = evaluate("window.innerWidth");
            return width && width->is_number() && width->get<double>() <= 440;
        },
        pageSeconds));
    shoot("-narrow");
}

// The navigation stays where it is while a long view scrolls beside it (wide) or beneath it (narrow): its
// buttons keep their place on the screen and are what a click there reaches.
TEST_F(ControlPanelOnXServerTest, TheNavigationStaysInPlaceWhileTheViewScrolls) {
    launch();
    ASSERT_GE(cardsOnceShown(2).size(), 2u);
    evaluate("document.querySelector('[data-testid=\"nav-settings\"]').click(); true");
    ASSERT_TRUE(run(
        [&] {
            const auto value = evaluate("Boolean(document.querySelector('[data-testid=\"behavior-gravityMode\"]'))");
            return value && *value == true;
        },
        pageSeconds));

    // Where the navigation is in the window, and whether a click on its last button reaches that button.
    constexpr const char* navigationScript = R"js((() => {
  const box = (selector) => { const r = document.querySelector(selector).getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
  const last = document.querySelector('[data-testid="nav-settings"]').getBoundingClientRect();
  const hit = document.elementFromPoint(last.left + last.width / 2, last.top + last.height / 2);
  return {
    scrollY: window.scrollY,
    scrollRoom: document.scrollingElement.scrollHeight - window.innerHeight,
    innerHeight: window.innerHeight,
    sidebar: box('.sidebar'),
    mark: box('.brand-mark'),
    lastButton: box('[data-testid="nav-settings"]'),
    lastButtonReached: Boolean(hit && hit.closest('[data-testid="nav-settings"]')),
  };
})())js";
    auto& view = static_cast<gtk::GtkWebView&>(*controller->webView());
    GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(view.widget()));
    struct Layout {
        const char* name;
        int width;
        int height;
    };
    for (const Layout& layout : {Layout{"wide", 1000, 420}, Layout{"narrow", 420, 560}}) {
        SCOPED_TRACE(layout.name);
        gtk_window_resize(window, layout.width, layout.height);
        ASSERT_TRUE(run(
            [&] {
                const auto size = evaluate("[window.innerWidth, window.innerHeight]");
                return size && size->is_array() && (*size)[0].get<double>() <= layout.width + 20 &&
                       (*size)[1].get<double>() <= layout.height + 20;
            },
            pageSeconds));
        evaluate("window.scrollTo(0, 0); true");
        run([] { return false; }, 0.5);  // painted
        const auto top = evaluate(navigationScript);
        ASSERT_TRUE(top && top->is_object());
        ASSERT_GT((*top)["scrollRoom"].get<double>(), 150) << "the view is too short to scroll: " << top->dump();
        const auto [left, originTop] = contentOrigin();
        const auto markPixel = [&, left = left, originTop = originTop](const json& state) {
            const json& mark = state["mark"];
            return XProbe().pixelAt(left + static_cast<int>(mark[0].get<double>() + mark[2].get<double>() / 2),
                                    originTop + static_cast<int>(mark[1].get<double>() + mark[3].get<double>() / 2));
        };
        const Rgb markBefore = markPixel(*top);
        keepScreenshot(XProbe(), std::string("control-panel-nav-") + layout.name + "-top.png");

        evaluate("window.scrollTo(0, document.scrollingElement.scrollHeight); true");
        run([] { return false; }, 0.5);  // painted
        const auto scrolled = evaluate(navigationScript);
        ASSERT_TRUE(scrolled && scrolled->is_object());
        keepScreenshot(XProbe(), std::string("control-panel-nav-") + layout.name + "-scrolled.png");
        EXPECT_GT((*scrolled)["scrollY"].get<double>(), 150) << scrolled->dump();
        // In place to within the part of a pixel by which the page's height is fractional.
        const auto samePlace = [](const json& a, const json& b) { return std::abs(a.get<double>() - b.get<double>()) < 1; };
        EXPECT_TRUE(samePlace((*scrolled)["sidebar"][1], (*top)["sidebar"][1])) << top->dump() << " then " << scrolled->dump();
        EXPECT_TRUE(samePlace((*scrolled)["lastButton"][1], (*top)["lastButton"][1]))
            << top->dump() << " then " << scrolled->dump();
        EXPECT_TRUE((*scrolled)["lastButtonReached"].get<bool>()) << scrolled->dump();
        const double buttonBottom = (*scrolled)["lastButton"][1].get<double>() + (*scrolled)["lastButton"][3].get<double>();
        EXPECT_LE(buttonBottom, (*scrolled)["innerHeight"].get<double>()) << scrolled->dump();
        // What a person sees: the brand mark's colours still where they were.
        const Rgb markAfter = markPixel(*top);
        EXPECT_TRUE(markAfter.near(markBefore, 8))
            << markBefore.r << "," << markBefore.g << "," << markBefore.b << " then " << markAfter.r << ","
            << markAfter.g << "," << markAfter.b;
        EXPECT_GT(markBefore.r, 200) << "not the brand mark's warm colour";
    }
}

// A person manages their pets from the page alone, by its own controls: the built-in pets with their previews, one
// switched off and on again, one made bigger, a cloud pet installed with its progress shown, a change made while
// the cloud is away that reaches it once it is back, and an update offered.
TEST_F(ControlPanelOnXServerTest, APersonManagesThePetsFromThePageOnlineAndOffline) {
    const std::string vomel = "pet_official_vomel";
    const std::string cloudPet = "pet_cloud_quarne";
    FakeCloudPetService service = cloudService();
    service.addPet(cloudPet, "pet_official_quarne", "Cloud Quarne", false);
    // The device has both built-in pets on, as a first launch leaves them; the cloud pet is only in the account.
    {
        DesktopLocalDeviceStateStore seeded(stateFile);
        seeded.setActivePetIds({vomel, "pet_official_quarne"});
    }
    launchSignedIn([this](MacAppDelegateContext& context) {
        petsOnTheXServer(context);
        context.releaseUpdates = cloudReleaseUpdateServices(context.background, context.mainBundle);
    });
    XProbe probe;
    const fs::path home = cloud.h.home.path();

    const auto within = [&](const std::string& condition, double seconds) {
        return run(
            [&] {
                const auto value = evaluate("Boolean(" + condition + ")");
                return value && value->is_boolean() && value->get<bool>();
            },
            seconds);
    };
    const auto holds = [&](const std::string& condition) { return within(condition, pageSeconds); };
    const auto element = [](const std::string& selector) {
        return "document.querySelector(" + json(selector).dump() + ")";
    };
    const auto click = [&](const std::string& selector) {
        const auto clicked = evaluate("(() => { const target = " + element(selector) +
                                      "; if (!target) return false; target.click(); return true; })()");
        return clicked && *clicked == true;
    };
    // Types into a field or moves a slider as a person does: the value, then the events the browser sends.
    const auto enter = [&](const std::string& selector, const std::string& value) {
        const auto entered =
            evaluate("(() => { const target = " + element(selector) +
                     "; if (!target) return false; target.value = " + json(value).dump() +
                     "; target.dispatchEvent(new Event('input', { bubbles: true })); "
                     "target.dispatchEvent(new Event('change', { bubbles: true })); return true; })()");
        return entered && *entered == true;
    };
    const auto card = [](const std::string& petId) {
        return "[data-testid=\"pet-card\"][data-pet-id=\"" + petId + "\"]";
    };
    const auto text = [&](const std::string& selector) {
        const auto value = evaluate("(" + element(selector) + "?.textContent ?? '').trim()");
        return value && value->is_string() ? value->get<std::string>() : std::string();
    };
    const auto painted = [&] { run([] { return false; }, 0.5); };
    const auto shot = [&](const std::string& name) {
        painted();
        keepScreenshot(probe, name);
    };
    // Distinct colours on the root window in a top-left rectangle, every third pixel.
    const auto colorsIn = [&](int x0, int y0, int width, int height) {
        std::set<std::uint32_t> colors;
        for (int y = y0 + 2; y < y0 + height - 2; y += 3) {
            for (int x = x0 + 2; x < x0 + width - 2; x += 3) {
                const Rgb pixel = probe.pixelAt(x, y);
                colors.insert(std::uint32_t(pixel.r) << 16 | std::uint32_t(pixel.g) << 8 | pixel.b);
            }
        }
        return colors.size();
    };
    const auto petPanel = [&](const std::string& petId) -> gtk::GtkPanel& {
        return static_cast<gtk::GtkPanel&>(
            DelegateAccess::petSlots(*delegate).byPetId().at(petId)->controller().window());
    };
    const auto petGeometry = [&](const std::string& petId) -> std::optional<std::vector<int>> {
        if (!petWindowShown(petId)) return std::nullopt;
        return probe.rootGeometry(::Window(petPanel(petId).windowNumber()));
    };

    // The built-in pets, both on, each card with its decoded preview holding the pet's pixels.
    json cards;
    run(
        [&] {
            const auto value = evaluate(cardsScript);
            if (!value || !value->is_array()) return false;
            json builtIn = json::array();
            for (const auto& shown : *value) {
                if (shown.value("id", "").starts_with("pet_official_") && shown.value("decoded", false)) {
                    builtIn.push_back(shown);
                }
            }
            cards = builtIn;
            return cards.size() == 2;
        },
        pageSeconds);
    ASSERT_EQ(cards.size(), 2u) << cards.dump();
    for (const auto& shown : cards) EXPECT_TRUE(shown.value("active", false)) << shown.dump();
    ASSERT_TRUE(run([&] { return petGeometry(vomel).has_value() && petGeometry("pet_official_quarne").has_value(); },
                    pageSeconds))
        << "the built-in pets are not on the desktop";
    shot("control-panel-e2e-pets.png");
    {
        const auto [left, top] = contentOrigin();
        const auto& box = cards[0]["box"];
        ASSERT_TRUE(box.is_array()) << cards[0].dump();
        EXPECT_GT(colorsIn(left + int(box[0].get<double>()), top + int(box[1].get<double>()), int(box[2].get<double>()),
                           int(box[3].get<double>())),
                  8u)
            << "the card's preview looks empty";
    }

    // Switched off from its card, its window leaves the desktop; switched on, it is back.
    ASSERT_TRUE(click(card(vomel) + " [data-testid=\"pet-active\"]"));
    EXPECT_TRUE(run([&] { return !petWindowShown(vomel); }, pageSeconds)) << "the switched-off pet stayed";
    EXPECT_TRUE(holds(element(card(vomel)) + "?.dataset.active === 'false'"));
    ASSERT_TRUE(click(card(vomel) + " [data-testid=\"pet-active\"]"));
    ASSERT_TRUE(run([&] { return petGeometry(vomel).has_value(); }, pageSeconds)) << "the pet did not come back";
    EXPECT_TRUE(holds(element(card(vomel)) + "?.dataset.active === 'true'"));
    painted();
    {
        const auto frame = *petGeometry(vomel);
        EXPECT_GT(colorsIn(frame[0], frame[1], frame[2], frame[3]), 3u) << "the pet's window shows no pet";
    }

    // Made bigger in its details: the size slider, then Save; the window grows.
    const auto before = petPanel(vomel).frame().size;
    ASSERT_TRUE(click(card(vomel) + " [data-testid=\"pet-open\"]"));
    ASSERT_TRUE(holds(element("[data-testid=\"pet-detail\"] [data-testid=\"pet-scale\"]")));
    const auto scale = evaluate(element("[data-testid=\"pet-scale\"]") + ".value");
    ASSERT_TRUE(scale && scale->is_string()) << (scale ? scale->dump() : "none");
    const double bigger = std::min(2.0, std::stod(scale->get<std::string>()) + 0.5);
    ASSERT_TRUE(enter("[data-testid=\"pet-scale\"]", std::to_string(bigger)));
    ASSERT_TRUE(click("[data-testid=\"pet-save\"]"));
    EXPECT_TRUE(run(
        [&] {
            const auto size = petPanel(vomel).frame().size;
            return size.width > before.width * 1.2 && size.height > before.height * 1.2;
        },
        pageSeconds))
        << "the window kept its size " << before.width << "x" << before.height;
    shot("control-panel-e2e-bigger.png");

    // The Account view shows one state at a time. Signed in (the development token), it offers the way out
    // and no way in; signed out, the ways in and no way out.
    ASSERT_TRUE(click("[data-testid=\"nav-account\"]"));
    ASSERT_TRUE(holds(element("[data-testid=\"account-summary\"]") + "?.textContent.startsWith('Signed in')"));
    EXPECT_TRUE(holds("!" + element("[data-testid=\"account-login\"]")));
    ASSERT_TRUE(click("[data-testid=\"logout\"]"));
    ASSERT_TRUE(holds(element("[data-testid=\"login-email\"]"))) << text("[data-testid=\"notice\"]");
    EXPECT_TRUE(holds("!" + element("[data-testid=\"account-session\"]")));
    EXPECT_TRUE(holds("!" + element("[data-testid=\"logout\"]")));
    shot("control-panel-e2e-account-signed-out.png");
    // Signed in by email, as the README's tour does: the sign-in options read without a failure; a wrong code
    // is refused and said once, in the notice; the service's code signs in.
    ASSERT_TRUE(click("[data-testid=\"login-email\"]"));
    ASSERT_TRUE(holds(element("[data-testid=\"login-code\"]"))) << text("[data-testid=\"notice\"]");
    EXPECT_TRUE(holds(element("[data-testid=\"notice\"]") + ".hidden")) << text("[data-testid=\"notice\"]");
    ASSERT_TRUE(enter("[data-testid=\"login-code\"]", "111111"));
    ASSERT_TRUE(click("[data-testid=\"login-complete\"]"));
    ASSERT_TRUE(holds("!" + element("[data-testid=\"notice\"]") + ".hidden"));
    EXPECT_NE(text("[data-testid=\"notice\"]").find("The sign-in code is not right"), std::string::npos)
        << text("[data-testid=\"notice\"]");
    EXPECT_EQ(text("[data-testid=\"status\"]"), "") << "the failure is said twice";
    shot("control-panel-e2e-account-wrong-code.png");
    // The right code, with the wrong one's notice still up: signing in takes it away.
    ASSERT_TRUE(enter("[data-testid=\"login-code\"]", FakeCloudPetService::signInCode));
    ASSERT_TRUE(click("[data-testid=\"login-complete\"]"));
    EXPECT_TRUE(holds(element("[data-testid=\"account-summary\"]") + "?.textContent.startsWith('Signed in')"))
        << text("[data-testid=\"notice\"]");
    EXPECT_TRUE(holds("!" + element("[data-testid=\"login-code\"]")));
    EXPECT_TRUE(holds("!" + element("[data-testid=\"account-login\"]")));
    EXPECT_TRUE(holds(element("[data-testid=\"notice\"]") + ".hidden")) << text("[data-testid=\"notice\"]");
    shot("control-panel-e2e-account.png");

    // The account's pet, offered under the pets of the device, installed from its card: the progress shows, then
    // its window is on the desktop and its card joins the device's pets under the account's name for it.
    ASSERT_TRUE(click("[data-testid=\"nav-pets\"]"));
    const std::string offeredCard = "[data-testid=\"cloud-pet-list\"] " + card(cloudPet);
    ASSERT_TRUE(holds(element(offeredCard + " [data-testid=\"pet-install\"]")))
        << text("[data-testid=\"cloud-pets\"]");
    EXPECT_TRUE(holds(element(offeredCard) + "?.textContent.includes('Cloud Quarne')"));
    EXPECT_TRUE(holds(element(offeredCard + " img[data-testid=\"pet-preview\"]") + "?.naturalWidth > 0"))
        << "the picture the account gives the pet does not show";
    shot("control-panel-e2e-offered.png");
    evaluate(R"js(window.__progressSeen = false;
new MutationObserver(() => {
  if (document.querySelector('[data-testid="install-progress"]')) window.__progressSeen = true;
}).observe(document.body, { childList: true, subtree: true });
true)js");
    ASSERT_TRUE(click(offeredCard + " [data-testid=\"pet-install\"]"));
    EXPECT_TRUE(holds("window.__progressSeen")) << "no install progress";
    ASSERT_TRUE(run([&] { return petGeometry(cloudPet).has_value(); }, pageSeconds * 2))
        << "the installed pet has no window";
    const std::string installed = "[data-testid=\"pet-list\"] " + card(cloudPet);
    EXPECT_TRUE(holds(element(installed + " [data-testid=\"pet-active\"]")));
    EXPECT_TRUE(holds(element(installed) + "?.textContent.includes('Cloud Quarne')"))
        << text(installed);
    EXPECT_TRUE(holds("!" + element(offeredCard))) << "the installed pet is still offered";
    shot("control-panel-e2e-installed.png");
    {
        const auto frame = *petGeometry(cloudPet);
        EXPECT_GT(colorsIn(frame[0], frame[1], frame[2], frame[3]), 3u) << "the installed pet's window is empty";
    }

    const auto lastApplied = [&](const std::string& operationType) {
        return lastAppliedPayload(service, cloudPet, operationType);
    };
    ASSERT_TRUE(run([&] { return lastApplied("select_pet").has_value(); }, pageSeconds));

    // The cloud goes away while the page asks nothing of it: within seconds the page says so, in the banner
    // and in the Sync view, which never failed a read of its own.
    constexpr double cloudNewsSeconds = 15;
    const std::string bannerShown = "!" + element("[data-testid=\"offline-banner\"]") + ".hidden";
    ASSERT_TRUE(click("[data-testid=\"nav-sync\"]"));
    ASSERT_TRUE(holds(element("[data-testid=\"outbox-summary\"]") + "?.textContent === 'Everything is in sync.'"))
        << text("[data-testid=\"outbox-summary\"]");
    cloud.server.goDown();
    EXPECT_TRUE(within(bannerShown, cloudNewsSeconds)) << "the page did not hear that the cloud went";
    EXPECT_TRUE(within(element("[data-testid=\"outbox-summary\"]") + "?.textContent.startsWith('Offline')",
                       cloudNewsSeconds))
        << text("[data-testid=\"outbox-summary\"]");
    shot("control-panel-e2e-sync-offline.png");

    // With the cloud away, the pet renamed in its details: the page says the cloud cannot be reached, and the
    // new name shows at once.
    ASSERT_TRUE(click("[data-testid=\"nav-pets\"]"));
    ASSERT_TRUE(click(card(cloudPet) + " [data-testid=\"pet-open\"]"));
    ASSERT_TRUE(holds(element("[data-testid=\"pet-detail\"][data-pet-id=\"" + cloudPet + "\"]") + " && " +
                      element("[data-testid=\"pet-name-input\"]")));
    ASSERT_TRUE(enter("[data-testid=\"pet-name-input\"]", "Quarne Offline"));
    ASSERT_TRUE(click("[data-testid=\"pet-save\"]"));
    ASSERT_TRUE(click("[data-testid=\"nav-account\"]"));  // the sign-in options need the cloud
    EXPECT_TRUE(holds("!" + element("[data-testid=\"offline-banner\"]") + ".hidden"))
        << "the page does not say the cloud is away";
    ASSERT_TRUE(click("[data-testid=\"nav-pets\"]"));
    EXPECT_TRUE(holds(element(card(cloudPet)) + "?.textContent.includes('Quarne Offline')"))
        << "the new name does not show";
    shot("control-panel-e2e-offline.png");
    ASSERT_TRUE(click("[data-testid=\"nav-sync\"]"));
    EXPECT_TRUE(holds("Number(" + element("[data-testid=\"outbox-pending\"]") + "?.textContent.match(/\\d+/)?.[0]) + " +
                      "Number(" + element("[data-testid=\"outbox-failed\"]") + "?.textContent.match(/\\d+/)?.[0]) > 0"))
        << text("[data-testid=\"outbox-status\"]");
    EXPECT_TRUE(holds(element("[data-testid=\"outbox-summary\"]") +
                      "?.textContent.match(/^Offline: [1-9]\\d* changes? waits? for the cloud\\.$/)"))
        << text("[data-testid=\"outbox-summary\"]");
    shot("control-panel-e2e-sync-waiting.png");

    // Back up: within seconds the banner goes and every view reads the cloud again, the rename reaches the
    // service and the Sync view drains, with nothing pressed.
    cloud.server.comeBack();
    EXPECT_TRUE(within("!(" + bannerShown + ")", cloudNewsSeconds)) << "the page did not hear that the cloud is back";
    EXPECT_TRUE(run(
        [&] {
            const auto profile = lastApplied("update_pet_profile");
            return profile && (*profile)["displayName"] == "Quarne Offline";
        },
        pageSeconds * 2))
        << json(service.appliedMutations()).dump();
    EXPECT_TRUE(within(element("[data-testid=\"outbox-summary\"]") + "?.textContent === 'Everything is in sync.'",
                       pageSeconds))
        << text("[data-testid=\"outbox-summary\"]");
    shot("control-panel-e2e-synced.png");

    // An update offered: the service announces a release, the person checks, the view names it.
    FakeRelease release;
    release.version = "1.4.2";
    release.build = "142";
    release.channel = "dev";  // a bundle without a channel of its own checks this one
    release.packagePath = "/packages/Plovtern-1.4.2.dmg";
    release.packageBytes = std::string(64 * 1024, 'p');
    service.announceRelease(release);
    ASSERT_TRUE(click("[data-testid=\"nav-updates\"]"));
    ASSERT_TRUE(holds(element("[data-testid=\"release-check\"]")));
    ASSERT_TRUE(click("[data-testid=\"release-check\"]"));
    EXPECT_TRUE(holds(element("[data-testid=\"release-download\"]")))
        << text("[data-testid=\"release-title\"]") << " / " << text("[data-testid=\"release-message\"]");
    const std::string offered = text("[data-testid=\"release-title\"]") + " " +
                                text("[data-testid=\"release-message\"]") + " " +
                                text("[data-testid=\"release-status\"]");
    EXPECT_NE(offered.find("1.4.2"), std::string::npos) << offered;
    shot("control-panel-e2e-update.png");
}

}  // namespace
}  // namespace plovtern
