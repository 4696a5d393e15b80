/*
 * Draws the start-up splash and provides the invisible strip by which the window is dragged, as
 * two GTK widgets. The splash stores its logo and progress, and each snapshot asks Splash::layout
 * where everything goes before painting it with cairo. The strip decides at every hit test whether
 * it takes the point, from the window's state and the page the web view shows; a press it takes is
 * handed to the windowing system as a window move.
 */
#include "views.h"

#include <librsvg/rsvg.h>

#include <algorithm>
#include <optional>
#include <string>

#include "bridge.h"
#include "chrome.h"

using mirelo::desktop::DragArea;
using mirelo::desktop::Rect;
using mirelo::desktop::Splash;

// ---- StartupView -----------------------------------------------------------------------------

struct _MireloStartupView {
  GtkWidget parent;
  RsvgHandle* logo;
  double logoAspect;  // height over width; 0 without a logo
  double progress;
};

// The macro declares the class_init and init functions as static at file scope, so their
// definitions below have to stay outside the anonymous namespaces.
G_DEFINE_FINAL_TYPE(MireloStartupView, mirelo_startup_view, GTK_TYPE_WIDGET)

namespace {

void roundedRectangle(cairo_t* cr, const Rect& r, double radius) {
  // The radius is limited to half the shorter side so that opposite corners cannot overlap: a bar
  // 4 wide and 6 high with radius 3 is drawn with radius 2.
  radius = std::min({radius, r.width / 2, r.height / 2});
  // Starting a new sub-path keeps cairo from drawing a line from an earlier point to the first
  // arc. Between the arcs those connecting lines are wanted: they form the straight edges.
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.x + r.width - radius, r.y + radius, radius, -G_PI / 2, 0);
  cairo_arc(cr, r.x + r.width - radius, r.y + r.height - radius, radius, 0, G_PI / 2);
  cairo_arc(cr, r.x + radius, r.y + r.height - radius, radius, G_PI / 2, G_PI);
  cairo_arc(cr, r.x + radius, r.y + radius, radius, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

void startupViewSnapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
  auto* self = MIRELO_STARTUP_VIEW(widget);
  const double width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
  if (width <= 0 || height <= 0) return;
  const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
  cairo_t* cr = gtk_snapshot_append_cairo(snapshot, &bounds);

  std::optional<double> aspect;
  // An aspect of 0 means there is no usable logo, which the layout is told by an empty optional.
  if (self->logoAspect > 0) aspect = self->logoAspect;
  const auto layout = Splash::layout(width, height, aspect, self->progress);

  cairo_pattern_t* gradient = cairo_pattern_create_linear(layout.fromX, layout.fromY, layout.toX, layout.toY);
  for (int i = 0; i < 3; ++i) {
    const auto& c = Splash::kColours[i];
    // The stops lie at 0, 0.5 and 1. The divisor has to be a floating-point number, as integer
    // division would put the first two both at 0.
    cairo_pattern_add_color_stop_rgb(gradient, i / 2.0, c[0], c[1], c[2]);
  }
  cairo_set_source(cr, gradient);
  cairo_paint(cr);
  cairo_pattern_destroy(gradient);

  if (layout.logo) {
    const RsvgRectangle viewport{layout.logo->x, layout.logo->y, layout.logo->width, layout.logo->height};
    rsvg_handle_render_document(self->logo, cr, &viewport, nullptr);
  }
  // The track is painted first, so the opaque bar lies on top of it.
  cairo_set_source_rgba(cr, 1, 1, 1, Splash::kTrackAlpha);
  roundedRectangle(cr, layout.track, Splash::kCornerRadius);
  cairo_fill(cr);
  if (layout.bar) {
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    roundedRectangle(cr, *layout.bar, Splash::kCornerRadius);
    cairo_fill(cr);
  }
  // The context belongs to this function, and releasing it finishes the drawing recorded in the
  // snapshot.
  cairo_destroy(cr);
}

void startupViewDispose(GObject* object) {
  // Dispose may run more than once; g_clear_object also sets the pointer to null, so a second run
  // does nothing.
  g_clear_object(&MIRELO_STARTUP_VIEW(object)->logo);
  G_OBJECT_CLASS(mirelo_startup_view_parent_class)->dispose(object);
}

}  // namespace

static void mirelo_startup_view_class_init(MireloStartupViewClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = startupViewDispose;
  GTK_WIDGET_CLASS(klass)->snapshot = startupViewSnapshot;
}

static void mirelo_startup_view_init(MireloStartupView* self) {
  self->logo = nullptr;
  self->logoAspect = 0;
  self->progress = 0;
}

GtkWidget* mirelo_startup_view_new(const char* logoPath) {
  auto* self = MIRELO_STARTUP_VIEW(g_object_new(MIRELO_TYPE_STARTUP_VIEW, nullptr));
  // A file that cannot be loaded gives null, and the splash is then drawn without a logo.
  self->logo = rsvg_handle_new_from_file(logoPath, nullptr);
  double width = 0, height = 0;
  // An SVG without a size in pixels, or with zero width, leaves the aspect at 0. One of 200 by 100
  // gives 0.5.
  if (self->logo && rsvg_handle_get_intrinsic_size_in_pixels(self->logo, &width, &height) && width > 0) {
    self->logoAspect = height / width;
  }
  return GTK_WIDGET(self);
}

void mirelo_startup_view_set_progress(MireloStartupView* view, double progress) {
  view->progress = progress;
  // Nothing is painted here: the next frame calls the snapshot, which reads the stored value, so
  // several calls within a frame cost one drawing.
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

// ---- WindowDragArea --------------------------------------------------------------------------

struct _MireloWindowDragArea {
  GtkWidget parent;
  GWeakRef webView;
};

G_DEFINE_FINAL_TYPE(MireloWindowDragArea, mirelo_window_drag_area, GTK_TYPE_WIDGET)

namespace {

// GTK calls this to find the widget under the pointer. When it returns false, the point falls
// through to what lies beneath, so the page keeps its clicks there.
gboolean dragAreaContains(GtkWidget* widget, double x, double y) {
  auto* self = MIRELO_WINDOW_DRAG_AREA(widget);
  auto* window = GTK_WINDOW(gtk_widget_get_root(widget));
  const bool fullscreen = window && gtk_window_is_fullscreen(window);
  std::string path;
  // g_weak_ref_get returns a strong reference, dropped below, or null once the web view is gone;
  // the path then stays empty.
  if (auto* web = static_cast<WebKitWebView*>(g_weak_ref_get(&self->webView))) {
    if (const char* address = webkit_web_view_get_uri(web)) path = mirelo::desktop::pathOf(address);
    g_object_unref(web);
  }
  return DragArea::takes(x, y, gtk_widget_get_width(widget), fullscreen, path);
}

void dragAreaPressed(GtkGestureClick* gesture, int, double x, double y, GtkWidget* widget) {
  GtkNative* native = gtk_widget_get_native(widget);
  GdkSurface* surface = native ? gtk_native_get_surface(native) : nullptr;
  if (!surface || !GDK_IS_TOPLEVEL(surface)) return;
  graphene_point_t point;
  const graphene_point_t local = GRAPHENE_POINT_INIT(static_cast<float>(x), static_cast<float>(y));
  // The gesture reports widget coordinates, but the move needs surface coordinates. The point is
  // first converted to the native widget, then shifted by the native's offset in its surface: (30,
  // 10) with an offset of (14, 14) becomes (44, 24).
  if (!gtk_widget_compute_point(widget, GTK_WIDGET(native), &local, &point)) return;
  double offsetX = 0, offsetY = 0;
  gtk_native_get_surface_transform(native, &offsetX, &offsetY);
  auto* event = gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(gesture));
  gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), gtk_gesture_get_device(GTK_GESTURE(gesture)),
                          static_cast<int>(gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture))),
                          point.x + offsetX, point.y + offsetY, gdk_event_get_time(event));
  // Claiming the sequence keeps other gestures from also acting on this press.
  gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
}

void dragAreaFinalize(GObject* object) {
  // A GWeakRef is registered with its target, so it has to be cleared before the memory holding it
  // is freed.
  g_weak_ref_clear(&MIRELO_WINDOW_DRAG_AREA(object)->webView);
  G_OBJECT_CLASS(mirelo_window_drag_area_parent_class)->finalize(object);
}

}  // namespace

static void mirelo_window_drag_area_class_init(MireloWindowDragAreaClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = dragAreaFinalize;
  GTK_WIDGET_CLASS(klass)->contains = dragAreaContains;
}

static void mirelo_window_drag_area_init(MireloWindowDragArea* self) {
  g_weak_ref_init(&self->webView, nullptr);
  GtkGesture* click = gtk_gesture_click_new();
  // Only the primary button drags; presses of the others do not start this gesture.
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), GDK_BUTTON_PRIMARY);
  g_signal_connect(click, "pressed", G_CALLBACK(dragAreaPressed), self);
  gtk_widget_add_controller(GTK_WIDGET(self), GTK_EVENT_CONTROLLER(click));
}

GtkWidget* mirelo_window_drag_area_new(WebKitWebView* webView) {
  auto* self = MIRELO_WINDOW_DRAG_AREA(g_object_new(MIRELO_TYPE_WINDOW_DRAG_AREA, nullptr));
  // The strip does not keep the web view alive, so their order of destruction does not matter.
  g_weak_ref_set(&self->webView, webView);
  // Aligned to the start, the strip keeps its requested height at the top instead of stretching
  // over the whole page. The width of -1 sets no minimum of its own.
  gtk_widget_set_valign(GTK_WIDGET(self), GTK_ALIGN_START);
  gtk_widget_set_size_request(GTK_WIDGET(self), -1, static_cast<int>(DragArea::kHeight));
  return GTK_WIDGET(self);
}
