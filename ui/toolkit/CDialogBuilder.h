// The skin reader: turns a skin file (XML) into controls, window attributes
// and fonts. It only creates and configures controls; what they do is theirs
// and the window's. Bad input never stops it: the window is built as far as
// it goes and each problem gets one log line (an unknown tag is skipped with
// its children, an unknown attribute or a bad value is ignored).
#pragma once

#include <memory>
#include <string_view>

#include "ui/toolkit/CControlUI.h"

namespace qel::ui {

class CPaintManagerUI;
class CSkinArchive;

// Creates controls for tags outside the toolkit ("WebBrowserEx").
class IDialogBuilderCallback {
 public:
  virtual ~IDialogBuilderCallback() = default;
  // A new control, or nullptr when the tag is not known here either.
  virtual std::unique_ptr<CControlUI> CreateControl(std::string_view tag) = 0;
};

class CDialogBuilder {
 public:
  static constexpr int kMaxDepth = 64;
  static constexpr int kMaxControls = 4096;

  // Reads `xml`: the root element "Window" gives the window attributes and
  // the fonts (into `manager`); its first control element is the root of
  // the returned tree (nullptr when there is none).
  static std::unique_ptr<CControlUI> Create(std::string_view xml, CPaintManagerUI* manager,
                                            IDialogBuilderCallback* callback);
  // The same with `file` read from the archive; nullptr (logged) when the
  // archive lacks it.
  static std::unique_ptr<CControlUI> Create(const CSkinArchive& archive, std::string_view file,
                                            CPaintManagerUI* manager, IDialogBuilderCallback* callback);
  // A toolkit control for a tag (compared without case); nullptr when unknown.
  static std::unique_ptr<CControlUI> CreateBuiltin(std::string_view tag);
};

}  // namespace qel::ui
