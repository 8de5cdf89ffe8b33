/*
 * Lays GTK widgets over the drawn edit controls and keeps both sides in step. Build walks the
 * control tree and makes a Field for each edit control; Sync copies text and state from the
 * control to its widget and ends in Style, which turns font and colours into CSS. The way back
 * runs through the "changed" handlers, which pass the user's text to UserEdited unless
 * Field::syncing is set. The signals carry raw pointers to the Field and to this object, so both
 * must live as long as the widgets can emit.
 */
#include "ui/toolkit/CNativeFields.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "ui/toolkit/CEditUI.h"
#include "ui/toolkit/CFontTable.h"
#include "ui/toolkit/CPaintManagerUI.h"

namespace qel::ui {

namespace {

// The colour holds alpha in its top byte, then red, green and blue: 0xFF1398F0 becomes
// rgba(19,152,240,1.000).
std::string Css(UiColor c) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "rgba(%u,%u,%u,%.3f)", (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF,
                ((c >> 24) & 0xFF) / 255.0);
  return buf;
}

void CollectFields(CControlUI* c, std::vector<CEditUI*>* out) {
  if (auto* e = dynamic_cast<CEditUI*>(c)) out->push_back(e);
  for (auto& child : c->Children()) CollectFields(child.get(), out);
}

}  // namespace

CNativeFields::CNativeFields(CPaintManagerUI& manager, GtkWidget* fixed, int offsetX, int offsetY)
    : manager_(manager), fixed_(fixed), offsetX_(offsetX), offsetY_(offsetY) {}

// Only the references to the CSS providers are dropped here; the widgets belong to the GtkFixed
// they were put in.
CNativeFields::~CNativeFields() {
  for (auto& [control, f] : fields_) {
    if (f->css) g_object_unref(f->css);
  }
}

void CNativeFields::Build() {
  std::vector<CEditUI*> edits;
  if (manager_.GetRoot()) CollectFields(manager_.GetRoot(), &edits);
  for (CEditUI* e : edits) {
    // The signal handlers keep the Field's address. It lives on the heap, so moving the unique_ptr
    // into the map below leaves that address valid.
    auto f = std::make_unique<Field>();
    f->control = e;
    if (e->IsMultiLine()) {
      GtkWidget* view = gtk_text_view_new();
      gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
      gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 4);
      gtk_text_view_set_top_margin(GTK_TEXT_VIEW(view), 4);
      GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
      // Lines wrap, so there is no sideways scrolling; the vertical bar appears only when the text
      // is taller than the field.
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
      gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
      gtk_container_add(GTK_CONTAINER(scroll), view);
      f->frame = scroll;
      // The prompt text over the empty view; it takes no input.
      GtkWidget* overlay = gtk_overlay_new();
      gtk_container_add(GTK_CONTAINER(overlay), scroll);
      f->prompt = gtk_label_new(nullptr);
      gtk_widget_set_halign(f->prompt, GTK_ALIGN_START);
      gtk_widget_set_valign(f->prompt, GTK_ALIGN_START);
      gtk_widget_set_margin_start(f->prompt, 6);
      gtk_widget_set_margin_top(f->prompt, 4);
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay), f->prompt);
      gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), f->prompt, TRUE);
      f->input = view;
      f->outer = overlay;
      // The buffer, not the view, emits "changed", so the handler gets the Field to find its way
      // back to the view and the prompt.
      g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(&OnBufferChanged),
                       f.get());
    } else {
      f->input = f->outer = gtk_entry_new();
      gtk_entry_set_has_frame(GTK_ENTRY(f->input), FALSE);
      g_signal_connect(f->input, "changed", G_CALLBACK(&OnEntryChanged), f.get());
    }
    // This handler gets the whole object instead of a Field, because it needs manager_.
    g_signal_connect(f->input, "focus-in-event", G_CALLBACK(&OnFocusIn), this);
    gtk_widget_set_name(f->input, ("qel-field-" + e->GetName()).c_str());
    gtk_fixed_put(GTK_FIXED(fixed_), f->outer, 0, 0);
    // Must come before Sync, which hides the prompt or the whole field where needed; showing
    // everything afterwards would undo that.
    gtk_widget_show_all(f->outer);
    Style(*f);
    Sync(*f);
    fields_.emplace(e, std::move(f));
  }
}

void CNativeFields::Style(Field& f) {
  CEditUI* e = f.control;
  std::string css;
  // A negative font id takes the default font. An id the table does not know gives null, which
  // leads to sans-serif at 12 px.
  const FontSpec* font = manager_.Fonts().Get(e->GetFont() >= 0 ? e->GetFont() : manager_.Fonts().DefaultId());
  std::string family = font && !font->face.empty() ? "\"" + font->face + "\", sans-serif" : "sans-serif";
  int size = font ? font->size : 12;
  UiColor bk = e->GetBkColor();
  UiColor border = e->GetBorderColor();
  // A border colour of 0 means no border; with another colour the line is at least 1 px wide, even
  // for a border size of 0.
  int borderSize = border ? std::max(1, e->GetBorderSize()) : 0;
  const std::string fontCss = "font-family: " + family + "; font-size: " + std::to_string(size) +
                              "px; font-weight: " + (font && font->bold ? "bold" : "normal") + ";";
  // A background of 0 counts as unset and becomes opaque white.
  const std::string back = Css(bk ? bk : 0xFFFFFFFF);
  const std::string frameCss = "border-style: solid; border-width: " + std::to_string(borderSize) +
                               "px; border-color: " + Css(border) + "; border-radius: 0; box-shadow: none;";
  if (f.frame) {
    // A text view: the scrolled window around it draws the border (the
    // view's own would be clipped by the window), and the prompt over it is
    // plain text without a box of its own.
    css = "scrolledwindow { background-color: " + back + "; " + frameCss + " }\n";
    css += "textview, textview text { " + fontCss + " color: " + Css(e->GetTextColor()) + "; caret-color: " +
           Css(e->GetTextColor()) + "; background-color: " + back +
           "; background-image: none; border-width: 0; padding: 0; outline-width: 0; }\n";
    css += "label { " + fontCss + " background: none; border-width: 0; padding: 0; }\n";
  } else {
    css = "* { " + fontCss + " color: " + Css(e->GetTextColor()) + "; caret-color: " + Css(e->GetTextColor()) +
          "; background-color: " + back + "; background-image: none; " + frameCss +
          " outline-width: 0; padding: 0 4px; min-height: 0; }\n";
  }
  css += "* selection { background-color: rgba(19,152,240,0.35); color: " + Css(e->GetTextColor()) + "; }\n";
  css += "*:disabled { color: " + Css(e->GetDisabledTextColor()) + "; }\n";
  css += "entry placeholder, label { color: " + Css(e->GetPromptColor()) + "; }\n";
  // Sync comes through here each time, so an unchanged sheet is not parsed again and causes no
  // restyling.
  if (css == f.cssText) return;
  f.cssText = css;
  // A provider added to a style context styles that widget alone, not its children, so input,
  // prompt and frame each get it. It is attached once; later changes only load new data into it.
  // An entry has neither prompt nor frame.
  if (!f.css) {
    f.css = gtk_css_provider_new();
    for (GtkWidget* w : {f.input, f.prompt, f.frame}) {
      if (w)
        gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(f.css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
  }
  gtk_css_provider_load_from_data(f.css, css.c_str(), -1, nullptr);
}

void CNativeFields::Sync(Field& f) {
  CEditUI* e = f.control;
  // The GTK setters below emit "changed" before they return. The flag makes the handlers ignore
  // that, otherwise a change by the program would be reported as the user's.
  f.syncing = true;
  std::string text = e->GetText();
  if (GTK_IS_ENTRY(f.input)) {
    if (text != gtk_entry_get_text(GTK_ENTRY(f.input))) gtk_entry_set_text(GTK_ENTRY(f.input), text.c_str());
    gtk_entry_set_placeholder_text(GTK_ENTRY(f.input), e->GetPromptText().c_str());
    gtk_editable_set_editable(GTK_EDITABLE(f.input), !e->IsReadOnly());
    TextAlign a = e->GetAlign();
    gtk_entry_set_alignment(GTK_ENTRY(f.input), a == TextAlign::kCenter ? 0.5f : a == TextAlign::kRight ? 1.0f : 0.0f);
  } else {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(f.input));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    char* now = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    // Replacing the content moves the cursor, so equal text is left alone. This matters while the
    // user types, as the control then already holds the same text.
    if (text != now) gtk_text_buffer_set_text(buffer, text.c_str(), -1);
    g_free(now);
    gtk_text_view_set_editable(GTK_TEXT_VIEW(f.input), !e->IsReadOnly());
    gtk_label_set_text(GTK_LABEL(f.prompt), e->GetPromptText().c_str());
    // Has to be done here as well, since OnBufferChanged returns early while syncing is set.
    gtk_widget_set_visible(f.prompt, text.empty());
  }
  f.syncing = false;
  std::string tip = e->GetToolTip();
  gtk_widget_set_tooltip_text(f.input, tip.empty() ? nullptr : tip.c_str());
  // Screen readers name the field by its tooltip, else its prompt, else its name.
  std::string name = !tip.empty() ? tip : !e->GetPromptText().empty() ? e->GetPromptText() : e->GetName();
  atk_object_set_name(gtk_widget_get_accessible(f.input), name.c_str());
  gtk_widget_set_sensitive(f.input, e->IsEnabled());
  // Clipped to the client area: a field below the current height (the
  // closed extension area) neither shows nor makes the window grow.
  UiRect r = e->GetPos();
  UiPoint client = manager_.GetClientSize();
  // A field from top 300 to bottom 330 in a client area 280 high gets bottom 280, a height of -20.
  // It is then hidden, and the size request below is held at 1 or more because a negative one is
  // not valid.
  r.right = std::min(r.right, client.x);
  r.bottom = std::min(r.bottom, client.y);
  gtk_fixed_move(GTK_FIXED(fixed_), f.outer, offsetX_ + r.left, offsetY_ + r.top);
  gtk_widget_set_size_request(f.outer, std::max(1, r.Width()), std::max(1, r.Height()));
  gtk_widget_set_visible(f.outer, e->IsShownInTree() && !r.Empty());
  Style(f);
}

void CNativeFields::SyncAll() {
  for (auto& [control, f] : fields_) Sync(*f);
}

GtkWidget* CNativeFields::WidgetOf(const CControlUI* control) const {
  auto it = fields_.find(control);
  return it == fields_.end() ? nullptr : it->second->input;
}

// GTK reports the focus only while the window itself has it, so in an inactive window the result
// is nullptr.
CEditUI* CNativeFields::FocusedField() const {
  for (auto& [control, f] : fields_) {
    if (gtk_widget_has_focus(f->input)) return f->control;
  }
  return nullptr;
}

// A control without a widget is ignored. When the widget gains the focus, OnFocusIn passes that on
// to the manager.
void CNativeFields::Focus(const CControlUI* control) {
  if (GtkWidget* w = WidgetOf(control)) gtk_widget_grab_focus(w);
}

void CNativeFields::OnEntryChanged(GtkWidget*, void* data) {
  auto* f = static_cast<Field*>(data);
  if (f->syncing) return;
  f->control->UserEdited(gtk_entry_get_text(GTK_ENTRY(f->input)));
}

void CNativeFields::OnBufferChanged(void*, void* data) {
  auto* f = static_cast<Field*>(data);
  if (f->syncing) return;
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(f->input));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  char* now = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  std::string text = now;
  g_free(now);
  // Hides the prompt with the first character typed and brings it back when the last one is
  // deleted.
  gtk_widget_set_visible(f->prompt, text.empty());
  f->control->UserEdited(std::move(text));
}

// Finds the field by its widget, since the signal hands over no Field. FALSE lets GTK go on with
// its own focus handling, such as showing the cursor.
int CNativeFields::OnFocusIn(GtkWidget* w, void*, void* data) {
  auto* self = static_cast<CNativeFields*>(data);
  for (auto& [control, f] : self->fields_) {
    if (f->input == w) self->manager_.SetFocus(f->control);
  }
  return FALSE;
}

}  // namespace qel::ui
