// The launch-at-login switch against real files in a temporary home: the launch agent property list and the
// XDG autostart entry, with a scripted login item service and with this desktop's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Environment.hpp"
#include "platform/FileSystem.hpp"
#include "platform/PropertyList.hpp"
#include "platform/StandardDirectories.hpp"
#include "platform/desktop/LoginItems.hpp"
#include "support/TempDirectory.hpp"
#include "updates/LaunchAtLoginController.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDirectory;

// The identifier of the bundle that LoginHome makes, plus a fixed ending. It has to match that
// bundle, since the agent file and the autostart entry are both looked up under this name.
const std::string label = "app.example.Pet.launch-at-login";

// The expected answers, compared as whole values, text included. The first flag is false where the
// switch cannot be used or read, the second is true just for a working agent or an enabled
// service.
const LaunchAtLoginStatus agentUnavailable{false, false, LaunchAtLoginState::unavailable,
                                           "当前运行方式不支持开机启动，请从 macOS 应用包启动"};
const LaunchAtLoginStatus agentAbsent{true, false, LaunchAtLoginState::disabled, "登录 macOS 后不会自动启动"};
const LaunchAtLoginStatus agentEnabled{true, true, LaunchAtLoginState::enabled, "登录 macOS 后会自动启动Plovtern"};
// Agent files exist but do not work for this bundle. State and flags are the same as when there
// are none; the text alone tells the two apart.
const LaunchAtLoginStatus agentStale{true, false, LaunchAtLoginState::disabled, "开机启动配置已失效，请重新开启"};
const LaunchAtLoginStatus serviceDisabled{true, false, LaunchAtLoginState::disabled, "登录 macOS 后不会自动启动"};
// The text differs from agentEnabled, so a test can tell whether the service or the agent files
// gave the answer. For the switched-off states it cannot: agentAbsent and serviceDisabled are
// equal.
const LaunchAtLoginStatus serviceEnabled{true, true, LaunchAtLoginState::enabled, "登录 macOS 后会自动启动Yarrin桌宠"};
const LaunchAtLoginStatus serviceApproval{true, false, LaunchAtLoginState::requiresApproval,
                                          "需要在系统设置 > 通用 > 登录项中允许 Plovtern"};
const LaunchAtLoginStatus serviceUnknown{false, false, LaunchAtLoginState::unknown, "开机启动状态暂时无法识别"};

// A login item service that answers what the test says and records what it was asked.
class ScriptedLoginItems final : public LoginItems {
public:
    // notFound is the answer that sends the controller to the agent files, so a fresh service
    // leaves the files in charge.
    LoginItemStatus current = LoginItemStatus::notFound;
    LoginItemStatus afterRegistering = LoginItemStatus::enabled;
    // A refused call is recorded first and then thrown, and current stays as it was.
    bool refuses = false;
    std::vector<std::string> calls;

    // Not recorded, so calls holds just the attempts to change something and tests can compare it
    // exactly.
    LoginItemStatus status() const override { return current; }
    void registerApplication() override {
        calls.push_back("register");
        if (refuses) throw std::runtime_error("registration refused");
        current = afterRegistering;
    }
    void unregisterApplication() override {
        calls.push_back("unregister");
        if (refuses) throw std::runtime_error("unregistration refused");
        // Not notFound: after unregistering, the service still knows the application, so it goes
        // on answering in place of the agent files.
        current = LoginItemStatus::notRegistered;
    }
};

// The "Desktop Entry" group of an entry file, keys to raw values.
std::map<std::string, std::string> desktopEntry(const fs::path& file) {
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.front() == '[') {
            // Another group header ends the entry, so equally named keys in other groups are not
            // picked up.
            inEntry = line == "[Desktop Entry]";
        } else if (inEntry && line.find('=') != std::string::npos) {
            // Splits at the first equals sign, so a value may contain more of them. If a key is
            // repeated, the last one counts.
            values[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        }
    }
    return values;
}

// The arguments an Exec value stands for, as a launcher reads them: the string escapes first, then the
// quoting, then "%%".
std::vector<std::string> execArguments(const std::string& exec) {
    // The first pass undoes the escapes of the file format, before quotes mean anything. For
    // example, the text "a\\$b" with two backslashes becomes "a\$b" here, and the second pass
    // makes a$b of it.
    std::string unescaped;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size()) {
            const char next = exec[++i];
            // A backslash before a character without a special meaning gives that character
            // itself, which also covers the doubled backslash.
            unescaped += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next == 's' ? ' ' : next;
        } else {
            unescaped += exec[i];
        }
    }
    std::vector<std::string> arguments;
    std::string current;
    bool quoted = false;
    // Tells an empty quoted argument from no argument at all: "" sets it and yields an empty
    // string, while a run of spaces yields nothing.
    bool any = false;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        const char c = unescaped[i];
        // A backslash escapes just inside quotes; outside them it is an ordinary character.
        if (quoted && c == '\\' && i + 1 < unescaped.size()) {
            current += unescaped[++i];
        } else if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
            // Applies inside quotes as well, so 100%% reads as 100%. A single percent sign falls
            // through to the last branch and is kept.
            current += '%';
            ++i;
        } else if (c == ' ' && !quoted) {
            if (any || !current.empty()) arguments.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    // The last argument has no space after it to end it.
    if (any || !current.empty()) arguments.push_back(current);
    return arguments;
}

// Every name in a folder (none when it is not there).
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty range instead of an
    // exception. The names are sorted because a directory lists them in no particular order.
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A temporary home with an XDG config folder of its own and an application bundle to start.
struct LoginHome {
    // Declared first because the paths below are built from it, and destroyed last so that the
    // folder outlives them.
    TempDirectory root;
    fs::path home = root / "home";
    fs::path config = root / "config";
    fs::path bundle = root / "Applications" / "Pet.app";
    // Shared with the controllers made below, so a test can change the service's answer after a
    // controller has been built.
    std::shared_ptr<ScriptedLoginItems> service = std::make_shared<ScriptedLoginItems>();

    // Creates just the home and the bundle. The launch agents and autostart folders are left out,
    // so the controller has to create them itself.
    LoginHome() {
        fs::create_directories(home);
        makeBundle(bundle, json{{"CFBundleIdentifier", "app.example.Pet"}, {"CFBundleExecutable", "PetBinary"}});
    }

    // Writes the folders and Info.plist but no executable; the tests compare its path and do not
    // start it. Calling it again for the same path replaces the property list, which is how a test
    // gives the standard bundle another identifier.
    static void makeBundle(const fs::path& path, const json& info) {
        fs::create_directories(path / "Contents" / "MacOS");
        std::ofstream(path / "Contents" / "Info.plist") << PropertyList::toXML(info);
    }

    // Holds just these two variables, so the folders are derived from the temporary ones and not
    // from those of the user running the tests.
    Environment environment() const {
        return Environment({{"HOME", home.string()}, {"XDG_CONFIG_HOME", config.string()}});
    }
    fs::path agentFile(const std::string& name = label) const {
        return home / "Library" / "LaunchAgents" / (name + ".plist");
    }
    fs::path autostartEntry(const std::string& name = label) const {
        return config / "autostart" / (name + ".desktop");
    }

    // Each call builds a new controller over the same service and folders, so what it reports
    // comes from these and not from an earlier controller. nullopt means there is no bundle to
    // start.
    LaunchAtLoginController controller(std::optional<Bundle> mainBundle) const {
        return LaunchAtLoginController(service, std::move(mainBundle), StandardDirectories(environment()));
    }
    LaunchAtLoginController controller() const { return controller(Bundle(bundle)); }

    // Writes the property list alone, with the three keys given here and no autostart entry beside
    // it. It replaces a list already there.
    void writeAgent(const json& arguments) const {
        fs::create_directories(agentFile().parent_path());
        std::ofstream(agentFile()) << PropertyList::toXML(
            json{{"Label", label}, {"ProgramArguments", arguments}, {"RunAtLoad", true}});
    }
};

TEST(LaunchAtLoginController, ThisDesktopsServiceKnowsNoApplicationSoTheAgentFilesCarryTheSwitch) {
    const auto system = LoginItems::system();
    EXPECT_EQ(system->status(), LoginItemStatus::notFound);
    // The agent files work here because status() says notFound, which keeps the controller from
    // trying these calls.
    EXPECT_THROW(system->registerApplication(), std::system_error);
    EXPECT_THROW(system->unregisterApplication(), std::system_error);

    // With and without an XDG config folder of the user's own.
    for (const bool ownConfigFolder : {true, false}) {
        SCOPED_TRACE(ownConfigFolder);
        LoginHome h;
        const Environment environment = ownConfigFolder ? h.environment() : Environment({{"HOME", h.home.string()}});
        // Without XDG_CONFIG_HOME the autostart folder falls back to .config in the home, as the
        // XDG convention has it.
        const fs::path autostart = ownConfigFolder ? h.config / "autostart" : h.home / ".config" / "autostart";
        LaunchAtLoginController controller(system, Bundle(h.bundle), StandardDirectories(environment));

        EXPECT_EQ(controller.status(), agentAbsent);
        EXPECT_EQ(controller.setEnabled(true), agentEnabled);
        // Asked again because setEnabled answers with a status of its own; this one must follow
        // from the files.
        EXPECT_EQ(controller.status(), agentEnabled);

        // The property list: exactly the five keys, read back.
        EXPECT_EQ(PropertyList::readFile(h.agentFile()),
                  (json{{"Label", label},
                        {"ProgramArguments", {"/usr/bin/open", "-g", h.bundle.string()}},
                        {"RunAtLoad", true},
                        {"ProcessType", "Interactive"},
                        {"LimitLoadToSessionType", "Aqua"}}));
        // The autostart entry runs the bundle's executable.
        const auto entry = desktopEntry(autostart / (label + ".desktop"));
        EXPECT_EQ(entry.at("Type"), "Application");
        EXPECT_EQ(entry.at("Name"), "Plovtern");
        EXPECT_EQ(entry.at("X-GNOME-Autostart-enabled"), "true");
        EXPECT_EQ(execArguments(entry.at("Exec")),
                  std::vector<std::string>{(h.bundle / "Contents" / "MacOS" / "PetBinary").string()});
        // Written in place, nothing half-written left beside them.
        EXPECT_EQ(namesIn(h.agentFile().parent_path()), std::vector<std::string>{label + ".plist"});
        EXPECT_EQ(namesIn(autostart), std::vector<std::string>{label + ".desktop"});

        // Enabling again is the same; disabling removes both.
        EXPECT_EQ(controller.setEnabled(true), agentEnabled);
        EXPECT_EQ(controller.setEnabled(false), agentAbsent);
        EXPECT_FALSE(existsAt(h.agentFile()));
        EXPECT_TRUE(namesIn(autostart).empty());
        // Disabling with no files there succeeds too and does not complain about what is missing.
        EXPECT_EQ(controller.setEnabled(false), agentAbsent);
    }
}

// The bundle's path reaches both files as data: the property list escapes it as XML, the autostart entry
// quotes it as one argument that no shell or launcher splits or expands.
TEST(LaunchAtLoginController, AwkwardBundlePathsReachBothFilesIntact) {
    // The names cover a subfolder with spaces, then quotes, a dollar sign, backticks, a backslash,
    // a percent sign and XML characters, and last a tab, which must be escaped in the entry.
    for (const std::string name :
         {"Plovtern", "My Pets/Plo vtern", "a\"b'c$HOME`id`\\d 100%s <x>&amp;;", "tab\there"}) {
        SCOPED_TRACE(name);
        LoginHome h;
        const fs::path bundle = h.root / "Apps" / (name + ".app");
        // The executable's name has a space and a dollar sign of its own, so even the plain bundle
        // name needs quoting in the entry.
        LoginHome::makeBundle(bundle,
                              json{{"CFBundleIdentifier", "app.example.Pet"}, {"CFBundleExecutable", "Pet $1"}});
        auto controller = h.controller(Bundle(bundle));

        EXPECT_EQ(controller.setEnabled(true), agentEnabled);
        EXPECT_EQ(PropertyList::readFile(h.agentFile())["ProgramArguments"],
                  (json{"/usr/bin/open", "-g", bundle.string()}));
        const std::string exec = desktopEntry(h.autostartEntry()).at("Exec");
        EXPECT_EQ(exec.find('\t'), std::string::npos);  // one line, whatever the path holds
        EXPECT_EQ(execArguments(exec), std::vector<std::string>{(bundle / "Contents" / "MacOS" / "Pet $1").string()});
    }
}

// The label names the files; an identifier that is missing, or that could name another folder, gives way to
// the application's own.
TEST(LaunchAtLoginController, TheLabelComesFromTheBundleIdentifier) {
    struct Case {
        json info;
        std::string label;
    };
    // The number shows that a value of the wrong type is treated like a missing one. None of these
    // property lists names an executable, and enabling must work all the same.
    const std::vector<Case> cases{
        {json{{"CFBundleIdentifier", "app.example.Pet"}}, "app.example.Pet.launch-at-login"},
        {json::object(), "app.plovtern.PlovternMac.launch-at-login"},
        {json{{"CFBundleIdentifier", ""}}, "app.plovtern.PlovternMac.launch-at-login"},
        {json{{"CFBundleIdentifier", "../../../.config/evil"}}, "app.plovtern.PlovternMac.launch-at-login"},
        {json{{"CFBundleIdentifier", 7}}, "app.plovtern.PlovternMac.launch-at-login"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info.dump());
        LoginHome h;
        LoginHome::makeBundle(h.bundle, c.info);
        auto controller = h.controller();
        EXPECT_EQ(controller.setEnabled(true), agentEnabled);
        EXPECT_EQ(namesIn(h.home / "Library" / "LaunchAgents"), std::vector<std::string>{c.label + ".plist"});
        EXPECT_EQ(namesIn(h.config / "autostart"), std::vector<std::string>{c.label + ".desktop"});
        // The label inside the property list has to agree with the file's name, also when the
        // fallback is used.
        EXPECT_EQ(PropertyList::readFile(h.agentFile(c.label))["Label"], c.label);
    }
}

// What status() reports for each service answer and each state of the agent files.
TEST(LaunchAtLoginController, StatusCombinesTheAgentFilesAndTheService) {
    enum class Run { bundle, noBundle, notAnApp, appNotThere, upperCaseApp };
    using Setup = std::function<void(LoginHome&)>;
    const Setup none = [](LoginHome&) {};
    // Enabling goes to the agent files only while the service says notFound, so that answer is put
    // in for the moment and the case's own is restored afterwards.
    const Setup enabledFiles = [](LoginHome& h) {
        const auto status = h.service->current;
        h.service->current = LoginItemStatus::notFound;
        h.controller().setEnabled(true);
        h.service->current = status;
    };
    struct Case {
        std::string name;
        Run run;
        LoginItemStatus service;
        Setup files;
        LaunchAtLoginStatus expected;
    };
    const std::vector<Case> cases{
        {"no bundle", Run::noBundle, LoginItemStatus::notFound, none, agentUnavailable},
        {"a folder that is not an .app", Run::notAnApp, LoginItemStatus::notFound, none, agentUnavailable},
        {"an .app that is not there", Run::appNotThere, LoginItemStatus::notFound, none, agentUnavailable},
        {"an .APP bundle", Run::upperCaseApp, LoginItemStatus::notFound, none, agentAbsent},
        {"no files", Run::bundle, LoginItemStatus::notFound, none, agentAbsent},
        {"both files", Run::bundle, LoginItemStatus::notFound, enabledFiles, agentEnabled},
        {"service not registered", Run::bundle, LoginItemStatus::notRegistered, none, serviceDisabled},
        {"service enabled", Run::bundle, LoginItemStatus::enabled, none, serviceEnabled},
        {"service awaiting approval", Run::bundle, LoginItemStatus::requiresApproval, none, serviceApproval},
        {"a service answer not known here", Run::bundle, LoginItemStatus::unrecognized, none, serviceUnknown},
        {"service enabled, no bundle", Run::noBundle, LoginItemStatus::enabled, none, serviceEnabled},
        {"a working agent wins over the service", Run::bundle, LoginItemStatus::notRegistered, enabledFiles,
         agentEnabled},
        {"agent of another bundle", Run::bundle, LoginItemStatus::notFound,
         [](LoginHome& h) {
             h.writeAgent({"/usr/bin/open", "-g", "/Applications/Other.app"});
         },
         agentStale},
        {"a stale agent leaves the answer to the service", Run::bundle, LoginItemStatus::enabled,
         [](LoginHome& h) {
             h.writeAgent({"/usr/bin/open", "-g", "/Applications/Other.app"});
         },
         serviceEnabled},
        {"property list without the autostart entry", Run::bundle, LoginItemStatus::notFound,
         [&](LoginHome& h) {
             enabledFiles(h);
             // With one of the two files gone the switch counts as stale, not as on; the next case
             // removes the other one.
             fs::remove(h.autostartEntry());
         },
         agentStale},
        {"autostart entry without the property list", Run::bundle, LoginItemStatus::notFound,
         [&](LoginHome& h) {
             enabledFiles(h);
             fs::remove(h.agentFile());
         },
         agentStale},
        {"property list that is not one", Run::bundle, LoginItemStatus::notFound,
         [&](LoginHome& h) {
             enabledFiles(h);
             // Opening without append empties the file first, so the agent that was just valid
             // becomes a broken fragment. It reads as stale and status() does not throw.
             std::ofstream(h.agentFile()) << "<plist><dict><key>Label";
         },
         agentStale},
        {"property list that is not a dictionary", Run::bundle, LoginItemStatus::notFound,
         [&](LoginHome& h) {
             enabledFiles(h);
             // Well-formed as a property list, but with an array at the top where keys are
             // expected.
             std::ofstream(h.agentFile()) << PropertyList::toXML(json::array({label}));
         },
         agentStale},
        {"RunAtLoad off", Run::bundle, LoginItemStatus::notFound,
         [&](LoginHome& h) {
             enabledFiles(h);
             auto agent = PropertyList::readFile(h.agentFile());
             // The other keys stay as the controller wrote them, so this one alone makes the agent
             // stale.
             agent["RunAtLoad"] = false;
             std::ofstream(h.agentFile()) << PropertyList::toXML(agent);
         },
         agentStale},
        {"ProcessType and session type play no part", Run::bundle, LoginItemStatus::notFound,
         [&](LoginHome& h) {
             enabledFiles(h);
             auto agent = PropertyList::readFile(h.agentFile());
             agent.erase("ProcessType");
             // The controller writes both keys, but a changed or missing one does not stop the
             // agent from counting as working.
             agent["LimitLoadToSessionType"] = "Background";
             std::ofstream(h.agentFile()) << PropertyList::toXML(agent);
         },
         agentEnabled},
        {"autostart entry switched off in the desktop's settings", Run::bundle, LoginItemStatus::notFound,
         [&](LoginHome& h) {
             enabledFiles(h);
             // Appended, so the lines the controller wrote remain and Hidden alone switches the
             // entry off.
             std::ofstream(h.autostartEntry(), std::ios::app) << "Hidden=true\n";
         },
         agentStale},
        {"autostart entry of another program", Run::bundle, LoginItemStatus::notFound,
         [&](LoginHome& h) {
             enabledFiles(h);
             // The replacement is a valid and enabled entry, but its Exec does not start this
             // bundle.
             std::ofstream(h.autostartEntry())
                 << "[Desktop Entry]\nType=Application\nExec=/usr/bin/other\nX-GNOME-Autostart-enabled=true\n";
         },
         agentStale},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoginHome h;
        // Set before the files are made, because enabledFiles saves this value and puts it back.
        h.service->current = c.service;
        c.files(h);
        std::optional<Bundle> bundle;
        switch (c.run) {
            case Run::bundle:
                bundle = Bundle(h.bundle);
                break;
            case Run::noBundle:
                break;
            // The folder exists, so it is the missing .app ending that makes it unusable. In the
            // next case the ending is right and the folder is missing.
            case Run::notAnApp:
                fs::create_directories(h.root / "build" / "bin");
                bundle = Bundle(h.root / "build" / "bin");
                break;
            case Run::appNotThere:
                bundle = Bundle(h.root / "Gone.app");
                break;
            case Run::upperCaseApp:
                // The extension is accepted in capitals. The identifier is the usual one and no
                // files were written, so the answer is absent and not unavailable.
                LoginHome::makeBundle(h.root / "Pet.APP", json{{"CFBundleIdentifier", "app.example.Pet"}});
                bundle = Bundle(h.root / "Pet.APP");
                break;
        }
        EXPECT_EQ(h.controller(bundle).status(), c.expected);
    }
}

// What setEnabled() does for each service answer: which of the service and the agent files it uses, and the
// status it answers afterwards.
TEST(LaunchAtLoginController, SwitchingUsesTheServiceWhenItKnowsTheApplicationAndTheAgentOtherwise) {
    struct Case {
        std::string name;
        LoginItemStatus service;
        // What the service says once registered. It matters just in the cases that expect a
        // register call.
        LoginItemStatus afterRegistering;
        bool agentBefore;  // both agent files written beforehand
        bool enable;
        std::vector<std::string> calls;
        bool agentAfter;
        LaunchAtLoginStatus expected;
    };
    const auto notFound = LoginItemStatus::notFound;
    const auto enabled = LoginItemStatus::enabled;
    const auto approval = LoginItemStatus::requiresApproval;
    const auto notRegistered = LoginItemStatus::notRegistered;
    const std::vector<Case> cases{
        {"unknown to the service: the agent is written", notFound, enabled, false, true, {}, true, agentEnabled},
        {"unknown to the service: the agent is removed", notFound, enabled, true, false, {}, false, agentAbsent},
        {"registered with the service", notRegistered, enabled, false, true, {"register"}, false, serviceEnabled},
        {"registration awaiting approval", notRegistered, approval, false, true, {"register"}, false, serviceApproval},
        {"already enabled", enabled, enabled, false, true, {}, false, serviceEnabled},
        {"a service answer not known here",
         LoginItemStatus::unrecognized,
         enabled,
         false,
         true,
         {"register"},
         false,
         serviceEnabled},
        {"disabling while the service has it", enabled, enabled, false, false, {"unregister"}, false, serviceDisabled},
        {"disabling removes the agent though the service is in use",
         enabled,
         enabled,
         true,
         false,
         {"unregister"},
         false,
         serviceDisabled},
        {"disabling withdraws a registration awaiting approval",
         approval,
         enabled,
         false,
         false,
         {"unregister"},
         false,
         serviceDisabled},
        {"disabling what is not registered", notRegistered, enabled, false, false, {}, false, serviceDisabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoginHome h;
        auto controller = h.controller();
        // Done while the service still says notFound, so the agent files are written and no call
        // is recorded. It must come before the case's own answer is set.
        if (c.agentBefore) controller.setEnabled(true);
        h.service->current = c.service;
        h.service->afterRegistering = c.afterRegistering;
        EXPECT_EQ(controller.setEnabled(c.enable), c.expected);
        EXPECT_EQ(h.service->calls, c.calls);
        // Both files are checked against one flag because they are written and removed together.
        EXPECT_EQ(existsAt(h.agentFile()), c.agentAfter);
        EXPECT_EQ(existsAt(h.autostartEntry()), c.agentAfter);
    }
}

// An agent of a bundle that has moved counts as stale; switching it on again writes it for this bundle.
TEST(LaunchAtLoginController, EnablingAgainRewritesAStaleAgent) {
    LoginHome h;
    auto controller = h.controller();
    h.writeAgent({"/usr/bin/open", "-g", "/Applications/Old Place/Pet.app"});
    // writeAgent makes only the launch agents folder, so the autostart folder has to be made here
    // before the entry can be written.
    fs::create_directories(h.autostartEntry().parent_path());
    std::ofstream(h.autostartEntry()) << "[Desktop Entry]\nType=Application\nExec=\"/Applications/Old Place/Pet\"\n";
    EXPECT_EQ(controller.status(), agentStale);

    EXPECT_EQ(controller.setEnabled(true), agentEnabled);
    // The third argument is the bundle path, after the open command and -g.
    EXPECT_EQ(PropertyList::readFile(h.agentFile())["ProgramArguments"][2], h.bundle.string());
    EXPECT_EQ(execArguments(desktopEntry(h.autostartEntry()).at("Exec")),
              std::vector<std::string>{(h.bundle / "Contents" / "MacOS" / "PetBinary").string()});
}

// Failures are thrown unchanged, and a failed write leaves no temporary file behind.
TEST(LaunchAtLoginController, FailuresArePassedOn) {
    // Returns the code of the system error thrown by body; filesystem errors derive from it and
    // are caught too. Other exceptions pass through and fail the test. If nothing is thrown, the
    // failure is recorded and the empty code returned matches no error.
    const auto errorOf = [](const std::function<void()>& body) -> std::error_code {
        try {
            body();
        } catch (const std::system_error& error) {
            return error.code();
        }
        ADD_FAILURE() << "nothing thrown";
        return {};
    };

    {  // Nothing to start at login and unknown to the service: both directions fail with file-not-found.
        LoginHome h;
        auto controller = h.controller(std::nullopt);
        EXPECT_EQ(errorOf([&] { controller.setEnabled(true); }), std::errc::no_such_file_or_directory);
        EXPECT_EQ(errorOf([&] { controller.setEnabled(false); }), std::errc::no_such_file_or_directory);
        // Disabling removes the agent first, so it fails the same way while the service has the application.
        h.service->current = LoginItemStatus::enabled;
        EXPECT_EQ(errorOf([&] { controller.setEnabled(false); }), std::errc::no_such_file_or_directory);
        // The missing bundle already stops the removal of the agent, so the service is not asked
        // to unregister.
        EXPECT_TRUE(h.service->calls.empty());
    }

    {  // The service's refusal.
        LoginHome h;
        h.service->current = LoginItemStatus::notRegistered;
        h.service->refuses = true;
        auto controller = h.controller();
        EXPECT_THROW(controller.setEnabled(true), std::runtime_error);
        // An answer for which disabling has something to withdraw; with notRegistered it would
        // make no call and there would be no refusal to pass on.
        h.service->current = LoginItemStatus::requiresApproval;
        EXPECT_THROW(controller.setEnabled(false), std::runtime_error);
        // Both attempts are listed because the service records a call before refusing it. Each was
        // made once, without a retry.
        EXPECT_EQ(h.service->calls, (std::vector<std::string>{"register", "unregister"}));
    }

    {  // The launch agents folder cannot be made: nothing is written anywhere.
        LoginHome h;
        fs::create_directories(h.home / "Library");
        // A regular file where the folder should be, so creating the folder fails.
        std::ofstream(h.home / "Library" / "LaunchAgents") << "not a folder";
        auto controller = h.controller();
        EXPECT_THROW(controller.setEnabled(true), fs::filesystem_error);
        // The property list comes first, so a failure there ends the switch before the autostart
        // entry is touched. With neither file present, the status is absent and not stale.
        EXPECT_FALSE(existsAt(h.autostartEntry()));
        EXPECT_EQ(controller.status(), agentAbsent);
    }

    {  // The files cannot be put in place: no temporary file is left, and half a switch shows as stale.
        LoginHome h;
        // A folder with something in it stands where the property list should go, and a file
        // cannot be moved over that. The one name found afterwards is this folder itself.
        fs::create_directories(h.agentFile() / "occupied");
        auto controller = h.controller();
        EXPECT_THROW(controller.setEnabled(true), fs::filesystem_error);
        EXPECT_EQ(namesIn(h.agentFile().parent_path()), std::vector<std::string>{label + ".plist"});
        EXPECT_FALSE(existsAt(h.autostartEntry()));

        fs::remove_all(h.agentFile());
        // Now the property list can be written and the autostart entry is the one that is blocked.
        // The first file stays behind without the second, which is why the status becomes stale.
        // The same occupied folder also makes the removal fail at the end.
        fs::create_directories(h.autostartEntry() / "occupied");
        EXPECT_THROW(controller.setEnabled(true), fs::filesystem_error);
        EXPECT_EQ(namesIn(h.autostartEntry().parent_path()), std::vector<std::string>{label + ".desktop"});
        EXPECT_EQ(controller.status(), agentStale);

        // A removal that fails is passed on too.
        EXPECT_THROW(controller.setEnabled(false), fs::filesystem_error);
    }
}

}  // namespace
}  // namespace plovtern
