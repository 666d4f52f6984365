#pragma once

#include <gdk/gdk.h>

#include <memory>
#include <utility>
#include <vector>

#include "platform/desktop/Cursors.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"

namespace plovtern::gtk {

class GtkWindowServer;

// The cursor over our panels: a stack as the in-memory backend keeps it, shown as a GdkCursor on every
// panel's window (system cursors by name, images through cairo). One GdkCursor per distinct Cursor.
class GtkCursors final : public Cursors {
    struct Private {};

public:
    static std::shared_ptr<GtkCursors> make(std::shared_ptr<GtkDisplayConnection> connection,
                                            std::shared_ptr<GtkWindowServer> windowServer);
    GtkCursors(Private, std::shared_ptr<GtkDisplayConnection> connection,
               std::shared_ptr<GtkWindowServer> windowServer);
    ~GtkCursors() override;
    GtkCursors(const GtkCursors&) = delete;
    GtkCursors& operator=(const GtkCursors&) = delete;

    void set(const Cursor& cursor) override;
    void push(const Cursor& cursor) override;
    void pop() override;
    Cursor current() const override { return current_; }

    // The GdkCursor shown for a cursor; null when none can be made (the parent's then shows).
    GdkCursor* gdkCursorFor(const Cursor& cursor);

private:
    void show();

    const std::shared_ptr<GtkDisplayConnection> connection_;
    const std::weak_ptr<GtkWindowServer> windowServer_;
    Cursor current_;
    std::vector<Cursor> saved_;
    std::vector<std::pair<Cursor, GdkCursor*>> cache_;  // owned cursors
};

}  // namespace plovtern::gtk
