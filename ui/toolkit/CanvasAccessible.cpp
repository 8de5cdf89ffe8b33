/*
 * Presents the controls painted on one canvas widget to screen readers through ATK. NewCanvas
 * makes the widget and ties it to a manager; the canvas's accessible object walks the manager's
 * control tree on every query and offers the shown controls as one flat list of children. A child
 * object is made when first asked for and kept per control, and it reads name, states and position
 * from the live control each time. The objects hold plain pointers, so the manager and its
 * controls must stay alive while they can be asked.
 */
#include "ui/toolkit/CanvasAccessible.h"

#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

#include <map>
#include <string>
#include <vector>

#include "ui/toolkit/CCheckBoxUI.h"
#include "ui/toolkit/CControlUI.h"
#include "ui/toolkit/CPaintManagerUI.h"
#include "ui/toolkit/TextMarkup.h"

// ---- the accessible object of one control --------------------------------

struct QelControlAccessible {
  // The parent instance has to come first, since GObject treats a pointer to this struct as a
  // pointer to its parent type.
  AtkObject parent;
  qel::ui::CPaintManagerUI* manager;
  // When this is null the object reports itself defunct, with an empty name and zero extents.
  qel::ui::CControlUI* control;
  std::string* name;  // what get_name last answered, owned
};
struct QelControlAccessibleClass {
  AtkObjectClass parent_class;
};

// Declared ahead because the type definition below refers to it.
static void qel_control_accessible_component_init(AtkComponentIface* iface);
G_DEFINE_TYPE_WITH_CODE(QelControlAccessible, qel_control_accessible, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, qel_control_accessible_component_init))

namespace {

// Matches the exact class name. A class not listed, such as a plain container, gets no object of
// its own, but Collect still descends into its children.
AtkRole RoleOf(const qel::ui::CControlUI* c) {
  const std::string_view kind = c->GetClass();
  if (kind == "Button") return ATK_ROLE_PUSH_BUTTON;
  if (kind == "CheckBox") return ATK_ROLE_CHECK_BOX;
  if (kind == "Combo") return ATK_ROLE_COMBO_BOX;
  if (kind == "Progress") return ATK_ROLE_PROGRESS_BAR;
  if (kind == "Label") return ATK_ROLE_LABEL;
  return ATK_ROLE_INVALID;  // not shown to screen readers
}

std::string NameOf(const qel::ui::CControlUI* c) {
  // The text goes through the markup parser, so a reader speaks the words without the formatting
  // codes.
  std::string name = qel::ui::ParseMarkup(c->GetText()).text;
  if (name.empty()) name = c->GetToolTip();
  // The control's skin name is the last resort. A label is excluded: without text or tooltip it
  // stays nameless, and Collect leaves it out.
  if (name.empty() && c->GetClass() != "Label") name = c->GetName();
  return name;
}

// The shown controls a screen reader presents, in tree order: what lies
// below the window's current height (a closed extension area) is not shown.
void Collect(qel::ui::CControlUI* c, int height, std::vector<qel::ui::CControlUI*>* out) {
  const qel::ui::UiRect r = c->GetPos();
  // Returning here drops the whole subtree. With a height of 400, a control whose top is 399 is
  // still listed and one at 400 is not.
  if (!c->IsShownInTree() || r.Empty() || r.top >= height) return;
  const AtkRole role = RoleOf(c);
  // A control without a role or name is only skipped itself; the walk goes on below it.
  if (role != ATK_ROLE_INVALID && !NameOf(c).empty()) out->push_back(c);
  for (const auto& child : c->Children()) Collect(child.get(), height, out);
}

}  // namespace

// ATK does not free the returned string, so it is stored in the object. The pointer holds until
// the next call, which overwrites the text.
static const char* ControlName(AtkObject* object) {
  auto* self = reinterpret_cast<QelControlAccessible*>(object);
  *self->name = self->control ? NameOf(self->control) : std::string();
  return self->name->c_str();
}

static AtkStateSet* ControlStates(AtkObject* object) {
  auto* self = reinterpret_cast<QelControlAccessible*>(object);
  // The parent class supplies a new set, which is filled here and passed on to the caller, who
  // owns it.
  AtkStateSet* set = ATK_OBJECT_CLASS(qel_control_accessible_parent_class)->ref_state_set(object);
  qel::ui::CControlUI* c = self->control;
  if (!c) {
    // No control is left to ask, so the other states are not touched.
    atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
    return set;
  }
  if (c->IsShownInTree()) {
    atk_state_set_add_state(set, ATK_STATE_VISIBLE);
    atk_state_set_add_state(set, ATK_STATE_SHOWING);
  }
  if (c->IsEnabled()) {
    atk_state_set_add_state(set, ATK_STATE_ENABLED);
    atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
  }
  const AtkRole role = RoleOf(c);
  if (role == ATK_ROLE_PUSH_BUTTON || role == ATK_ROLE_CHECK_BOX || role == ATK_ROLE_COMBO_BOX) {
    // Follows from the role alone; a disabled button is reported as focusable but not as enabled
    // or sensitive.
    atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
  }
  // Uses the focus itself and not IsFocusVisible(), so a reader follows the focus even when no
  // ring is drawn.
  if (self->manager->GetFocus() == c) atk_state_set_add_state(set, ATK_STATE_FOCUSED);
  if (auto* box = dynamic_cast<qel::ui::CCheckBoxUI*>(c); box && box->GetCheck()) {
    atk_state_set_add_state(set, ATK_STATE_CHECKED);
  }
  return set;
}

static void ControlExtents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height, AtkCoordType coords) {
  auto* self = reinterpret_cast<QelControlAccessible*>(component);
  *x = *y = *width = *height = 0;
  AtkObject* canvas = atk_object_get_parent(ATK_OBJECT(component));
  // The outputs are already zero here, so a caller gets an empty rectangle and no stale numbers.
  if (!self->control || !canvas) return;
  gint cx = 0, cy = 0, cw = 0, ch = 0;
  // The canvas answers in the coordinate system asked for, screen or window, and the control's
  // position is added to it. A canvas at (100, 50) and a control at (10, 20) give (110, 70).
  atk_component_get_extents(ATK_COMPONENT(canvas), &cx, &cy, &cw, &ch, coords);
  const qel::ui::UiRect r = self->control->GetPos();
  *x = cx + r.left;
  *y = cy + r.top;
  *width = r.Width();
  *height = r.Height();
}

static void qel_control_accessible_component_init(AtkComponentIface* iface) { iface->get_extents = ControlExtents; }

static void qel_control_accessible_init(QelControlAccessible* self) {
  self->manager = nullptr;
  self->control = nullptr;
  // GObject hands out zeroed memory and runs no C++ constructors, so the string is made with new
  // here and deleted in the finalizer.
  self->name = new std::string();
}

static void ControlAccessibleFinalize(GObject* object) {
  delete reinterpret_cast<QelControlAccessible*>(object)->name;
  G_OBJECT_CLASS(qel_control_accessible_parent_class)->finalize(object);
}

static void qel_control_accessible_class_init(QelControlAccessibleClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_name = ControlName;
  atk->ref_state_set = ControlStates;
  G_OBJECT_CLASS(klass)->finalize = ControlAccessibleFinalize;
}

// ---- the canvas and its accessible object ---------------------------------

struct QelCanvasAccessible {
  GtkWidgetAccessible parent;
  // Keyed by control and not by index, so a control keeps its object when others before it are
  // hidden or shown. The map owns one reference to each object.
  std::map<qel::ui::CControlUI*, AtkObject*>* children;  // one object per control, kept
};
struct QelCanvasAccessibleClass {
  GtkWidgetAccessibleClass parent_class;
};
G_DEFINE_TYPE(QelCanvasAccessible, qel_canvas_accessible, GTK_TYPE_WIDGET_ACCESSIBLE)

struct QelCanvas {
  GtkDrawingArea parent;
  qel::ui::CPaintManagerUI* manager;
};
struct QelCanvasClass {
  GtkDrawingAreaClass parent_class;
};
G_DEFINE_TYPE(QelCanvas, qel_canvas, GTK_TYPE_DRAWING_AREA)

static qel::ui::CPaintManagerUI* ManagerOf(AtkObject* canvas) {
  // GTK returns null once the widget is gone; the canvas then counts no children.
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(canvas));
  return widget ? reinterpret_cast<QelCanvas*>(widget)->manager : nullptr;
}

static std::vector<qel::ui::CControlUI*> Shown(AtkObject* canvas) {
  std::vector<qel::ui::CControlUI*> shown;
  qel::ui::CPaintManagerUI* manager = ManagerOf(canvas);
  // The list is built afresh on each call, so it follows the tree and the current window height.
  // Count and child lookup both use it and agree as long as the tree does not change in between.
  if (manager && manager->GetRoot()) Collect(manager->GetRoot(), manager->GetClientSize().y, &shown);
  return shown;
}

static gint CanvasChildCount(AtkObject* canvas) { return static_cast<gint>(Shown(canvas).size()); }

static AtkObject* CanvasChild(AtkObject* canvas, gint index) {
  const std::vector<qel::ui::CControlUI*> shown = Shown(canvas);
  if (index < 0 || static_cast<size_t>(index) >= shown.size()) return nullptr;
  auto* self = reinterpret_cast<QelCanvasAccessible*>(canvas);
  qel::ui::CControlUI* control = shown[static_cast<size_t>(index)];
  // A reference into the map: a control not seen before gets a null slot, which is filled below.
  AtkObject*& child = (*self->children)[control];
  if (!child) {
    child = ATK_OBJECT(g_object_new(qel_control_accessible_get_type(), nullptr));
    auto* c = reinterpret_cast<QelControlAccessible*>(child);
    c->manager = ManagerOf(canvas);
    c->control = control;
    atk_object_set_role(child, RoleOf(control));
    // ControlExtents finds the canvas through this parent link.
    atk_object_set_parent(child, canvas);
  }
  // The caller of ref_child owns what it gets, so it receives a reference of its own beside the
  // one in the map.
  return ATK_OBJECT(g_object_ref(child));
}

static void CanvasAccessibleFinalize(GObject* object) {
  auto* self = reinterpret_cast<QelCanvasAccessible*>(object);
  for (auto& [control, child] : *self->children) {
    reinterpret_cast<QelControlAccessible*>(child)->control = nullptr;  // a reader may still hold it
    g_object_unref(child);
  }
  delete self->children;
  G_OBJECT_CLASS(qel_canvas_accessible_parent_class)->finalize(object);
}

static void qel_canvas_accessible_init(QelCanvasAccessible* self) {
  // Held by pointer for the same reason as the name above: no C++ constructor runs for this
  // struct.
  self->children = new std::map<qel::ui::CControlUI*, AtkObject*>();
}

static void qel_canvas_accessible_class_init(QelCanvasAccessibleClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_n_children = CanvasChildCount;
  atk->ref_child = CanvasChild;
  G_OBJECT_CLASS(klass)->finalize = CanvasAccessibleFinalize;
}

static void qel_canvas_init(QelCanvas* self) { self->manager = nullptr; }

static void qel_canvas_class_init(QelCanvasClass* klass) {
  // Makes GTK create a QelCanvasAccessible for this widget. The type must derive from the
  // accessible type of the parent widget class.
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), qel_canvas_accessible_get_type());
}

namespace qel::ui {

GtkWidget* CanvasAccessible::NewCanvas(CPaintManagerUI& manager) {
  auto* canvas = static_cast<QelCanvas*>(g_object_new(qel_canvas_get_type(), nullptr));
  // Until this is set the canvas presents no children. The manager is only borrowed, and the new
  // widget is returned with a floating reference that its container takes over.
  canvas->manager = &manager;
  return GTK_WIDGET(canvas);
}

}  // namespace qel::ui
