#pragma once

#include "platform/desktop/OpenPanel.hpp"

namespace plovtern::gtk {

// The open panel as GTK's native file chooser (the desktop portal's dialog where there is one, else GTK's
// own): files only, one at a time, offered through an image filter, modal on the window that has the keyboard
// when one of ours has it. The chooser answers on the GLib main loop, which keeps running meanwhile; a
// cancelled caller closes it. Made and used on the main thread.
class GtkOpenPanel final : public OpenPanel {
public:
    async::Task<std::optional<std::filesystem::path>> chooseImageFile() override;
};

}  // namespace plovtern::gtk
