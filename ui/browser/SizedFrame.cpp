#include "ui/browser/SizedFrame.h"

#include <gtk/gtk.h>

namespace {

struct QelSizedFrame {
  GtkBin parent;
};
struct QelSizedFrameClass {
  GtkBinClass parent;
};

G_DEFINE_TYPE(QelSizedFrame, qel_sized_frame, GTK_TYPE_BIN)

// Nothing of its own: the size request alone is both minimum and natural.
void PreferredNothing(GtkWidget*, int* minimum, int* natural) { *minimum = *natural = 0; }

void Allocate(GtkWidget* widget, GtkAllocation* allocation) {
  gtk_widget_set_allocation(widget, allocation);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  if (child && gtk_widget_get_visible(child)) {
    gtk_widget_get_preferred_size(child, nullptr, nullptr);  // GTK asks for a query before an allocation
    gtk_widget_size_allocate(child, allocation);
  }
}

void qel_sized_frame_class_init(QelSizedFrameClass* klass) {
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
  widget->get_preferred_width = PreferredNothing;
  widget->get_preferred_height = PreferredNothing;
  widget->size_allocate = Allocate;
}

void qel_sized_frame_init(QelSizedFrame* self) { gtk_widget_set_has_window(GTK_WIDGET(self), FALSE); }

}  // namespace

namespace qel::ui {

GtkWidget* NewSizedFrame() { return GTK_WIDGET(g_object_new(qel_sized_frame_get_type(), nullptr)); }

}  // namespace qel::ui
