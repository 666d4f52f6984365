/*
 * Shows an image chooser and suspends the calling coroutine until the user answers or the task is
 * cancelled. The coroutine and the response handler share one state object: the handler pushes the
 * answer into its queue, which wakes the coroutine. Whichever side finishes first closes the
 * chooser, and the open flag turns a later close or response into a no-op.
 */
#include "platform/gtk/GtkOpenPanel.hpp"

#include <gtk/gtk.h>

#include <exception>
#include <memory>
#include <utility>

#include "platform/async/AsyncQueue.hpp"

namespace plovtern::gtk {

namespace {

// One open chooser; owned by the caller's task and by the chooser's response handler. Touched only on the
// main thread.
struct OpenChooser {
    // Holds our own reference until close(), and is null afterwards.
    GtkFileChooserNative* chooser = nullptr;
    bool open = true;
    async::AsyncQueue<std::optional<std::filesystem::path>> answer;

    // Destroys the chooser once; the answer has been given or is no longer wanted.
    void close() {
        if (!open) return;
        // Cleared before the chooser is destroyed, so a response arriving from here on is ignored.
        open = false;
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
        g_object_unref(std::exchange(chooser, nullptr));
    }
};

// The toplevel of ours that has the keyboard, if any.
GtkWindow* keyWindow() {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWindow* key = nullptr;
    for (GList* entry = toplevels; entry; entry = entry->next) {
        GtkWindow* window = GTK_WINDOW(entry->data);
        if (gtk_widget_get_visible(GTK_WIDGET(window)) &&
            (gtk_window_is_active(window) || gtk_window_has_toplevel_focus(window))) {
            key = window;
            break;
        }
    }
    // Frees the list only; the windows in it belong to GTK, and the returned one is borrowed.
    g_list_free(toplevels);
    return key;
}

void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Copied so that the state outlives close() below, which may release the pointer the handler
    // owns.
    const std::shared_ptr<OpenChooser> state = *static_cast<std::shared_ptr<OpenChooser>*>(data);
    if (!state->open) return;
    std::optional<std::filesystem::path> picked;
    // Any other response, such as Cancel, leaves the choice empty, as does an accepted file that
    // has no local path.
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            picked = std::filesystem::path(name);
            g_free(name);
        }
    }
    state->answer.push(std::move(picked));
    state->answer.finish();
    state->close();
}

}  // namespace

async::Task<std::optional<std::filesystem::path>> GtkOpenPanel::chooseImageFile() {
    auto state = std::make_shared<OpenChooser>();
    GtkWindow* parent = keyWindow();
    state->chooser =
        gtk_file_chooser_native_new("Choose an image", parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(state->chooser);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Images");
    gtk_file_filter_add_mime_type(filter, "image/*");
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(state->chooser), parent != nullptr);
    // Connected before the chooser is shown, so no response is missed. The state holds the chooser
    // and this handler holds the state: close() breaks that cycle, and both exits of the wait
    // depend on it having run.
    g_signal_connect_data(
        state->chooser, "response", G_CALLBACK(onResponse), new std::shared_ptr<OpenChooser>(state),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<OpenChooser>*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(state->chooser));

    // The outer optional is empty when the queue ends without an answer, the inner one when the
    // user picked nothing; the caller gets nullopt for both.
    std::optional<std::optional<std::filesystem::path>> answer;
    bool cancelled = false;
    try {
        answer = co_await state->answer.next();
    } catch (const async::TaskCancelled&) {
        cancelled = true;
    }
    if (cancelled) {
        // Takes the dialog off the screen before the cancellation goes on to the caller.
        state->close();
        throw async::TaskCancelled{};
    }
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
}

}  // namespace plovtern::gtk
