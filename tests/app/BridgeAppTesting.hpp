#pragma once

// The application launched with its control panel over a headless web view, the test playing the page: it
// posts requests exactly as the page script does and reads back what the native side evaluates in the page.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/CloudAppTesting.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "app/ControlPanelTesting.hpp"
#include "controlpanel/ControlPanelWindowController.hpp"
#include "platform/headless/HeadlessWebView.hpp"

namespace plovtern::testing {

using nlohmann::json;

// The record a resolve or emit script carries.
inline std::optional<json> recordOf(const std::string& script) {
    for (const std::string_view call : {"window.__yarrinDesktopBridgeResolve(", "window.__yarrinDesktopBridgeEmit("}) {
        const auto start = script.find(call);
        const auto end = script.rfind("); }");
        if (start == std::string::npos || end == std::string::npos || end < start) continue;
        return json::parse(script.substr(start + call.size(), end - start - call.size()));
    }
    return std::nullopt;
}

class BridgeLaunch {
public:
    CloudLaunch cloud;
    std::shared_ptr<HeadlessWebViews> webViews = std::make_shared<HeadlessWebViews>();
    std::shared_ptr<HeadlessWebView> webView;
    std::shared_ptr<ControlPanelWindowController> controller;
    std::filesystem::path deviceStateFile = cloud.h.home / "state" / "desktop-local-device-state.v1.json";
    std::shared_ptr<DesktopLocalDeviceStateStore> deviceStore;
    std::shared_ptr<MacAppDelegate> delegate;

    // `extend` changes the context further before the launch (the launch's server and home are ready).
    explicit BridgeLaunch(std::function<void(BridgeLaunch&, MacAppDelegateContext&)> extend = {}) {
        cloud.withSyncStore([this, extend = std::move(extend)](MacAppDelegateContext& context) {
            context.openLocalDeviceStateStore = [this] {
                deviceStore = std::make_shared<DesktopLocalDeviceStateStore>(deviceStateFile);
                return DesktopLocalDeviceStateStore::storing(deviceStore);
            };
            useRealControlPanel(context, webViews, controller);
            if (extend) extend(*this, context);
        });
        delegate = cloud.launch();
        webView = webViews->last();
    }
    ~BridgeLaunch() {
        if (delegate) cloud.h.quit(delegate);
    }

    // Posts a request as the page script does and waits for its reply; every record evaluated meanwhile
    // (the reply, then its events) comes back in order.
    std::vector<json> call(const std::string& id, const std::string& method, json params = json::array()) {
        webView->takeEvaluatedScripts();
        EXPECT_TRUE(webView->postMessage(
            "yarrinDesktopBridge",
            *JSONValue::fromAny(json{
                {"protocol", "desktop-bridge.v1"}, {"id", id}, {"method", method}, {"params", std::move(params)}})));
        std::vector<json> records;
        const bool answered = cloud.settleUntil([&] {
            for (const auto& script : webView->takeEvaluatedScripts()) {
                if (auto record = recordOf(script)) records.push_back(std::move(*record));
            }
            return std::any_of(records.begin(), records.end(),
                               [&](const json& r) { return r.value("id", "") == id; }) &&
                   controller->bridgeHost()->pendingRequestCount() == 0;
        });
        EXPECT_TRUE(answered) << method << " was never answered";
        return records;
    }

    // The names of the events evaluated right after the reply of `id`: the reply's own come first, in order;
    // the application may push more of its own after them.
    static std::vector<std::string> eventsAfterReply(const std::vector<json>& records, const std::string& id,
                                                     std::size_t count) {
        std::vector<std::string> names;
        auto reply =
            std::find_if(records.begin(), records.end(), [&](const json& r) { return r.value("id", "") == id; });
        for (auto it = reply == records.end() ? reply : std::next(reply); it != records.end() && names.size() < count;
             ++it) {
            if (!it->contains("event")) break;
            names.push_back((*it)["event"]);
        }
        return names;
    }
    // The reply record of `id` among the records.
    static json replyOf(const std::vector<json>& records, const std::string& id) {
        for (const auto& record : records) {
            if (record.value("id", "") == id) return record;
        }
        return json();
    }
};

}  // namespace plovtern::testing
