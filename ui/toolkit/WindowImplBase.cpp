/*
 * Hosts a skinned control tree in an undecorated GTK window. Create builds the tree from the skin
 * archive, then a window with a canvas that paints the tree and native fields laid over it, and
 * connects the two sides: GTK events go to the paint manager, while the manager's redraw, change,
 * resize and popup handlers act on the widgets. Keyboard focus lives in the manager, and
 * AfterFocusMove carries it over to GTK. Most work depends on Create having run; destroyed_ marks
 * the point after which the GTK window must not be used. The skin archive is shared by the whole
 * process and has to be set before Create to have an effect.
 */
#include "ui/toolkit/WindowImplBase.h"

#include <gtk/gtk.h>

#include <cmath>

#include "app/log/CSimpleLog.h"
#include "ui/toolkit/CComboUI.h"
#include "ui/toolkit/CanvasAccessible.h"
#include "ui/toolkit/CEditUI.h"
#include "ui/toolkit/CNativeFields.h"
#include "ui/toolkit/CSkinArchive.h"
#include "ui/toolkit/FontAlias.h"
#include "ui/toolkit/ShellDialogs.h"
#include "ui/toolkit/TextMarkup.h"

namespace qel::ui {

namespace {

// The skin archive of the process (zipped-resource mode); UI thread.
std::shared_ptr<CSkinArchive>& SkinArchive() {
  // Handed out by reference so that SetResourceZip can replace it. Create copies the pointer,
  // which keeps the archive alive while the tree is being built from it.
  static std::shared_ptr<CSkinArchive> archive;
  return archive;
}

void RoundRectPath(cairo_t* cr, double x, double y, double w, double h, double r) {
  // The radius is cut to half the shorter side so that opposite arcs cannot cross: a box of 40 x
  // 20 asked for 30 gets 10.
  r = std::min({r, w / 2, h / 2});
  if (r <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  // Without a new sub-path cairo would join the current point to the first arc with a line. The
  // arcs then run clockwise from the top right corner, and cairo adds the straight edges between
  // them.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Shift+Tab usually arrives as ISO_Left_Tab. It maps to the plain Tab key here, and OnKeyPress
// recovers the direction from the key value.
UiKey KeyOf(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_KP_Tab:
      return UiKey::kTab;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      return UiKey::kEnter;
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
      return UiKey::kSpace;
    case GDK_KEY_Escape:
      return UiKey::kEscape;
    default:
      return UiKey::kOther;
  }
}

// The data behind one menu row, allocated in OpenList and deleted by the signal closure's
// notifier. The combo is borrowed, so it must outlive the open menu.
struct ListChoice {
  CComboUI* combo;
  int index;
};

}  // namespace

WindowImplBase::WindowImplBase() = default;

// The handlers are disconnected before the widget is destroyed; otherwise the destroy signal would
// reach OnDestroy, and through it OnFinalMessage, on an object already being torn down. The fields
// go before the manager because they were built on a reference to it. If GTK destroyed the window
// earlier, only these last two steps remain.
WindowImplBase::~WindowImplBase() {
  if (window_ && !destroyed_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (canvas_) g_signal_handlers_disconnect_by_data(canvas_, this);
    destroyed_ = true;
    if (manager_) manager_->Queue()->Close();
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  fields_.reset();
  manager_.reset();
}

void WindowImplBase::SetResourceZip(std::string bytes) {
  SkinArchive() = CSkinArchive::Open(std::move(bytes));
}

// Room kept free on each side of the canvas for the shadow. The larger offset is used for all four
// sides: a shadow size of 8 at position (2, -3) gives 11. Without a compositor no shadow is drawn,
// so there is no margin.
int WindowImplBase::Margin() const {
  const WindowAttributes& w = manager_->Window();
  if (!composited_ || !w.showShadow) return 0;
  return w.shadowSize + std::max(std::abs(w.shadowPosition.x), std::abs(w.shadowPosition.y));
}

// Works once per object; a second call returns false and changes nothing. The skin is read before
// any widget is made, because it supplies the client size, the shadow and the fonts used further
// down. A process without an archive still gets a window, with an empty root.
bool WindowImplBase::Create(GtkWindow* parent, const std::string& title) {
  if (window_) return false;
  manager_ = std::make_unique<CPaintManagerUI>(g_main_context_default());
  std::shared_ptr<CSkinArchive> archive = SkinArchive();
  manager_->Images().SetArchive(archive);
  std::unique_ptr<CControlUI> root;
  if (archive) {
    root = CDialogBuilder::Create(*archive, GetSkinFolder() + GetSkinFile(), manager_.get(), this);
  } else {
    QLOG_WARN("skin: no skin archive; the window [%s] is built without a skin.", GetWindowClassName().c_str());
  }
  // The builder has filled the font table by now, and no text has been laid out yet, so the alias
  // can still take effect for the first layout.
  const FontSpec* font = manager_->Fonts().Get(manager_->Fonts().DefaultId());
  InstallFontAlias(font && !font->face.empty() ? font->face : std::string("sans-serif"));
  manager_->AttachRoot(std::move(root));
  UiPoint size = manager_->Window().size;
  // One missing dimension is enough to replace both, since a canvas needs a positive width and
  // height.
  if (size.x <= 0 || size.y <= 0) size = UiPoint{320, 240};
  manager_->SetClientSize(size);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, title.c_str());
  gtk_window_set_role(window_, GetWindowClassName().c_str());
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_resizable(window_, FALSE);
  if (parent) gtk_window_set_transient_for(window_, parent);
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  // Transparency needs both an RGBA visual and a running compositor. The answer is fixed here for
  // the life of the window, and the visual has to be set before the window is realized.
  composited_ = rgba && gdk_screen_is_composited(screen);
  if (composited_) gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
  // Keeps GTK from painting the theme background, which would cover the transparent margin that
  // OnWindowDraw clears.
  gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  QLOG_INFO("window [%s]: %s.", GetWindowClassName().c_str(),
            composited_ ? "compositing, round corners and shadow" : "no compositor, plain rectangle");
  std::string icon;
  if (manager_->Images().ReadBytes("res:ICON:101", &icon)) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.data()), icon.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // The loader owns the pixbuf and the window takes its own reference, so releasing the loader
      // below does not take the icon away.
      gtk_window_set_icon(window_, gdk_pixbuf_loader_get_pixbuf(loader));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  // The canvas sits inside the margin and the window is larger by twice that amount: a client of
  // 320 x 240 with a margin of 11 makes a window of 342 x 262. The native fields get the same
  // offset, so they line up with the painted controls.
  int m = Margin();
  fixed_ = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(window_), fixed_);
  canvas_ = CanvasAccessible::NewCanvas(*manager_);
  gtk_widget_set_can_focus(canvas_, TRUE);
  gtk_widget_set_has_tooltip(canvas_, TRUE);
  // A drawing area does not receive pointer events unless it asks for them.
  gtk_widget_add_events(canvas_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                     GDK_LEAVE_NOTIFY_MASK);
  gtk_widget_set_size_request(canvas_, size.x, size.y);
  gtk_fixed_put(GTK_FIXED(fixed_), canvas_, m, m);
  gtk_window_set_default_size(window_, size.x + 2 * m, size.y + 2 * m);
  // A starting name only; UpdateAccessibleName replaces it when a painted control gets the focus.
  atk_object_set_name(gtk_widget_get_accessible(canvas_), title.c_str());

  g_signal_connect(window_, "draw", G_CALLBACK(&OnWindowDraw), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&OnKeyPress), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&OnDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&OnDestroy), this);
  g_signal_connect(canvas_, "draw", G_CALLBACK(&OnDraw), this);
  g_signal_connect(canvas_, "button-press-event", G_CALLBACK(&OnButtonPress), this);
  g_signal_connect(canvas_, "button-release-event", G_CALLBACK(&OnButtonRelease), this);
  g_signal_connect(canvas_, "motion-notify-event", G_CALLBACK(&OnMotion), this);
  g_signal_connect(canvas_, "leave-notify-event", G_CALLBACK(&OnLeave), this);
  g_signal_connect(canvas_, "query-tooltip", G_CALLBACK(&OnQueryTooltip), this);

  // The fields must exist before the change and resize handlers are installed, because both of
  // those use them without a check.
  fields_ = std::make_unique<CNativeFields>(*manager_, fixed_, m, m);
  fields_->Build();
  gtk_widget_show(fixed_);
  gtk_widget_show(canvas_);

  manager_->SetRedrawHandler([this] {
    if (canvas_) gtk_widget_queue_draw(canvas_);
  });
  // Any change refreshes all fields and registered widgets, whichever control caused it, so the
  // control argument is unused.
  manager_->SetChangeHandler([this](CControlUI*) {
    fields_->SyncAll();
    for (const auto& sync : widgetSyncs_) sync();
  });
  manager_->SetResizeHandler([this](UiPoint s) {
    int mm = Margin();
    // A non-resizable GTK window takes its size from what its content requests, so the canvas
    // request has to change too; resizing the window alone would not shrink it.
    gtk_widget_set_size_request(canvas_, s.x, s.y);
    fields_->SyncAll();  // first, so fields below a smaller height stop asking for room
    for (const auto& sync : widgetSyncs_) sync();
    gtk_window_resize(window_, s.x + 2 * mm, s.y + 2 * mm);
  });
  manager_->SetPopupHandler([this](CComboUI* combo) { OpenList(combo); });
  manager_->Queue()->SetMessageHandler([this](uint32_t msg, uintptr_t w, intptr_t l) {
    // A posted message has no caller waiting for an answer, so the flag is dropped after the call.
    bool handled = true;
    HandleCustomMessage(msg, w, l, handled);
  });
  manager_->AddNotifier(this);
  // Runs last, when widgets, handlers and notifier are all in place, so an override can use any of
  // them. The window is still hidden; ShowWindow makes it appear.
  InitWindow();
  return true;
}

void WindowImplBase::ShowWindow(bool show) {
  if (!window_ || destroyed_) return;
  if (show) gtk_widget_show(GTK_WIDGET(window_));
  else gtk_widget_hide(GTK_WIDGET(window_));
}

// Destroying the widget runs OnDestroy and then OnFinalMessage, which may delete this object.
// Callers must not touch the object afterwards.
void WindowImplBase::Close() {
  if (window_ && !destroyed_) gtk_widget_destroy(GTK_WIDGET(window_));
}

// Changes just the manager's client size; the widgets follow through the resize handler that
// Create installed.
void WindowImplBase::ResizeClient(int w, int h) {
  if (manager_) manager_->SetClientSize(UiPoint{w, h});
}

bool WindowImplBase::CenterWindow() { return window_ && !destroyed_ && CenterWindowOnScreen(window_); }

// False before Create; afterwards the answer is the queue's own. Messages taken from the queue
// arrive in HandleCustomMessage.
bool WindowImplBase::PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return manager_ && manager_->Queue()->PostMessage(message, wParam, lParam);
}

GtkWidget* WindowImplBase::NativeField(const CControlUI* control) const {
  return fields_ ? fields_->WidgetOf(control) : nullptr;
}

// Only clicks go further here. A window that wants timers, item selections or text changes has to
// handle them in its own override.
void WindowImplBase::Notify(TNotifyUI& msg) {
  if (msg.sType == kNotifyClick) OnClick(msg);
}

int WindowImplBase::OnNcHitTest(UiPoint point) {
  return manager_->InCaption(point) ? HTCAPTION : HTCLIENT;
}

int WindowImplBase::OnWindowDraw(GtkWidget* widget, void* crp, void* data) {
  auto* self = static_cast<WindowImplBase*>(data);
  auto* cr = static_cast<cairo_t*>(crp);
  if (!self->composited_) return FALSE;
  cairo_save(cr);
  // The SOURCE operator replaces the pixels together with their alpha. With the default operator,
  // painting a fully transparent colour would change nothing.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  const WindowAttributes& a = self->manager_->Window();
  if (a.showShadow && a.shadowSize > 0) {
    // The shadow: rounded bands growing outwards, fading to nothing.
    int m = self->Margin();
    UiPoint size = self->manager_->GetClientSize();
    double darkness = a.shadowDarkness / 255.0;
    UiColor c = a.shadowColor;
    double radius = std::max(a.shadowCorner.left, a.roundCorner.x);
    // Each pass fills a whole rounded box, not a ring, from the largest to the smallest, so
    // opacity adds up towards the window. With a size of 4 and full darkness, the outermost box
    // has t = 0.2 and alpha 0.016, the innermost t = 0.8 and alpha 0.256.
    for (int i = a.shadowSize; i >= 1; --i) {
      double t = 1.0 - static_cast<double>(i) / (a.shadowSize + 1);
      cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                            darkness * t * t / 2.5);
      RoundRectPath(cr, m + a.shadowPosition.x - i, m + a.shadowPosition.y - i, size.x + 2 * i, size.y + 2 * i,
                    radius + i);
      cairo_fill(cr);
    }
  }
  (void)widget;
  // FALSE lets GTK go on to draw the children, which puts the canvas on top of the shadow.
  return FALSE;
}

int WindowImplBase::OnDraw(GtkWidget*, void* crp, void* data) {
  auto* self = static_cast<WindowImplBase*>(data);
  auto* cr = static_cast<cairo_t*>(crp);
  if (!self->composited_) {
    // No transparency: the corners outside the rounding are the skin's white.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
  }
  self->manager_->Paint(cr, true);
  return TRUE;
}

int WindowImplBase::OnButtonPress(GtkWidget*, void* ev, void* data) {
  auto* self = static_cast<WindowImplBase*>(data);
  auto* e = static_cast<GdkEventButton*>(ev);
  if (e->type != GDK_BUTTON_PRESS || e->button != 1) return TRUE;  // double clicks and other buttons: nothing
  UiPoint p{static_cast<int>(e->x), static_cast<int>(e->y)};
  if (self->OnNcHitTest(p) == HTCAPTION) {
    // The window manager takes over the pointer from here, so the manager is not told about the
    // press. Root coordinates are needed because the window itself moves during the drag.
    gtk_window_begin_move_drag(self->window_, static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                               static_cast<gint>(e->y_root), e->time);
    return TRUE;
  }
  CControlUI* before = self->manager_->GetFocus();
  self->manager_->OnButtonDown(p);
  // The one case left alone is a press that keeps the manager's focus while a native field holds
  // the keyboard. The old pointer is only compared, not used.
  if (self->manager_->GetFocus() != before || !self->fields_->FocusedField()) self->AfterFocusMove();
  return TRUE;
}

int WindowImplBase::OnButtonRelease(GtkWidget*, void* ev, void* data) {
  auto* self = static_cast<WindowImplBase*>(data);
  auto* e = static_cast<GdkEventButton*>(ev);
  if (e->button == 1) self->manager_->OnButtonUp(UiPoint{static_cast<int>(e->x), static_cast<int>(e->y)});
  return TRUE;
}

int WindowImplBase::OnMotion(GtkWidget*, void* ev, void* data) {
  auto* e = static_cast<GdkEventMotion*>(ev);
  static_cast<WindowImplBase*>(data)->manager_->OnMouseMove(UiPoint{static_cast<int>(e->x), static_cast<int>(e->y)});
  return FALSE;
}

int WindowImplBase::OnLeave(GtkWidget*, void*, void* data) {
  static_cast<WindowImplBase*>(data)->manager_->OnMouseLeave();
  return FALSE;
}

int WindowImplBase::OnQueryTooltip(GtkWidget*, int x, int y, int, void* tooltip, void* data) {
  auto* self = static_cast<WindowImplBase*>(data);
  // Climbs from the control under the pointer to its ancestors, so a child without a tooltip shows
  // that of the nearest parent that has one.
  for (CControlUI* c = self->manager_->FindControlAt(UiPoint{x, y}, kFindVisible); c; c = c->GetParent()) {
    std::string tip = c->GetToolTip();
    if (!tip.empty()) {
      gtk_tooltip_set_text(static_cast<GtkTooltip*>(tooltip), tip.c_str());
      return TRUE;
    }
  }
  return FALSE;
}

// Connected to the window, this handler sees a key before the focused widget does; returning FALSE
// passes the key on, for instance to a native field. Alt+F4 is taken first, then
// ResponseDefaultKeyEvent may claim the key, and what remains is handled by kind.
int WindowImplBase::OnKeyPress(GtkWidget*, void* ev, void* data) {
  auto* self = static_cast<WindowImplBase*>(data);
  auto* e = static_cast<GdkEventKey*>(ev);
  if (e->keyval == GDK_KEY_F4 && (e->state & GDK_MOD1_MASK)) {
    self->SystemClose();
    return TRUE;
  }
  UiKey key = KeyOf(e->keyval);
  if (self->ResponseDefaultKeyEvent(key)) return TRUE;
  bool shift = (e->state & GDK_SHIFT_MASK) || e->keyval == GDK_KEY_ISO_Left_Tab;
  switch (key) {
    case UiKey::kTab:
      if (self->manager_->MoveFocus(shift)) self->AfterFocusMove();
      // Consumed even when the focus did not move, so that GTK's own focus chain does not run
      // beside the manager's.
      return TRUE;
    case UiKey::kEnter:
    case UiKey::kSpace:
      if (self->fields_->FocusedField()) return FALSE;  // the field's own key
      return self->manager_->OnKey(key, shift) ? TRUE : FALSE;
    default:
      return FALSE;
  }
}

int WindowImplBase::OnDelete(GtkWidget*, void*, void* data) {
  static_cast<WindowImplBase*>(data)->SystemClose();
  // TRUE stops GTK from destroying the window by itself; whether it closes was decided in
  // SystemClose.
  return TRUE;
}

// Shared by Alt+F4 and the window manager's close request. An OnSysCommand that sets handled keeps
// the window open or closes it in its own way; otherwise Close destroys it.
void WindowImplBase::SystemClose() {
  bool handled = false;
  OnSysCommand(SC_CLOSE, handled);
  if (!handled) Close();
}

void WindowImplBase::OnDestroy(GtkWidget*, void* data) {
  auto* self = static_cast<WindowImplBase*>(data);
  // GTK can emit destroy more than once for a widget, and OnFinalMessage must run a single time.
  if (self->destroyed_) return;
  self->destroyed_ = true;
  // The queue is closed and the handlers are cleared because their lambdas hold this object and
  // reach for widgets that are going away.
  self->manager_->Queue()->Close();
  self->manager_->SetRedrawHandler(nullptr);
  self->manager_->SetChangeHandler(nullptr);
  self->manager_->SetResizeHandler(nullptr);
  self->manager_->SetPopupHandler(nullptr);
  self->canvas_ = nullptr;
  self->OnFinalMessage();  // may delete the object: nothing after this
}

// Makes GTK's keyboard focus follow the manager's. Without this step, typing would still go to the
// previous native field after the focus had moved to a painted control.
void WindowImplBase::AfterFocusMove() {
  CControlUI* focus = manager_->GetFocus();
  if (focus && fields_->WidgetOf(focus)) {
    fields_->Focus(focus);
  } else if (canvas_) {
    gtk_widget_grab_focus(canvas_);
  }
  UpdateAccessibleName();
  if (canvas_) gtk_widget_queue_draw(canvas_);
}

void WindowImplBase::UpdateAccessibleName() {
  CControlUI* focus = manager_->GetFocus();
  // A control with a native field is announced by that field's own accessible object, so the
  // canvas keeps its name and role.
  if (!focus || !canvas_ || fields_->WidgetOf(focus)) return;
  // The canvas speaks for the control that has the focus: its text, else
  // its tooltip, else its name.
  std::string name = ParseMarkup(focus->GetText()).text;
  if (name.empty()) name = focus->GetToolTip();
  if (name.empty()) name = focus->GetName();
  AtkObject* acc = gtk_widget_get_accessible(canvas_);
  atk_object_set_name(acc, name.c_str());
  // One canvas object stands for different controls in turn, so the role is set again with each
  // name; classes other than these two are announced as push buttons.
  atk_object_set_role(acc, focus->GetClass() == "CheckBox" ? ATK_ROLE_CHECK_BOX
                           : focus->GetClass() == "Combo"  ? ATK_ROLE_COMBO_BOX
                                                           : ATK_ROLE_PUSH_BUTTON);
}

// Shows the combo's items as a GTK menu below it. Choosing a row calls UserSelected with its
// index; dismissing the menu changes nothing. The canvas must be realized, since the menu is
// placed relative to its GDK window.
void WindowImplBase::OpenList(CComboUI* combo) {
  if (!canvas_ || !gtk_widget_get_window(canvas_)) return;
  GtkWidget* menu = gtk_menu_new();
  UiRect r = combo->GetPos();
  UiPoint drop = combo->GetDropBoxSize();
  std::vector<std::string> items = combo->Items();
  // A drop width of 0 or less means the list is as wide as the combo.
  int width = drop.x > 0 ? drop.x : r.Width();
  char css[512];
  auto rgb = [](UiColor c) {
    char b[32];
    // The alpha byte is cut off, as this CSS form has six digits: 0xFF1398F0 becomes #1398F0.
    std::snprintf(b, sizeof b, "#%06X", c & 0xFFFFFF);
    return std::string(b);
  };
  std::snprintf(css, sizeof css,
                "menu { padding: 1px 0; background-color: #FFFFFF; }"
                " menuitem { min-height: 32px; padding: 0 8px; color: %s; }"
                " menuitem:hover { background-color: %s; }"
                " menuitem.qel-selected { background-color: %s; color: #FFFFFF; }",
                rgb(combo->GetItemTextColor()).c_str(), rgb(combo->GetItemHotBkColor()).c_str(),
                rgb(combo->GetItemSelectedBkColor()).c_str());
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  auto style = [provider](GtkWidget* w) {
    // A provider added to one style context does not reach child widgets, so the menu and each
    // item get it separately.
    gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  };
  style(menu);
  int selected = combo->GetCurSel();
  for (size_t i = 0; i < items.size(); ++i) {
    GtkWidget* item = gtk_menu_item_new_with_label(items[i].c_str());
    style(item);
    if (static_cast<int>(i) == selected) gtk_style_context_add_class(gtk_widget_get_style_context(item), "qel-selected");
    g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                            auto* choice = static_cast<ListChoice*>(p);
                            choice->combo->UserSelected(choice->index);
                          }),
                          new ListChoice{combo, static_cast<int>(i)},
                          [](gpointer p, GClosure*) { delete static_cast<ListChoice*>(p); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  // The style contexts hold their own references, so the provider lives as long as the menu's
  // widgets.
  g_object_unref(provider);
  gtk_widget_set_size_request(menu, width, -1);
  gtk_menu_attach_to_widget(GTK_MENU(menu), canvas_, nullptr);
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkWidget* m, gpointer) {
                     // GTK deactivates the menu before it activates the chosen item. Destroying
                     // the menu at once would lose the choice, so it waits for the idle callback.
                     g_idle_add([](gpointer w) {
                       gtk_widget_destroy(GTK_WIDGET(w));
                       return G_SOURCE_REMOVE;
                     }, m);
                   }),
                   nullptr);
  gtk_widget_show_all(menu);
  // The canvas has its own GDK window, so control coordinates fit without adding the margin. The
  // menu's top left corner is anchored to the combo's bottom left corner.
  GdkRectangle rect{r.left, r.top, r.Width(), r.Height()};
  gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(canvas_), &rect, GDK_GRAVITY_SOUTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
}

}  // namespace qel::ui
