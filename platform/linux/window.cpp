// The Linux window: a GTK 3 top-level window holding a WebKitGTK 4.1 web view, and GTK message boxes.
// WebKitGTK is loaded at run time, so a machine without it still gets the browser fallback instead of a
// program that cannot start. Everything GTK runs on the thread that called openDisplay.
#include "platform.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform {

extern const char appIconSvg[];  // icon.cpp, made from share/cuvara.svg

namespace {

// Atomic because request threads read it through canPickFiles and pickFile, while openDisplay sets
// it on the GTK thread.
std::atomic<bool> haveDisplay{false};
GtkWidget * mainWindow = nullptr;   // only touched on the GTK thread
// Set only while messageBox runs its dialog, so that quitOnIdle can answer it.
GtkWidget * openDialog = nullptr;

// The compiled-in icon for the window (and the task switcher); without an SVG loader the window keeps none.
void setAppIcon(GtkWindow * window) {
    GdkPixbufLoader * loader = gdk_pixbuf_loader_new();
    const auto * bytes = reinterpret_cast<const guchar *>(appIconSvg);
    bool ok = gdk_pixbuf_loader_write(loader, bytes, strlen(appIconSvg), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
    // The pixbuf belongs to the loader and the window takes a reference of its own, so the loader
    // may be released right after.
    if (GdkPixbuf * icon = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) gtk_window_set_icon(window, icon);
    g_object_unref(loader);
}

// The handful of WebKitGTK entry points the window needs, resolved from the shared library.
struct WebKit {
    // Takes property names and values in pairs, ended by a null pointer.
    void * (*newDataManager)(const char * first, ...) = nullptr;
    void * (*newContext)(void * manager) = nullptr;
    GtkWidget * (*newView)(void * context) = nullptr;
    void * (*settings)(void * view) = nullptr;
    void (*setDeveloperExtras)(void * settings, gboolean on) = nullptr;
    void (*loadUri)(void * view, const char * uri) = nullptr;

    // Succeeds only when the library and all six functions are found; the chain stops at the first
    // one missing, and the struct must not be used after false. The library is never unloaded,
    // because the web view goes on running its code.
    bool load() {
        void * lib = dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_GLOBAL);
        if (!lib) return false;
        auto sym = [&](auto & fn, const char * name) {
            // The target's own type is deduced from `fn`, so each pointer declared above must
            // match the signature of the library function by hand; the compiler cannot check it.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            return fn != nullptr;
        };
        return sym(newDataManager, "webkit_website_data_manager_new") &&
               sym(newContext, "webkit_web_context_new_with_website_data_manager") &&
               sym(newView, "webkit_web_view_new_with_context") &&
               sym(settings, "webkit_web_view_get_settings") &&
               sym(setDeveloperExtras, "webkit_settings_set_enable_developer_extras") &&
               sym(loadUri, "webkit_web_view_load_uri");
    }
};

// TRUE tells WebKit that the event has been handled, which keeps its own menu from appearing.
gboolean refuseContextMenu(GtkWidget *, gpointer, gpointer, gpointer, gpointer) { return TRUE; }

// The page takes the keyboard focus whenever the window becomes active.
void focusOnActivate(GObject * window, GParamSpec *, gpointer view) {
    // The notification comes both when the window gains and when it loses activity, hence the
    // test.
    if (gtk_window_is_active(GTK_WINDOW(window))) gtk_widget_grab_focus(GTK_WIDGET(view));
}

// Runs on the GTK thread, queued by quitWindow. An open message box is answered as if OK had been
// pressed; the main window is destroyed, and its "destroy" handler then ends the loop. Only
// without a window is the loop ended directly.
gboolean quitOnIdle(gpointer) {
    if (openDialog) gtk_dialog_response(GTK_DIALOG(openDialog), GTK_RESPONSE_OK);
    if (mainWindow) gtk_widget_destroy(mainWindow);
    else if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_REMOVE;
}

// One open-file dialog: asked for on a request thread, shown and answered on the GTK thread.
struct PickRequest {
    FilePick options;
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::string result;
};

void pickResponse(GtkDialog * dialog, gint response, gpointer data) {
    auto & req = **static_cast<std::shared_ptr<PickRequest> *>(data);
    // Cancel, Escape or closing the dialog leave `result` empty, which pickFile returns as
    // "nothing chosen".
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar * name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            std::lock_guard<std::mutex> lock(req.mutex);
            req.result = name;
            g_free(name);
        }
    }
    // This runs pickDestroyed, which deletes the holder behind `data`, so neither `data` nor `req`
    // may be used after this line.
    gtk_widget_destroy(GTK_WIDGET(dialog));  // answers the caller through "destroy"
}

// Every way the dialog goes (a response, the main window closing) ends here, exactly once.
void pickDestroyed(GtkWidget *, gpointer data) {
    auto * holder = static_cast<std::shared_ptr<PickRequest> *>(data);
    {
        std::lock_guard<std::mutex> lock((*holder)->mutex);
        (*holder)->done = true;
    }
    (*holder)->answered.notify_all();
    // Drops only the GTK side's share. The holder has to live through notify_all, because the
    // waiting thread may see `done` and give up its own share before that call returns.
    delete holder;
}

gboolean showPick(gpointer data) {
    auto * holder = static_cast<std::shared_ptr<PickRequest> *>(data);
    const FilePick & opt = (*holder)->options;
    GtkWidget * dialog = gtk_file_chooser_dialog_new(opt.title.c_str(), mainWindow ? GTK_WINDOW(mainWindow) : nullptr,
                                                     GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                     "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Closing the main window thereby destroys the dialog too, so "destroy" fires and the waiting
    // thread is released.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    GtkFileChooser * chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_current_folder(chooser, opt.folder.c_str());
    for (size_t i = 0; i < opt.filters.size(); ++i) {
        GtkFileFilter * f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, opt.filters[i].first.c_str());
        gtk_file_filter_add_pattern(f, opt.filters[i].second.c_str());
        gtk_file_chooser_add_filter(chooser, f);
        // The first filter is chosen explicitly, since adding filters need not select one.
        if (i == 0) gtk_file_chooser_set_filter(chooser, f);
    }
    // Both handlers get the same holder, and only the "destroy" one frees it.
    g_signal_connect(dialog, "response", G_CALLBACK(pickResponse), holder);
    g_signal_connect(dialog, "destroy", G_CALLBACK(pickDestroyed), holder);
    gtk_widget_show(dialog);
    // Removes the idle source; running a second time would use a holder that may already be
    // deleted.
    return G_SOURCE_REMOVE;
}

}  // namespace

bool canPickFiles() { return haveDisplay; }

// Must not be called on the GTK thread: it would block the very loop that has to show the dialog
// and answer it.
std::string pickFile(const FilePick & pick) {
    if (!haveDisplay) return "";
    auto req = std::make_shared<PickRequest>();
    req->options = pick;
    // The idle callback gets a shared pointer of its own on the heap, as a C callback can carry
    // only a plain pointer. g_idle_add may be called from any thread.
    g_idle_add(showPick, new std::shared_ptr<PickRequest>(req));
    std::unique_lock<std::mutex> lock(req->mutex);
    // The predicate covers an answer that arrives before the wait begins.
    req->answered.wait(lock, [&] { return req->done; });
    return req->result;
}

// May be called again: after a success it returns at once, and after a failure it tries anew.
bool openDisplay() {
    if (haveDisplay) return true;
    if (!gtk_init_check(nullptr, nullptr)) return false;
    haveDisplay = true;
    return true;
}

WindowEnd runWindow(const WindowOptions & opt) {
    WebKit wk;
    if (!haveDisplay || !wk.load()) return WindowEnd::unavailable;
    std::string cache = opt.dataFolder + "/cache";
    void * manager = wk.newDataManager("base-data-directory", opt.dataFolder.c_str(),
                                       "base-cache-directory", cache.c_str(), nullptr);
    void * context = manager ? wk.newContext(manager) : nullptr;
    GtkWidget * view = context ? wk.newView(context) : nullptr;
    // Every step before this point may fail without a window having been shown, so the caller can
    // still turn to another way of showing the page.
    if (!view) return WindowEnd::unavailable;
    wk.setDeveloperExtras(wk.settings(view), FALSE);
    g_signal_connect(view, "context-menu", G_CALLBACK(refuseContextMenu), nullptr);

    GtkWidget * window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), opt.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), opt.width, opt.height);
    GdkGeometry limits{};
    limits.min_width = opt.minWidth;
    limits.min_height = opt.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    setAppIcon(GTK_WINDOW(window));
    // The window now owns the view and destroys it along with itself.
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(focusOnActivate), view);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer) {
        // Cleared so that a queued quitOnIdle or showPick does not touch a destroyed window.
        mainWindow = nullptr;
        gtk_main_quit();
    }), nullptr);
    mainWindow = window;
    wk.loadUri(view, opt.url.c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    // Blocks until the "destroy" handler calls gtk_main_quit, so the window is already gone when
    // this returns.
    gtk_main();
    return WindowEnd::closed;
}

void quitWindow() {
    // Only queues the request and returns; the work is done when the GTK loop next becomes idle.
    // Without a display there is no such loop and nothing happens.
    if (haveDisplay) g_idle_add(quitOnIdle, nullptr);
}

void messageBox(const std::string & title, const std::string & text) {
    if (!haveDisplay) {
        fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
        fflush(stderr);
        return;
    }
    // The text goes through "%s" so that a percent sign in it is shown and not taken as a format.
    GtkWidget * box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                             "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
    openDialog = box;
    // Runs a loop of its own until there is a response, and idle callbacks are served within it,
    // which is how quitWindow can end the box.
    gtk_dialog_run(GTK_DIALOG(box));
    // Cleared before the box is destroyed, so quitOnIdle never finds a stale pointer.
    openDialog = nullptr;
    gtk_widget_destroy(box);
}

}  // namespace platform
