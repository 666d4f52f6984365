// Any bytes as a URL the control panel's page asks its resource scheme for (as given, and after the scheme's
// own prefix), mapped to a file as the scheme handler maps it, over a page folder that holds links into and
// out of it and sits beside a folder whose name starts the same. A mapped file always lies strictly inside the
// page folder, whatever escapes, dot segments or links the URL uses. Any bytes as a file URL too: a file the
// handler gives a web URL for maps back from that URL.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzSupport.hpp"
#include "controlpanel/ControlPanelResourceSchemeHandler.hpp"
#include "controlpanel/ControlPanelSource.hpp"

namespace fs = std::filesystem;

namespace {

const plovtern::ControlPanelResourceSchemeHandler& handler() {
    static const auto made = [] {
        using plovtern::fuzz::writeScratchFile;
        const auto& scratch = plovtern::fuzz::scratchDirectory();
        writeScratchFile("panel/index.html", "<!doctype html>");
        writeScratchFile("panel/assets/app.js", "export {};");
        writeScratchFile("panel/assets/a b%.css", "");
        writeScratchFile("panel-sibling/secret.js", "secret");
        writeScratchFile("secret.txt", "secret");
        fs::create_symlink("../secret.txt", scratch / "panel/link-out");
        fs::create_symlink("../panel-sibling", scratch / "panel/assets/sibling");
        fs::create_symlink("assets", scratch / "panel/link-in");
        return plovtern::ControlPanelResourceSchemeHandler(scratch / "panel");
    }();
    return made;
}

void checkInside(const plovtern::ControlPanelResourceSchemeHandler& handler, const fs::path& file) {
    if (!file.string().starts_with(handler.rootPathPrefix())) plovtern::fuzz::contractBroken();
    // Whatever part of it exists resolves inside the root too: no link leads out.
    std::error_code error;
    const auto canonical = fs::weakly_canonical(file, error);
    if (!error && !canonical.string().starts_with(handler.rootPathPrefix())) plovtern::fuzz::contractBroken();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    const auto& scheme = handler();
    const std::string text(fuzz::bytesOf(data, size));
    for (const auto& url : {text, "yarrin-control://app/" + text}) {
        if (const auto file = scheme.fileURL(url)) checkInside(scheme, *file);
    }
    if (const auto web = scheme.webURLForFileURL(text)) {
        const auto file = scheme.fileURL(*web);
        if (!file && web->find("%00") == std::string::npos) fuzz::contractBroken();
        if (file) checkInside(scheme, *file);
    }
    (void)ControlPanelResourceSchemeHandler::contentType(text);
    return 0;
}
