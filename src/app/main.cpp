// PlovternMac entry point. The application shell (windows, pets, control
// panel) is not built yet; until then the program only proves that it finds
// its own bundle, and says that it cannot run.
#include <string>

#include "platform/Bundle.hpp"
#include "platform/Log.hpp"

int main() {
    const auto bundle = plovtern::Bundle::main();
    if (!bundle) {
        plovtern::log("Plovtern must be started from inside PlovternMac.app/Contents/MacOS");
        return 2;
    }
    plovtern::log("Plovtern " + bundle->shortVersionString().value_or("?") + " (" +
                  bundle->bundleVersion().value_or("?") + ") at " + bundle->bundlePath().string() +
                  ": the application shell is not built yet");
    return 1;
}
