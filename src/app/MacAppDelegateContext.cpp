/*
 * Assembles the surroundings the delegate runs in, from the desktop backend and executors handed
 * in and from what the process finds around it: bundle, folders, defaults, credentials, HTTP and
 * makers for parts opened later. The order matters, as later steps read the window, background
 * executor and bundle set earlier. A step that cannot be done leaves its field empty, and users of
 * the context must test for that, as makeCloudAPIClient does with the credential store.
 */
#include "app/MacAppDelegateContext.hpp"
#include "app/CloudReleaseUpdateServices.hpp"
#include "controlpanel/ControlPanelWindowController.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "cloud/HardwareBoundFileDesktopCredentialStore.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "platform/ProcessStart.hpp"
#include "platform/StandardDirectories.hpp"
#include "policy/DesktopResourceBundle.hpp"

namespace plovtern {

MacAppDelegateContext MacAppDelegateContext::live(Desktop desktop, std::shared_ptr<async::Executor> main,
                                                  std::shared_ptr<async::Executor> background,
                                                  Environment environment) {
    MacAppDelegateContext context;
    context.window.desktop = std::move(desktop);
    context.window.mainExecutor = std::move(main);
    context.background = std::move(background);
    if (context.window.desktop.windowList) {
        context.window.windowInfoSnapshots = std::make_shared<QuartzWindowInfoSnapshotProvider>(
            context.window.desktop.windowList, context.background);
    }
    // The clock is offered only if the start time can be read now; the 0 covers a later read that
    // fails.
    if (plovtern::secondsSinceProcessStart())
        context.secondsSinceProcessStart = [] { return plovtern::secondsSinceProcessStart().value_or(0); };
    context.mainBundle = Bundle::main();
    context.resourceRoot = DesktopResourceBundle::resourceURL();
    const auto suiteName = (context.mainBundle ? context.mainBundle->bundleIdentifier() : std::nullopt)
                               .value_or("app.plovtern.PlovternMac");
    std::filesystem::path defaultsFile;
    // Kept apart from the second try block so that defaults exist whatever happens there. In the
    // fallback, user id 501 and the default suite name give
    // "plovtern-501/app.plovtern.PlovternMac.json" in the temporary folder.
    try {
        const StandardDirectories directories(environment);
        std::error_code error;
        std::filesystem::create_directories(directories.applicationSupport(), error);
        // The folder is published only if it exists or could be made, while the defaults file
        // keeps its standard place either way.
        if (!error) context.applicationSupportDirectory = directories.applicationSupport();
        defaultsFile = UserDefaults::standardFile(directories, suiteName);
    } catch (const std::exception&) {
        // No home folder at all: nothing is kept beyond this run.
        defaultsFile = std::filesystem::temp_directory_path() /
                       ("plovtern-" + std::to_string(getuid())) / (suiteName + ".json");
    }
    context.standardUserDefaults = std::make_shared<UserDefaults>(defaultsFile);
    context.http = CurlHTTPSession::shared();
    try {
        const auto scope = DesktopPersistenceScopes::current(context.mainBundle, environment);
        const StandardDirectories directories(environment);
        context.credentialStore = std::make_shared<HardwareBoundFileDesktopCredentialStore>(
            HardwareBoundFileDesktopCredentialStore::defaultDirectory(directories, scope));
        // Only the path is worked out here; the store is made when the closure is called. The sync
        // store below works the same way, and its closure also keeps the background executor
        // alive.
        context.openLocalDeviceStateStore = [file = DesktopLocalDeviceStateStore::defaultFileURL(directories, scope)] {
            return DesktopLocalDeviceStateStore::storing(std::make_shared<DesktopLocalDeviceStateStore>(file));
        };
        context.openLocalSyncStore = [file = DesktopLocalSyncStore::defaultFileURL(directories, scope),
                                      background = context.background] {
            return std::make_shared<DesktopLocalSyncStore>(file, *background);
        };
    } catch (const std::exception&) {
        // No home folder: no device session and no device state; the application runs on what it has.
    }
    // Moved last, because the folders and the scope above still read it.
    context.environment = std::move(environment);
    // Release updates come from the cloud client; without one the makers answer none.
    context.releaseUpdates = cloudReleaseUpdateServices(context.background, context.mainBundle);
    // The control panel needs a web engine; a backend without one runs without the control panel.
    if (const auto webViews = context.window.desktop.webViews) {
        // Captures the web engine alone and not the context, so the context does not end up
        // holding itself.
        context.makeControlPanel = [webViews](DesktopBridgeHostServices services, ControlPanelWindowCommands commands,
                                              ControlPanelWindowOptions options)
            -> std::shared_ptr<ControlPanelWindowControlling> {
            return ControlPanelWindowController::make(webViews, std::move(services), std::move(commands),
                                                      std::move(options));
        };
    }
    return context;
}

}  // namespace plovtern
