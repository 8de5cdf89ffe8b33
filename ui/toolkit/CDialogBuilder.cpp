/*
 * Parses skin XML with pugixml and builds the control tree depth first. The static Create checks
 * the document, then hands its parts to one Builder, which writes window attributes and fonts
 * straight into the manager and returns the controls as an owned tree. The tree isn't attached to
 * the manager here, so setting attributes during the build triggers no redraws. Problems are
 * logged, and the build goes on with whatever remains usable.
 */
#include "ui/toolkit/CDialogBuilder.h"

#include <pugixml.hpp>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/log/CSimpleLog.h"
#include "ui/toolkit/CButtonUI.h"
#include "ui/toolkit/CCheckBoxUI.h"
#include "ui/toolkit/CComboUI.h"
#include "ui/toolkit/CContainerUI.h"
#include "ui/toolkit/CEditUI.h"
#include "ui/toolkit/CHorizontalLayoutUI.h"
#include "ui/toolkit/CLabelUI.h"
#include "ui/toolkit/CPaintManagerUI.h"
#include "ui/toolkit/CProgressUI.h"
#include "ui/toolkit/CRichEditUI.h"
#include "ui/toolkit/CSkinArchive.h"
#include "ui/toolkit/CVerticalLayoutUI.h"

namespace qel::ui {

namespace {

// The sizes are compared first because a string_view need not end in a null character; strncasecmp
// then stays within both strings.
bool Is(std::string_view a, const char* b) { return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0; }

// State of one build. The control count and the flag for the limit warning live here so that they
// span the whole recursion.
class Builder {
 public:
  Builder(CPaintManagerUI* manager, IDialogBuilderCallback* callback) : manager_(manager), callback_(callback) {}

  void ReadWindow(const pugi::xml_node& w) {
    WindowAttributes& a = manager_->Window();
    for (const pugi::xml_attribute& at : w.attributes()) {
      std::string_view n = at.name(), v = at.value();
      // Each branch parses, checks the range and stores only on success, so a rejected value
      // leaves the manager's earlier setting in place. The shared warning after the chain reports
      // the failure.
      bool ok = true;
      if (n == "size") {
        auto p = ParsePair(v);
        ok = p && p->x > 0 && p->y > 0 && p->x <= kMaxSkinCoordinate && p->y <= kMaxSkinCoordinate;
        if (ok) a.size = *p;
      } else if (n == "roundcorner") {
        auto p = ParsePair(v);
        ok = p && p->x >= 0 && p->y >= 0 && p->x <= 256 && p->y <= 256;
        if (ok) a.roundCorner = *p;
      } else if (n == "showshadow") {
        auto b = ParseBool(v);
        ok = b.has_value();
        if (ok) a.showShadow = *b;
      } else if (n == "shadowcolor") {
        auto c = ParseColor(v);
        ok = c.has_value();
        if (ok) a.shadowColor = *c;
      } else if (n == "shadowdarkness") {
        auto d = ParseBoundedInt(v, 0, 255);
        ok = d.has_value();
        if (ok) a.shadowDarkness = *d;
      } else if (n == "shadowposition") {
        auto p = ParsePair(v);
        // Offsets may be negative, moving the shadow left or up, so the limit is on the absolute
        // value: -64 to 64.
        ok = p && std::abs(p->x) <= 64 && std::abs(p->y) <= 64;
        if (ok) a.shadowPosition = *p;
      } else if (n == "shadowsize") {
        auto s = ParseBoundedInt(v, 0, 64);
        ok = s.has_value();
        if (ok) a.shadowSize = *s;
      } else if (n == "shadowcorner") {
        auto r = ParseRect(v);
        // The four numbers are checked one by one; unlike a control's pos, right is not required
        // to be at least left.
        ok = r && r->left >= 0 && r->top >= 0 && r->right >= 0 && r->bottom >= 0 && r->right <= 256 && r->bottom <= 256;
        if (ok) a.shadowCorner = *r;
      } else if (n == "caption") {
        auto r = ParseRect(v);
        ok = r && r->left >= 0 && r->top >= 0 && r->right >= 0 && r->bottom >= 0 && r->right <= kMaxSkinCoordinate &&
             r->bottom <= kMaxSkinCoordinate;
        if (ok) a.caption = *r;
      } else if (n == "linkcolor") {
        auto c = ParseColor(v);
        ok = c.has_value();
        if (ok) a.linkColor = *c;
      } else {
        QLOG_WARN("skin: unknown window attribute [%s]; ignored.", at.name());
        continue;
      }
      if (!ok) QLOG_WARN("skin: window attribute %s=[%s] is not usable; ignored.", at.name(), at.value());
    }
  }

  void ReadFont(const pugi::xml_node& f) {
    FontSpec spec;
    // Id and size must both be usable or the whole font is skipped. The remaining attributes are
    // optional: pugixml returns an empty string for a missing name and false for a missing flag.
    auto id = ParseBoundedInt(f.attribute("id").value(), 0, 1000);
    auto size = ParseBoundedInt(f.attribute("size").value(), 1, 200);
    if (!id || !size) {
      QLOG_WARN("skin: font id=[%s] size=[%s] is not usable; skipped.", f.attribute("id").value(),
                f.attribute("size").value());
      return;
    }
    spec.face = f.attribute("name").value();
    spec.size = *size;
    spec.bold = f.attribute("bold").as_bool();
    spec.italic = f.attribute("italic").as_bool();
    spec.underline = f.attribute("underline").as_bool();
    manager_->Fonts().Add(*id, std::move(spec), f.attribute("default").as_bool());
  }

  // Builds one element and its subtree, or returns nullptr if the element is skipped. The caller
  // passes depth 1 for the root, so 64 nested levels are accepted and the 65th is dropped.
  std::unique_ptr<CControlUI> Build(const pugi::xml_node& node, int depth) {
    std::string_view tag = node.name();
    // The depth test also bounds the recursion. It cuts only the branch that is too deep, and
    // shallower siblings are still built, whereas a full control count stops every later element.
    // Either way the warning is logged once per build.
    if (depth > CDialogBuilder::kMaxDepth || count_ >= CDialogBuilder::kMaxControls) {
      if (!limitLogged_) QLOG_WARN("skin: more than %d controls or %d levels; the rest is skipped.",
                                   CDialogBuilder::kMaxControls, CDialogBuilder::kMaxDepth);
      limitLogged_ = true;
      return nullptr;
    }
    std::unique_ptr<CControlUI> c = CDialogBuilder::CreateBuiltin(tag);
    // The callback is asked only for tags the toolkit doesn't know, so it can't replace a built-in
    // control.
    if (!c && callback_) c = callback_->CreateControl(tag);
    if (!c) {
      QLOG_WARN("skin: unknown tag <%s> (offset %lld); skipped with its children.", node.name(),
                static_cast<long long>(node.offset_debug()));
      return nullptr;
    }
    // Counted only after creation, so unknown tags don't use up the limit.
    ++count_;
    for (const pugi::xml_attribute& at : node.attributes()) {
      std::string_view n = at.name();
      // The name is not a property that SetAttribute handles, so it is set directly, before the
      // control joins its parent.
      if (n == "name") {
        c->SetName(at.value());
        continue;
      }
      switch (c->SetAttribute(n, at.value())) {
        case AttributeResult::kApplied:
          break;
        case AttributeResult::kUnknown:
          QLOG_WARN("skin: <%s name=\"%s\"> has an unknown attribute [%s]; ignored.", node.name(),
                    node.attribute("name").value(), at.name());
          break;
        case AttributeResult::kBadValue:
          QLOG_WARN("skin: <%s name=\"%s\"> %s=[%s] is not usable; ignored.", node.name(),
                    node.attribute("name").value(), at.name(), at.value());
          break;
      }
    }
    // Null for anything but a combo. The cast is done once, ahead of the loop over the children.
    auto* combo = dynamic_cast<CComboUI*>(c.get());
    for (const pugi::xml_node& child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      // List entries become strings in the combo, not child controls, so they don't count towards
      // kMaxControls. Outside a combo the same tag goes through Build like any other element.
      if (combo && Is(child.name(), "ListLabelElement")) {
        combo->AddItem(child.attribute("text").value());
        continue;
      }
      // A skipped child leaves its parent and siblings intact.
      if (auto built = Build(child, depth + 1)) c->Add(std::move(built));
    }
    return c;
  }

 private:
  CPaintManagerUI* manager_;
  IDialogBuilderCallback* callback_;
  int count_ = 0;
  bool limitLogged_ = false;
};

}  // namespace

// Returns a control with its constructor's defaults; Build applies the attributes. "Label" and
// "Text" create the same class.
std::unique_ptr<CControlUI> CDialogBuilder::CreateBuiltin(std::string_view tag) {
  if (Is(tag, "Control")) return std::make_unique<CControlUI>();
  if (Is(tag, "Label") || Is(tag, "Text")) return std::make_unique<CLabelUI>();
  if (Is(tag, "Button")) return std::make_unique<CButtonUI>();
  if (Is(tag, "CheckBox")) return std::make_unique<CCheckBoxUI>();
  if (Is(tag, "Edit")) return std::make_unique<CEditUI>();
  if (Is(tag, "RichEdit")) return std::make_unique<CRichEditUI>();
  if (Is(tag, "Combo")) return std::make_unique<CComboUI>();
  if (Is(tag, "Progress")) return std::make_unique<CProgressUI>();
  if (Is(tag, "Container")) return std::make_unique<CContainerUI>();
  if (Is(tag, "VerticalLayout")) return std::make_unique<CVerticalLayoutUI>();
  if (Is(tag, "HorizontalLayout")) return std::make_unique<CHorizontalLayoutUI>();
  return nullptr;
}

std::unique_ptr<CControlUI> CDialogBuilder::Create(std::string_view xml, CPaintManagerUI* manager,
                                                   IDialogBuilderCallback* callback) {
  pugi::xml_document doc;
  // load_buffer parses its own copy, so the caller's buffer is left unmodified. The encoding is
  // fixed to UTF-8 instead of being detected.
  pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) {
    QLOG_WARN("skin: the skin file is not XML (%s at offset %lld).", r.description(),
              static_cast<long long>(r.offset));
    return nullptr;
  }
  pugi::xml_node window = doc.document_element();
  // Both early returns come before the Builder exists, so a file that fails here leaves the
  // manager's window settings and fonts unchanged.
  if (!Is(window.name(), "Window")) {
    QLOG_WARN("skin: the skin file's root is <%s>, not <Window>.", window.name());
    return nullptr;
  }
  Builder b(manager, callback);
  b.ReadWindow(window);
  std::unique_ptr<CControlUI> root;
  for (const pugi::xml_node& child : window.children()) {
    if (child.type() != pugi::node_element) continue;
    // Fonts are read wherever they stand among the window's children, even after the root control.
    if (Is(child.name(), "Font")) {
      b.ReadFont(child);
    } else if (root) {
      QLOG_WARN("skin: a second root control <%s> is skipped.", child.name());
    } else {
      root = b.Build(child, 1);
    }
  }
  if (!root) QLOG_WARN("skin: the skin file holds no control.");
  return root;
}

std::unique_ptr<CControlUI> CDialogBuilder::Create(const CSkinArchive& archive, std::string_view file,
                                                   CPaintManagerUI* manager, IDialogBuilderCallback* callback) {
  std::string xml;
  if (!archive.Read(file, &xml)) {
    // The precision argument bounds the output, because the file name need not end in a null
    // character.
    QLOG_WARN("skin: the archive holds no usable [%.*s].", static_cast<int>(file.size()), file.data());
    return nullptr;
  }
  return Create(xml, manager, callback);
}

}  // namespace qel::ui
