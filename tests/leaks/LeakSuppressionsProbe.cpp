// Runs the script engine as the web views do, or GTK windows on the X server in DISPLAY, with nothing leaked of ours
// or with one leak of ours planted; the leak checker, with the desktop tests' suppressions, must report each planted
// leak and nothing of the libraries' own (tests/scripts/leak_suppressions.sh).
//   leak_suppressions_probe [script-engine|json-text|window-closed-elsewhere|widget|map-handler|realize-handler]
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>

#include <cstring>
#include <string_view>

namespace {

// The text's length; the text itself is freed unless asked to leak. Not inlined, so that no pointer to a leaked
// text stays in a live frame the leak checker scans.
[[gnu::noinline]] size_t jsonLength(JSCContext* context, bool leak) {
    JSCValue* value = jsc_context_evaluate(context, "({name: 'pet', frames: [1, 2, 3], scale: 0.5})", -1);
    char* text = jsc_value_to_json(value, 0);
    const size_t length = text ? std::strlen(text) : 0;
    if (!leak) g_free(text);
    g_object_unref(value);
    return length;
}

int runScriptEngine(bool leak) {
    JSCContext* context = jsc_context_new();
    const size_t length = jsonLength(context, leak);
    g_object_unref(context);
    return length > 0 ? 0 : 2;
}

void runUntil(const bool& done) {
    while (!done) g_main_context_iteration(nullptr, TRUE);
}

// A handler of ours that allocates while GTK maps or realizes the window, and loses it.
[[gnu::noinline]] void leakInHandler(GtkWidget*, gpointer) {
    void* lost = g_malloc(48);
    std::memset(lost, 1, 48);
    asm volatile("" : : "r"(lost) : "memory");
}

// A window shown until it is mapped, then destroyed: by us, or by another X client outright.
[[gnu::noinline]] int showWindow(std::string_view mode) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 80);
    // Drawn by us on a transparent visual, as the pets' panels are.
    gtk_widget_set_app_paintable(window, TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
        gtk_widget_set_visual(window, rgba);
    g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cairo, gpointer) {
                         cairo_set_source_rgba(cairo, 1, 0, 0, 0.5);
                         cairo_paint(cairo);
                         return TRUE;
                     }),
                     nullptr);
    if (mode == "map-handler") g_signal_connect(window, "map", G_CALLBACK(leakInHandler), nullptr);
    if (mode == "realize-handler") g_signal_connect(window, "realize", G_CALLBACK(leakInHandler), nullptr);
    bool mapped = false;
    bool destroyed = false;
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer done) {
                         *static_cast<bool*>(done) = true;
                         return FALSE;
                     }),
                     &mapped);
    g_signal_connect(window, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer done) { *static_cast<bool*>(done) = true; }), &destroyed);
    gtk_widget_show_all(window);
    runUntil(mapped);
    if (mode == "window-closed-elsewhere") {
        gtk_widget_queue_draw(window);
        Display* other = XOpenDisplay(nullptr);
        if (!other) return 3;
        XDestroyWindow(other, gdk_x11_window_get_xid(gtk_widget_get_window(window)));
        XCloseDisplay(other);
    } else {
        gtk_widget_destroy(window);
    }
    runUntil(destroyed);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return 0;
}

// A widget taken into our ownership (its floating reference sunk) and never released.
[[gnu::noinline]] void leakWidget() {
    GtkWidget* label = gtk_label_new("lost");
    g_object_ref_sink(label);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "script-engine";
    if (mode == "script-engine" || mode == "json-text") return runScriptEngine(mode == "json-text");
    if (!gtk_init_check(&argc, &argv)) return 4;
    if (mode == "widget") {
        leakWidget();
        return 0;
    }
    if (mode == "window-closed-elsewhere" || mode == "map-handler" || mode == "realize-handler")
        return showWindow(mode);
    return 5;
}
