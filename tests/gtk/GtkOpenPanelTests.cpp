/*
 * Drives the image chooser of GtkOpenPanel to its three endings: cancelled in the dialog, accepted
 * with a file, and cancelled by the caller. Each test spawns chooseImageFile, pumps until
 * openChooserDialog finds the dialog, ends it, then pumps until the handle is done. The dialog
 * must be waited for before it is used, because the lookup gives null until one is visible.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "GtkTesting.hpp"
#include "XvfbSession.hpp"
#include "platform/FileSystem.hpp"
#include "platform/async/Async.hpp"
#include "platform/gtk/GLibMainExecutor.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"
#include "platform/gtk/GtkOpenPanel.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern::gtk {
namespace {

using testing::pumpUntil;

// GTK's own file chooser dialog, once it is on screen (without a desktop portal the native chooser is one).
GtkDialog* openChooserDialog() {
    GList* toplevels = gtk_window_list_toplevels();
    GtkDialog* found = nullptr;
    for (GList* entry = toplevels; entry; entry = entry->next) {
        // Hidden dialogs do not count, so a wait for null ends whether the chooser was hidden or
        // destroyed.
        if (GTK_IS_FILE_CHOOSER_DIALOG(entry->data) && gtk_widget_get_visible(GTK_WIDGET(entry->data))) {
            found = GTK_DIALOG(entry->data);
        }
    }
    // GTK hands over the list but not the windows in it: only the list is freed, and the returned
    // dialog is borrowed.
    g_list_free(toplevels);
    return found;
}

class GtkOpenPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping or failing an assertion in SetUp keeps the test body from running, so the tests
        // can use the connection unchecked.
        if (!testing::XvfbSession::shared()) GTEST_SKIP() << "no X server: " << testing::XvfbSession::whyNot();
        connection = GtkDisplayConnection::open();
        ASSERT_TRUE(connection);
    }

    std::shared_ptr<GtkDisplayConnection> connection;
    std::shared_ptr<GLibMainExecutor> loop = std::make_shared<GLibMainExecutor>();
    GtkOpenPanel panel;
};

TEST_F(GtkOpenPanelTest, CancellingTheChooserAnswersNothing) {
    auto handle = async::spawn(*loop, panel.chooseImageFile());
    ASSERT_TRUE(pumpUntil([] { return openChooserDialog() != nullptr; }));
    GtkDialog* dialog = openChooserDialog();
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_FALSE(handle.isDone()) << "the chooser answers only when the user does";

    gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pumpUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(handle.result(), std::nullopt);
    EXPECT_TRUE(pumpUntil([] { return openChooserDialog() == nullptr; }));
}

TEST_F(GtkOpenPanelTest, AcceptingAPickedFileAnswersItsPath) {
    testing::TempDirectory folder;
    writeAtomically(folder / "picked.png", "not read here");
    auto handle = async::spawn(*loop, panel.chooseImageFile());
    ASSERT_TRUE(pumpUntil([] { return openChooserDialog() != nullptr; }));
    GtkDialog* dialog = openChooserDialog();
    ASSERT_TRUE(gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), (folder / "picked.png").c_str()));
    // The chooser loads the folder asynchronously and names no file until the selection has taken
    // hold; accepting earlier could answer without the file. The name is a fresh copy on each try,
    // hence the g_free.
    ASSERT_TRUE(pumpUntil([&] {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        const bool selected = name != nullptr;
        g_free(name);
        return selected;
    }));

    gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pumpUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(handle.result(), std::optional<std::filesystem::path>(folder / "picked.png"));
}

TEST_F(GtkOpenPanelTest, ACancelledCallerClosesTheChooser) {
    auto handle = async::spawn(*loop, panel.chooseImageFile());
    ASSERT_TRUE(pumpUntil([] { return openChooserDialog() != nullptr; }));
    // No dialog response is sent here, so the cancellation alone has to finish the handle and take
    // the dialog down.
    handle.cancel();
    ASSERT_TRUE(pumpUntil([&] { return handle.isDone(); }));
    EXPECT_TRUE(pumpUntil([] { return openChooserDialog() == nullptr; }));
}

}  // namespace
}  // namespace plovtern::gtk
