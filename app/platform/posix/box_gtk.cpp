// The GTK module: the program's boxes as a small GTK 3 dialog with a text,
// an optional stop icon and one OK button, shown modally. Built as
// linkfix-gtk.so and opened by the program only when a box is shown.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>

#include "app/platform/posix/box_module.h"
#include "app/platform/posix/program_icon.h"

namespace linkfix {
namespace {

constexpr int kMargin = 12;
constexpr int kIconSize = 32;
constexpr int kSpacing = 12;

enum class TBoxIcon { kNone, kStop };

struct TBox {
  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;
  const char* title = nullptr;
  const char* text = nullptr;
};

void Dismiss(TBox* box) {
  gtk_widget_hide(box->window);
  g_main_loop_quit(box->loop);
}

// Ctrl+C puts caption, text and button on the clipboard in the layout of the
// Windows message box, so a user can paste what the box says.
void CopyToClipboard(const TBox* box) {
  static const char kRule[] = "---------------------------\r\n";
  GString* all = g_string_new(kRule);
  g_string_append(all, box->title);
  g_string_append(all, "\r\n");
  g_string_append(all, kRule);
  g_string_append(all, box->text);
  if (!g_str_has_suffix(box->text, "\r\n")) g_string_append(all, "\r\n");
  g_string_append(all, kRule);
  g_string_append(all, "OK\r\n");
  g_string_append(all, kRule);
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), all->str, static_cast<gint>(all->len));
  g_string_free(all, TRUE);
}

gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* box = static_cast<TBox*>(data);
  const guint held = event->state & (GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK);
  switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
    case GDK_KEY_Escape:
      // OK is both the default and the cancel button; with Shift, Ctrl or
      // Alt held the key must do nothing at all, so it is swallowed here.
      if (held == 0) Dismiss(box);
      return TRUE;
    case GDK_KEY_c:
    case GDK_KEY_C:
      if (held == GDK_CONTROL_MASK) {
        CopyToClipboard(box);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  Dismiss(static_cast<TBox*>(data));
  return TRUE;  // the box is destroyed by RunGtkBox, not by the close box
}

void OnOk(GtkButton*, gpointer data) { Dismiss(static_cast<TBox*>(data)); }

// The stop icon is drawn rather than taken from an icon theme, which a
// fresh desktop may lack: a red disc with a white cross.
gboolean DrawStop(GtkWidget* widget, cairo_t* cr, gpointer) {
  const double size = gtk_widget_get_allocated_width(widget);
  const double r = size / 2;
  cairo_arc(cr, r, r, r - 1, 0, 2 * G_PI);
  cairo_set_source_rgb(cr, 0.80, 0.10, 0.10);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 0.55, 0.05, 0.05);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, size / 8);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  const double d = size * 0.22;
  cairo_move_to(cr, r - d, r - d);
  cairo_line_to(cr, r + d, r + d);
  cairo_move_to(cr, r + d, r - d);
  cairo_line_to(cr, r - d, r + d);
  cairo_stroke(cr);
  return TRUE;
}

void SetProgramIcon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, kProgramIconPng, kProgramIconPngSize, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

GdkRectangle ScreenArea(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, 1024, 768};
  if (monitor) gdk_monitor_get_geometry(monitor, &area);
  return area;
}

// GTK centres the window without its caption bar, which the window manager
// then adds above it; once the frame is known, the whole frame is centred.
gboolean OnMap(GtkWidget* window, GdkEvent*, gpointer) {
  GdkRectangle frame;
  gdk_window_get_frame_extents(gtk_widget_get_window(window), &frame);
  const GdkRectangle area = ScreenArea(window);
  gtk_window_move(GTK_WINDOW(window), area.x + (area.width - frame.width) / 2,
                  area.y + (area.height - frame.height) / 2);
  return FALSE;
}

// A display that goes away ends the box as not seen to its end, without
// the toolkit's own message.
int OnDisplayLost(Display*) { std::_Exit(kLinkfixBoxLost); }

bool OpenDisplay() {
  // The program's behaviour does not follow the locale: keep GTK from
  // switching the C library's.
  gtk_disable_setlocale();
  // One window class whatever the executable is called, so the desktop
  // matches the window to its launcher and icon.
  g_set_prgname("linkfix");
  // The toolkit's own warnings are not shown either: a display going away
  // destroys the window before the connection ends, and GDK would say so
  // on standard error, where the report alone belongs. (One writer a
  // process, set before the toolkit's first word.)
  static const bool quiet = [] {
    g_log_set_writer_func([](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
                          nullptr, nullptr);
    return true;
  }();
  (void)quiet;
  if (!gtk_init_check(nullptr, nullptr)) return false;
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(OnDisplayLost);
  SetProgramIcon();
  return true;
}

// The caption's width in the bold face that window managers draw captions
// in, with room for the caption bar's icon and its buttons (a window
// manager may show greyed minimise and maximise boxes beside the close box)
// and their padding.
int CaptionRoom(GtkWidget* widget, const char* title) {
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, title);
  PangoFontDescription* font = pango_font_description_copy(pango_context_get_font_description(
      pango_layout_get_context(layout)));
  pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  return width + 6 * height + 2 * kMargin;
}

// Window managers that read only WM_NAME (and tools that search by it)
// find the box by its title too. GDK leaves WM_NAME out where the title
// cannot be put in the C library's locale, which the program never sets.
void SetWmName(GtkWidget* window, const char* title) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (!GDK_IS_X11_WINDOW(gdk_window)) return;
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  XChangeProperty(display, GDK_WINDOW_XID(gdk_window), XA_WM_NAME, XInternAtom(display, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title),
                  static_cast<int>(std::strlen(title)));
}

void RunGtkBox(const char* raw_title, const char* raw_text, TBoxIcon icon) {
  // GTK takes UTF-8 only; a path that is not UTF-8 shows its stray bytes as
  // replacement characters, the rest as it stands.
  gchar* title = g_utf8_make_valid(raw_title, -1);
  gchar* text = g_utf8_make_valid(raw_text, -1);
  TBox box;
  box.title = title;
  box.text = text;
  box.loop = g_main_loop_new(nullptr, FALSE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  box.window = window;
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_modal(GTK_WINDOW(window), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "map-event", G_CALLBACK(OnMap), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(OnKeyPress), &box);
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), &box);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, kSpacing);
  gtk_container_set_border_width(GTK_CONTAINER(column), kMargin);
  gtk_container_add(GTK_CONTAINER(window), column);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kSpacing);
  gtk_box_pack_start(GTK_BOX(column), row, TRUE, TRUE, 0);
  int text_room = ScreenArea(window).width / 2 - 2 * kMargin;
  if (icon == TBoxIcon::kStop) {
    GtkWidget* stop = gtk_drawing_area_new();
    gtk_widget_set_size_request(stop, kIconSize, kIconSize);
    gtk_widget_set_valign(stop, GTK_ALIGN_START);
    g_signal_connect(stop, "draw", G_CALLBACK(DrawStop), nullptr);
    gtk_box_pack_start(GTK_BOX(row), stop, FALSE, FALSE, 0);
    text_room -= kIconSize + kSpacing;
  }

  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_yalign(GTK_LABEL(label), 0);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_LEFT);
  // The messages are Japanese: without this a non-Japanese locale may draw
  // the Chinese forms of the same characters.
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_language_new(pango_language_from_string("ja")));
  // A long path is broken between characters, never with a hyphen that
  // would read as part of a name.
  pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
  gtk_label_set_attributes(GTK_LABEL(label), attrs);
  pango_attr_list_unref(attrs);
  // Wrapped so that no line is wider than half the screen: the label asks for
  // its unwrapped width up to that limit, and no more.
  PangoLayout* layout = gtk_widget_create_pango_layout(label, text);
  pango_layout_set_attributes(layout, gtk_label_get_attributes(GTK_LABEL(label)));
  int text_width = 0;
  pango_layout_get_pixel_size(layout, &text_width, nullptr);
  g_object_unref(layout);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
  gtk_widget_set_size_request(label, MIN(text_width, MAX(text_room, 1)), -1);
  // Never so narrow that the caption bar must cut the title short.
  gtk_widget_set_size_request(column, CaptionRoom(window, title) - 2 * kMargin, -1);
  gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);

  GtkWidget* ok = gtk_button_new_with_label("OK");
  gtk_widget_set_size_request(ok, 88, -1);
  gtk_widget_set_halign(ok, GTK_ALIGN_CENTER);
  gtk_widget_set_can_default(ok, TRUE);
  g_signal_connect(ok, "clicked", G_CALLBACK(OnOk), &box);
  gtk_box_pack_start(GTK_BOX(column), ok, FALSE, FALSE, 0);
  gtk_window_set_default(GTK_WINDOW(window), ok);
  gtk_window_set_focus(GTK_WINDOW(window), ok);

  // A fixed dialog frame: the caption bar holds the close box and nothing
  // else; the window can be moved and closed, not resized or minimised.
  gtk_widget_show_all(column);
  gtk_widget_realize(window);
  SetWmName(window, title);
  GdkWindow* frame = gtk_widget_get_window(window);
  gdk_window_set_decorations(frame, static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_TITLE));
  gdk_window_set_functions(frame, static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_CLOSE));
  gtk_window_present(GTK_WINDOW(window));

  g_main_loop_run(box.loop);

  gtk_widget_destroy(window);
  // Let the window go from the screen before the caller goes on.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  g_main_loop_unref(box.loop);
  g_free(text);
  g_free(title);
}

}  // namespace
}  // namespace linkfix

extern "C" __attribute__((visibility("default"))) int linkfix_show_box(const char* title, const char* text,
                                                                        int stop_icon) {
  using namespace linkfix;
  if (!OpenDisplay()) return kLinkfixBoxNoDisplay;
  RunGtkBox(title, text, stop_icon ? TBoxIcon::kStop : TBoxIcon::kNone);
  return kLinkfixBoxDismissed;
}
