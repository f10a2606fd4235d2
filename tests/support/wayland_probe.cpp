// A Wayland program for tests: one full-screen window in one colour that turns to the next
// colour on every click (with "animate" as its second argument: moving stripes, repainted
// 60 times a second, for the benchmarks), and says on its standard output what it received:
//   ready | click BUTTON X Y | key NAME [CHAR] | release NAME | scroll up|down |
//   clipboard TEXT (when the clipboard changes). A line "copy TEXT" added to the file named
//   by its first argument puts TEXT on the clipboard.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

// Red, green, blue, then around again.
const double colours[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
int colour = 0;
bool said_ready = false;

bool animate = false;
int tick = 0;

gboolean on_draw(GtkWidget* w, cairo_t* cr, gpointer) {
    cairo_set_source_rgb(cr, colours[colour][0], colours[colour][1], colours[colour][2]);
    cairo_paint(cr);
    if (animate) {
        const int width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
        for (int x = -64 + tick * 4 % 64; x < width; x += 64) {
            cairo_set_source_rgb(cr, (x & 255) / 255.0, 0.5, 1.0 - (x & 255) / 255.0);
            cairo_rectangle(cr, x, 0, 24, height);
            cairo_fill(cr);
        }
    }
    if (!said_ready) {
        said_ready = true;
        std::printf("ready\n");
    }
    return TRUE;
}

gboolean on_button(GtkWidget* w, GdkEventButton* e, gpointer) {
    std::printf("click %u %d %d\n", e->button, static_cast<int>(e->x), static_cast<int>(e->y));
    colour = (colour + 1) % 3;
    gtk_widget_queue_draw(w);
    return TRUE;
}

gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer) {
    const char* name = gdk_keyval_name(e->keyval);
    if (e->type == GDK_KEY_RELEASE) {
        std::printf("release %s\n", name ? name : "?");
        return TRUE;
    }
    const gunichar c = gdk_keyval_to_unicode(e->keyval);
    char text[8] = {};
    if (c >= 0x20) g_unichar_to_utf8(c, text);
    std::printf("key %s %s\n", name ? name : "?", text);
    return TRUE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* e, gpointer) {
    if (e->direction == GDK_SCROLL_UP) std::printf("scroll up\n");
    if (e->direction == GDK_SCROLL_DOWN) std::printf("scroll down\n");
    return TRUE;
}

void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer) {
    if (text) std::printf("clipboard %s\n", text);
}

void on_owner_change(GtkClipboard* clipboard, GdkEvent*, gpointer) {
    gtk_clipboard_request_text(clipboard, on_clipboard_text, nullptr);
}

const char* commands = nullptr;
std::size_t commands_done = 0;

gboolean on_tick(gpointer) {
    gchar* all = nullptr;
    gsize length = 0;
    if (!commands || !g_file_get_contents(commands, &all, &length, nullptr)) return TRUE;
    std::string text(all, length);
    g_free(all);
    for (std::size_t end; (end = text.find('\n', commands_done)) != std::string::npos; commands_done = end + 1) {
        const std::string line = text.substr(commands_done, end - commands_done);
        if (line.rfind("copy ", 0) == 0)
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), line.c_str() + 5, -1);
    }
    return TRUE;
}

}  // namespace

gboolean on_frame(gpointer window) {
    ++tick;
    gtk_widget_queue_draw(static_cast<GtkWidget*>(window));
    return TRUE;
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_app_paintable(window, TRUE);
    gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_SCROLL_MASK);
    g_signal_connect(window, "draw", G_CALLBACK(on_draw), nullptr);
    g_signal_connect(window, "button-press-event", G_CALLBACK(on_button), nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(window, "scroll-event", G_CALLBACK(on_scroll), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change", G_CALLBACK(on_owner_change), nullptr);
    if (argc > 1) commands = argv[1];
    g_timeout_add(50, on_tick, nullptr);
    animate = argc > 2 && std::string(argv[2]) == "animate";
    if (animate) g_timeout_add(16, on_frame, window);
    // Full screen, also on an X server without a window manager.
    GdkRectangle area{};
    if (GdkMonitor* m = gdk_display_get_monitor(gdk_display_get_default(), 0)) gdk_monitor_get_geometry(m, &area);
    gtk_window_set_default_size(GTK_WINDOW(window), area.width, area.height);
    gtk_window_fullscreen(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
