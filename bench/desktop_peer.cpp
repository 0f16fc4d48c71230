// The start-up benchmark's peer (bench/desktop.cpp): a minimal GTK 4 program
// that opens a window of the guide's size whose drawing area paints one cairo
// surface. Once that first frame has gone to the display (a round trip to
// it after the paint), it writes "painted" on its standard output and ends.

#include <gtk/gtk.h>
#include <unistd.h>

namespace {

constexpr int kWidth = 320, kHeight = 568;

gboolean painted(gpointer) {
  gdk_display_sync(gdk_display_get_default());
  static const char kLine[] = "painted\n";
  (void)!::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
  ::_exit(0);
}

void draw(GtkDrawingArea*, cairo_t* cr, int, int, gpointer data) {
  cairo_set_source_surface(cr, static_cast<cairo_surface_t*>(data), 0, 0);
  cairo_paint(cr);
  // After the frame's paint, as the guide's window reports its frames.
  g_idle_add(painted, nullptr);
}

}  // namespace

int main() {
  gtk_init();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.2, 0.4, 0.3);
  cairo_paint(cr);
  cairo_destroy(cr);
  GtkWidget* window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window), "Peer");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area), draw, surface, nullptr);
  gtk_window_set_child(GTK_WINDOW(window), area);
  gtk_window_present(GTK_WINDOW(window));
  for (;;) g_main_context_iteration(nullptr, TRUE);
}
