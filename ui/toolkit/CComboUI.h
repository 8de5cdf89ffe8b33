// A drop-down list of text items (the skin's ListLabelElement children).
// On a display, pressing it opens a real popup list placed under it (the
// window provides that); choosing an item there raises "itemselect".
// Programmatic selection (SelectItem) raises nothing.
#pragma once

#include <vector>

#include "ui/toolkit/CButtonUI.h"

namespace qel::ui {

class CComboUI : public CButtonUI {
 public:
  CComboUI();
  std::string_view GetClass() const override { return "Combo"; }

  // Items, any thread.
  int GetCount() const;
  std::string GetItemText(int index) const;  // empty when out of range
  void AddItem(std::string text);
  bool RemoveAt(int index);                  // the selection follows its item
  void RemoveAll();
  bool SelectItem(int index);                // -1 clears the selection
  int GetCurSel() const;
  std::vector<std::string> Items() const;

  UiPoint GetDropBoxSize() const;            // width, height of the popup list
  void SetDropBoxSize(UiPoint size);
  UiColor GetItemSelectedBkColor() const;
  void SetItemSelectedBkColor(UiColor color);
  UiColor GetItemHotBkColor() const;
  void SetItemHotBkColor(UiColor color);
  UiColor GetItemTextColor() const;

  // UI thread: the user chose `index` in the popup.
  void UserSelected(int index);

  AttributeResult SetAttribute(std::string_view name, std::string_view value) override;
  void Activate() override;
  void DoPaint(CRenderContext& ctx) override;

 private:
  std::vector<std::string> items_ GUARDED_BY(mu_);
  int selected_ GUARDED_BY(mu_) = -1;
  UiPoint dropBox_ GUARDED_BY(mu_){0, 150};
  UiColor itemSelectedBk_ = 0xFF1398F0;
  UiColor itemHotBk_ = 0xFFAFDCFA;
  UiColor itemText_ = 0xFF333333;
};

}  // namespace qel::ui
