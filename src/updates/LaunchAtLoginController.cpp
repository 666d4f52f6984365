/*
 * Switches starting at login on and off and reports where it stands, through two mechanisms. The
 * preferred one is the system's login item service. When that service answers notFound, a pair of
 * files is used instead: a launchd property list and an XDG autostart entry, both derived from the
 * running bundle. The state is not cached: each query compares the files on disk with what this
 * bundle would write now and asks the service again where needed. The code that writes the files
 * and the code that checks them share their builders, so a change to the format makes existing
 * registrations count as stale.
 */
#include "updates/LaunchAtLoginController.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/FileSystem.hpp"
#include "platform/PropertyList.hpp"
#include "platform/StandardDirectories.hpp"
#include "platform/desktop/LoginItems.hpp"
#include "policy/DesktopPersistenceScope.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;

// Part of both file names and of the launchd label. After a change, files written under the old
// name would be neither found by status nor removed when switching off.
constexpr std::string_view labelSuffix = ".launch-at-login";
constexpr std::string_view openProgram = "/usr/bin/open";
// Tells open to start the application without bringing it to the front.
constexpr std::string_view openInBackground = "-g";
constexpr std::string_view autostartName = "Plovtern";

// The enabled flag is derived from the state, so the two cannot disagree; requiresApproval counts
// as not enabled.
LaunchAtLoginStatus statusRow(LaunchAtLoginState state, bool supported, std::string_view message) {
    return LaunchAtLoginStatus{supported, state == LaunchAtLoginState::enabled, state, std::string(message)};
}

const LaunchAtLoginStatus agentUnavailable =
    statusRow(LaunchAtLoginState::unavailable, false, "当前运行方式不支持开机启动，请从 macOS 应用包启动");
const LaunchAtLoginStatus agentAbsent = statusRow(LaunchAtLoginState::disabled, true, "登录 macOS 后不会自动启动");
const LaunchAtLoginStatus agentEnabled =
    statusRow(LaunchAtLoginState::enabled, true, "登录 macOS 后会自动启动Plovtern");
// Files that are there but do not match are reported as disabled, yet supported, so that the user
// can switch the setting on again, which rewrites them.
const LaunchAtLoginStatus agentStale = statusRow(LaunchAtLoginState::disabled, true, "开机启动配置已失效，请重新开启");

// There is no default label, so a compiler can warn when a new enumerator is not handled.
// Unrecognized values, and any outside the enumeration, end in the unknown row below.
LaunchAtLoginStatus serviceStatus(LoginItemStatus status) {
    switch (status) {
        case LoginItemStatus::notRegistered:
            return statusRow(LaunchAtLoginState::disabled, true, "登录 macOS 后不会自动启动");
        case LoginItemStatus::enabled:
            return statusRow(LaunchAtLoginState::enabled, true, "登录 macOS 后会自动启动Yarrin桌宠");
        case LoginItemStatus::requiresApproval:
            return statusRow(LaunchAtLoginState::requiresApproval, true,
                             "需要在系统设置 > 通用 > 登录项中允许 Plovtern");
        case LoginItemStatus::notFound:
            return statusRow(LaunchAtLoginState::unavailable, false,
                             "当前应用包不支持注册开机启动，请使用正式安装的 macOS 应用");
        case LoginItemStatus::unrecognized:
            break;
    }
    return statusRow(LaunchAtLoginState::unknown, false, "开机启动状态暂时无法识别");
}

// The identifier becomes a file name: one that could name another folder ("/", "..") is not taken.
bool isBundleIdentifier(std::string_view identifier) {
    // The empty test is needed because all_of is true for an empty range. The cast is needed
    // because isalnum is undefined for negative char values, which bytes beyond ASCII can be.
    return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    });
}

// The Exec value of a desktop entry that runs `program` without arguments: the path as one quoted argument
// ('"', '`', '$' and '\' escaped, '%' doubled), then escaped once more as a string value.
std::string desktopEntryExec(const fs::path& program) {
    // For the path /opt/100% $x/run this first pass gives "/opt/100%% \$x/run", and the second
    // turns the backslash into two: "/opt/100%% \\$x/run". A backslash in the path itself
    // therefore ends up as four.
    std::string quoted = "\"";
    for (const char c : program.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
        if (c == '%') quoted += '%';
    }
    quoted += '"';
    std::string value;
    // This has to run after the quoting, since it also doubles the backslashes added there. A raw
    // line break would end the Exec line early, so it is written as an escape.
    for (const char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
        }
    }
    return value;
}

// Dropping the carriage return lets files with Windows line endings parse alike. The line feed is
// not in the set because the caller has already split on it.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// The "Desktop Entry" group's keys and raw values; an entry without that group has none.
std::map<std::string, std::string> desktopEntryValues(std::string_view contents) {
    std::map<std::string, std::string> values;
    bool inEntry = false;
    std::size_t start = 0;
    // A missing final line feed is fine: find then gives npos, min turns it into the size, and
    // start moves past the size and ends the loop. For "a\nb" (size 3) start goes 0, 2, 4.
    while (start <= contents.size()) {
        const auto end = std::min(contents.find('\n', start), contents.size());
        const std::string line = trimmed(contents.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other group header switches reading off, so an Exec key in an action group is
            // not mistaken for the main one.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inEntry || equals == std::string::npos) continue;
        // The split is at the first '=', so a value may contain more of them. emplace keeps the
        // first value when a key is repeated. Values are not unescaped, which lets Exec be
        // compared directly with the output of desktopEntryExec.
        values.emplace(trimmed(std::string_view(line).substr(0, equals)),
                       trimmed(std::string_view(line).substr(equals + 1)));
    }
    return values;
}

// The launch agent of the running bundle: its label and files, and what they start.
struct LaunchAgentConfiguration {
    // Also the stem of both file names below.
    std::string label;
    // Goes into the property list as the argument of open, so moving the bundle makes the
    // registration stale.
    fs::path bundleURL;
    fs::path fileURL;         // the launch agent property list
    fs::path autostartEntry;  // the XDG autostart entry
    fs::path executable;      // what the autostart entry runs
};

// Works out, checks, writes and removes the file pair. It is cheap to build and keeps only
// references, so the controller creates one inside each call.
class LaunchAgentLoginItem {
public:
    LaunchAgentLoginItem(const std::optional<Bundle>& mainBundle, const fs::path& home,
                         const fs::path& autostartDirectory)
        : mainBundle_(mainBundle), home_(home), autostartDirectory_(autostartDirectory) {}

    // None when the application does not run from an ".app" bundle that is there.
    std::optional<LaunchAgentConfiguration> configuration() const {
        if (!mainBundle_) return std::nullopt;
        fs::path bundle = fs::absolute(mainBundle_->bundlePath()).lexically_normal();
        // A path with a trailing slash has no file name and so no extension:
        // "/Applications/X.app/" becomes "/Applications/X.app" here, and without this step it
        // would be refused as not being a bundle.
        if (!bundle.has_filename()) bundle = bundle.parent_path();
        std::string extension = bundle.extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::error_code error;
        // With the error code passed in, a location that cannot be examined counts as absent
        // instead of throwing, so status can still answer.
        if (extension != ".app" || !fs::exists(bundle, error)) return std::nullopt;

        const auto identifier = mainBundle_->bundleIdentifier();
        // The identifier com.example.app gives the label com.example.app.launch-at-login, and from
        // it a .plist and a .desktop file. A missing or unusable identifier falls back to the
        // production one, so such bundles share the same label and files.
        const std::string label =
            (identifier && isBundleIdentifier(*identifier) ? *identifier : std::string(productionBundleIdentifier)) +
            std::string(labelSuffix);
        return LaunchAgentConfiguration{
            label,
            bundle,
            home_ / "Library" / "LaunchAgents" / (label + ".plist"),
            autostartDirectory_ / (label + ".desktop"),
            fs::absolute(mainBundle_->executablePath()).lexically_normal(),
        };
    }

    LaunchAtLoginStatus status() const {
        const auto configuration = this->configuration();
        if (!configuration) return agentUnavailable;
        // Absent means that both files are missing. If just one is there, the match below fails
        // and the result is stale.
        if (!existsAt(configuration->fileURL) && !existsAt(configuration->autostartEntry)) return agentAbsent;
        return registrationMatches(*configuration) ? agentEnabled : agentStale;
    }

    // Throws no_such_file_or_directory when there is no usable bundle, for switching off as well
    // as on. File system errors also reach the caller. If the second write fails the first file
    // stays, which status reports as stale; switching on again rewrites both.
    void setEnabled(bool enabled) const {
        const auto configuration = this->configuration();
        if (!configuration) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
        if (enabled) {
            // The folder may not exist yet in a new account, and the write needs it.
            fs::create_directories(configuration->fileURL.parent_path());
            writeAtomically(configuration->fileURL, PropertyList::toXML(propertyList(*configuration)),
                            AtomicTemporaryName::hidden);
            fs::create_directories(configuration->autostartEntry.parent_path());
            writeAtomically(configuration->autostartEntry, desktopEntry(*configuration), AtomicTemporaryName::hidden);
        } else {
            // Nothing there is nothing to remove; anything else that stands in the way is passed on.
            fs::remove(configuration->fileURL);
            fs::remove(configuration->autostartEntry);
        }
    }

    // Whether both files on disk are the ones this bundle would write. An agent of a bundle that has since
    // moved does not match.
    static bool registrationMatches(const LaunchAgentConfiguration& configuration) {
        return propertyListMatches(configuration) && desktopEntryMatches(configuration);
    }

private:
    // Used for writing and for matching, so the two cannot drift apart. The comparison covers the
    // order and number of the arguments too.
    static nlohmann::json programArguments(const LaunchAgentConfiguration& configuration) {
        return nlohmann::json::array({openProgram, openInBackground, configuration.bundleURL.string()});
    }

    // RunAtLoad makes launchd start the job as soon as it loads the agent, which happens at login.
    // The Aqua session type limits that to graphical logins.
    static nlohmann::json propertyList(const LaunchAgentConfiguration& configuration) {
        return nlohmann::json{{"Label", configuration.label},
                              {"ProgramArguments", programArguments(configuration)},
                              {"RunAtLoad", true},
                              {"ProcessType", "Interactive"},
                              {"LimitLoadToSessionType", "Aqua"}};
    }

    // Runs the executable directly instead of going through open. The Name line is not compared
    // when matching, so changing it leaves existing entries valid.
    static std::string desktopEntry(const LaunchAgentConfiguration& configuration) {
        return "[Desktop Entry]\nType=Application\nName=" + std::string(autostartName) +
               "\nExec=" + desktopEntryExec(configuration.executable) + "\nX-GNOME-Autostart-enabled=true\n";
    }

    // ProcessType and LimitLoadToSessionType play no part.
    static bool propertyListMatches(const LaunchAgentConfiguration& configuration) {
        // A file that is missing, unreadable or malformed is treated as not matching, so status
        // reports it as stale instead of failing.
        try {
            const nlohmann::json root = PropertyList::readFile(configuration.fileURL);
            if (!root.is_object()) return false;
            const auto label = root.find("Label");
            const auto runAtLoad = root.find("RunAtLoad");
            const auto arguments = root.find("ProgramArguments");
            // Each lookup is tested against end before it is dereferenced, so the order within
            // each pair matters. The comparison respects JSON types: the string "true" does not
            // pass for RunAtLoad.
            return label != root.end() && *label == configuration.label && runAtLoad != root.end() &&
                   *runAtLoad == true && arguments != root.end() && *arguments == programArguments(configuration);
        } catch (const std::exception&) {
            return false;
        }
    }

    // The entry runs this bundle's executable, and the desktop has not been told to skip it.
    static bool desktopEntryMatches(const LaunchAgentConfiguration& configuration) {
        std::map<std::string, std::string> values;
        try {
            values = desktopEntryValues(readFile(configuration.autostartEntry));
        } catch (const std::exception&) {
            return false;
        }
        // A missing key gives an empty optional, which differs from every string. So an entry
        // without Type or Exec fails, while one without Hidden passes.
        const auto value = [&values](const std::string& key) {
            const auto found = values.find(key);
            return found == values.end() ? std::optional<std::string>() : found->second;
        };
        return value("Type") == "Application" && value("Exec") == desktopEntryExec(configuration.executable) &&
               value("X-GNOME-Autostart-enabled") == "true" && value("Hidden") != "true";
    }

    // References to the controller's members: an object of this class must not outlive the
    // controller or be built from temporaries.
    const std::optional<Bundle>& mainBundle_;
    const fs::path& home_;
    const fs::path& autostartDirectory_;
};

}  // namespace

// Only records where to look; nothing is registered or written until setEnabled is called.
LaunchAtLoginController::LaunchAtLoginController(std::shared_ptr<LoginItems> loginItems,
                                                 std::optional<Bundle> mainBundle,
                                                 const StandardDirectories& directories)
    : loginItems_(std::move(loginItems)),
      mainBundle_(std::move(mainBundle)),
      home_(directories.home()),
      autostartDirectory_(directories.configHome() / "autostart") {}

// A matching file pair settles the answer without asking the service. Otherwise the service's
// answer is used, unless it is notFound, where the agent's own result tells absent, stale and
// unavailable apart. So stale files with a service answering notRegistered show the plain disabled
// message, not the stale one.
LaunchAtLoginStatus LaunchAtLoginController::status() const {
    const LaunchAtLoginStatus agent = LaunchAgentLoginItem(mainBundle_, home_, autostartDirectory_).status();
    if (agent.state == LaunchAtLoginState::enabled) return agent;
    const LoginItemStatus service = loginItems_->status();
    if (service == LoginItemStatus::notFound) return agent;
    return serviceStatus(service);
}

LaunchAtLoginStatus LaunchAtLoginController::setEnabled(bool enabled) {
    const LaunchAgentLoginItem agent(mainBundle_, home_, autostartDirectory_);
    if (!enabled) {
        // Switching off clears both mechanisms, because an earlier call may have used either one.
        // Removing files that are not there does no harm.
        agent.setEnabled(false);
        const LoginItemStatus service = loginItems_->status();
        // An item still waiting for approval is registered too, so it has to be withdrawn as well;
        // in other states there is nothing to unregister.
        if (service == LoginItemStatus::enabled || service == LoginItemStatus::requiresApproval) {
            loginItems_->unregisterApplication();
        }
    } else {
        const LoginItemStatus service = loginItems_->status();
        // The files are written only when the service cannot find the application. An item that is
        // already enabled is left alone, while one waiting for approval is registered again.
        if (service == LoginItemStatus::notFound) {
            agent.setEnabled(true);
        } else if (service != LoginItemStatus::enabled) {
            loginItems_->registerApplication();
        }
    }
    // Read afresh instead of assumed from the request: after switching on, the answer may be
    // requiresApproval, because the user still has to allow the item.
    return status();
}

}  // namespace plovtern
