// The control tree without a display: lookup by name and point, click
// routing, Tab order and keys, timers, and the notifications of combo and
// edit. The trees are built in code, without any skin file.
#include <gtest/gtest.h>

#include "tests/toolkit/ToolkitFixture.h"
#include "ui/toolkit/CButtonUI.h"
#include "ui/toolkit/CCheckBoxUI.h"
#include "ui/toolkit/CComboUI.h"
#include "ui/toolkit/CContainerUI.h"
#include "ui/toolkit/CEditUI.h"
#include "ui/toolkit/CLabelUI.h"
#include "ui/toolkit/CPaintManagerUI.h"
#include "ui/toolkit/CVerticalLayoutUI.h"

namespace qel::ui {
namespace {

using test::Recorder;
using test::UiLoop;

template <typename T>
T* AddChild(CControlUI* parent, const std::string& name, UiRect pos) {
  auto c = std::make_unique<T>();
  c->SetName(name);
  c->SetPos(pos);
  T* raw = c.get();
  parent->Add(std::move(c));
  return raw;
}

// Root (mouse="false", whole window 200 x 100) holding, in drawing order:
//   Btn_A 0,0-50,50   Btn_Hidden over A's right half (hidden)
//   Btn_Off 60,0-110,50 (disabled)   Btn_D 120,0-170,50 under Lbl_Glass (mouse="false")
//   Lbl_Plain 0,60-50,90 (takes the mouse)   Panel 60,60-200,100 hidden, holding Btn_InHidden
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = std::make_unique<CVerticalLayoutUI>();
    root->SetName("Root");
    root->SetMouseEnabled(false);
    a = AddChild<CButtonUI>(root.get(), "Btn_A", {0, 0, 50, 50});
    AddChild<CButtonUI>(root.get(), "Btn_Hidden", {25, 0, 50, 50})->SetVisible(false);
    AddChild<CButtonUI>(root.get(), "Btn_Off", {60, 0, 110, 50})->SetEnabled(false);
    d = AddChild<CButtonUI>(root.get(), "Btn_D", {120, 0, 170, 50});
    AddChild<CLabelUI>(root.get(), "Lbl_Glass", {110, 0, 180, 50})->SetMouseEnabled(false);
    AddChild<CLabelUI>(root.get(), "Lbl_Plain", {0, 60, 50, 90});
    auto* panel = AddChild<CContainerUI>(root.get(), "Panel", {60, 60, 200, 100});
    panel->SetVisible(false);
    AddChild<CButtonUI>(panel, "Btn_InHidden", {60, 60, 100, 100});
    manager.SetClientSize({200, 100});
    manager.AttachRoot(std::move(root));
    manager.AddNotifier(&recorder);
    loop.RunFor(0);
  }

  std::string NameAt(int x, int y, unsigned flags = kFindForClick) {
    CControlUI* c = manager.FindControlAt({x, y}, flags);
    return c ? c->GetName() : "";
  }

  void Click(int x, int y) {
    manager.OnButtonDown({x, y});
    manager.OnButtonUp({x, y});
  }

  UiLoop loop;
  CPaintManagerUI manager;
  Recorder recorder;
  CButtonUI* a = nullptr;
  CButtonUI* d = nullptr;
};

TEST_F(TreeTest, FindsByNameAndByPointSkippingHiddenDisabledAndMouseTransparent) {
  EXPECT_EQ(manager.FindControl("Btn_D"), d);
  EXPECT_EQ(manager.FindControl("Btn_InHidden")->GetName(), "Btn_InHidden");
  EXPECT_EQ(manager.FindControl("Nothing"), nullptr);
  EXPECT_NE(manager.Find<CButtonUI>("Btn_A"), nullptr);
  EXPECT_EQ(manager.Find<CLabelUI>("Btn_A"), nullptr);

  struct Case {
    int x, y;
    const char* forClick;   // kFindForClick
    const char* anything;   // kFindVisible only
  } cases[] = {
      {10, 10, "Btn_A", "Btn_A"},
      {40, 10, "Btn_A", "Btn_A"},         // the hidden button over it is skipped
      {80, 10, "Root", "Btn_Off"},        // disabled: the background answers
      {130, 10, "Btn_D", "Lbl_Glass"},    // mouse="false" label over a button
      {175, 10, "Root", "Lbl_Glass"},
      {10, 70, "Lbl_Plain", "Lbl_Plain"},
      {80, 80, "Root", "Root"},           // inside the hidden panel
      {250, 10, "", ""},                  // outside the window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(NameAt(c.x, c.y), c.forClick);
    EXPECT_EQ(NameAt(c.x, c.y, kFindVisible), c.anything);
  }
}

TEST_F(TreeTest, ClicksAreRoutedByPointAndNeedTheReleaseOnTheSameControl) {
  Click(40, 10);    // Btn_A under a hidden button
  Click(80, 10);    // disabled: nothing
  Click(130, 10);   // Btn_D under a mouse-transparent label
  Click(10, 70);    // a label raises no click
  Click(80, 80);    // a button inside a hidden panel raises nothing
  manager.OnButtonDown({10, 10});
  manager.OnButtonUp({130, 10});  // released over another control: no click
  EXPECT_EQ(recorder.Types(), (std::vector<std::string>{"click:Btn_A", "click:Btn_D"}));

  // A control disabled between press and release does not fire.
  manager.OnButtonDown({10, 10});
  a->SetEnabled(false);
  manager.OnButtonUp({10, 10});
  EXPECT_EQ(recorder.seen.size(), 2u);
}

TEST_F(TreeTest, HotAndPushedFollowThePointer) {
  manager.OnMouseMove({10, 10});
  EXPECT_EQ(manager.GetHot(), a);
  manager.OnMouseMove({10, 70});  // a label is never hot
  EXPECT_EQ(manager.GetHot(), nullptr);
  manager.OnButtonDown({130, 10});
  EXPECT_EQ(manager.GetPushed(), d);
  // Hiding the pushed control forgets it once the change reached the UI thread.
  d->SetVisible(false);
  loop.RunUntil([&] { return manager.GetPushed() == nullptr; });
  EXPECT_EQ(manager.GetPushed(), nullptr);
}

TEST(FocusTest, TabOrderFollowsTheTreeAndSkipsHiddenAndDisabled) {
  UiLoop loop;
  CPaintManagerUI manager;
  Recorder recorder;
  auto root = std::make_unique<CContainerUI>();
  AddChild<CButtonUI>(root.get(), "One", {0, 0, 10, 10});
  AddChild<CLabelUI>(root.get(), "Caption", {0, 10, 10, 20});
  AddChild<CEditUI>(root.get(), "Field", {0, 20, 10, 30});
  AddChild<CButtonUI>(root.get(), "Off", {0, 30, 10, 40})->SetEnabled(false);
  auto* box = AddChild<CContainerUI>(root.get(), "Box", {0, 40, 10, 60});
  AddChild<CCheckBoxUI>(box, "Tick", {0, 40, 10, 50});
  AddChild<CButtonUI>(root.get(), "Gone", {0, 60, 10, 70})->SetVisible(false);
  AddChild<CComboUI>(root.get(), "List", {0, 70, 10, 80});
  manager.SetClientSize({10, 80});
  manager.AttachRoot(std::move(root));
  manager.AddNotifier(&recorder);

  auto order = [&] {
    std::vector<std::string> names;
    for (CControlUI* c : manager.FocusOrder()) names.push_back(c->GetName());
    return names;
  };
  EXPECT_EQ(order(), (std::vector<std::string>{"One", "Field", "Tick", "List"}));
  manager.FindControl("Box")->SetVisible(false);
  EXPECT_EQ(order(), (std::vector<std::string>{"One", "Field", "List"}));
  manager.FindControl("Box")->SetVisible(true);

  auto focused = [&] { return manager.GetFocus() ? manager.GetFocus()->GetName() : ""; };
  EXPECT_FALSE(manager.IsFocusVisible());
  manager.OnKey(UiKey::kTab, false);
  EXPECT_EQ(focused(), "One");
  EXPECT_TRUE(manager.IsFocusVisible());
  manager.OnKey(UiKey::kTab, false);
  EXPECT_EQ(focused(), "Field");
  // Enter and Space in a text field belong to the field.
  EXPECT_FALSE(manager.OnKey(UiKey::kEnter, false));
  manager.OnKey(UiKey::kTab, false);
  EXPECT_EQ(focused(), "Tick");
  EXPECT_TRUE(manager.OnKey(UiKey::kSpace, false));
  EXPECT_TRUE(manager.Find<CCheckBoxUI>("Tick")->GetCheck());
  manager.OnKey(UiKey::kTab, false);
  manager.OnKey(UiKey::kTab, false);
  EXPECT_EQ(focused(), "One");  // wrapped
  EXPECT_TRUE(manager.OnKey(UiKey::kEnter, false));
  manager.OnKey(UiKey::kTab, true);
  EXPECT_EQ(focused(), "List");  // Shift+Tab wraps backwards
  manager.OnKey(UiKey::kTab, true);
  EXPECT_EQ(focused(), "Tick");
  EXPECT_EQ(recorder.Types(), (std::vector<std::string>{"click:Tick", "click:One"}));

  // A mouse press moves the focus without the ring.
  manager.OnButtonDown({5, 25});
  EXPECT_EQ(focused(), "Field");
  EXPECT_FALSE(manager.IsFocusVisible());
}

TEST(TimerTest, TimerNotifiesItsIdUntilKilled) {
  UiLoop loop;
  CPaintManagerUI manager;
  Recorder recorder;
  auto root = std::make_unique<CContainerUI>();
  CControlUI* web = AddChild<CControlUI>(root.get(), "LicenseIE", {0, 0, 10, 10});
  CControlUI* bar = AddChild<CControlUI>(root.get(), "Progress", {0, 0, 10, 10});
  manager.AttachRoot(std::move(root));
  manager.AddNotifier(&recorder);

  int fired1988 = 0, fired1982 = 0;
  recorder.onNotify = [&](TNotifyUI& msg) {
    if (msg.sType != kNotifyTimer) return;
    if (msg.wParam == 1988) {
      EXPECT_EQ(msg.pSender, web);
      ++fired1988;
      manager.KillTimer(web, 1988);  // killed from inside its own notification
    } else if (msg.wParam == 1982) {
      EXPECT_EQ(msg.pSender, bar);
      ++fired1982;
    }
  };
  ASSERT_TRUE(manager.SetTimer(web, 1988, 10));
  ASSERT_TRUE(manager.SetTimer(bar, 1982, 5));
  EXPECT_TRUE(loop.RunUntil([&] { return fired1988 == 1 && fired1982 >= 3; }));
  EXPECT_FALSE(manager.HasTimer(web, 1988));
  EXPECT_TRUE(manager.KillTimer(bar, 1982));
  EXPECT_FALSE(manager.KillTimer(bar, 1982));
  int before = fired1982;
  loop.RunFor(60);
  EXPECT_EQ(fired1988, 1);
  EXPECT_EQ(fired1982, before);
}

TEST(ControlNotifyTest, UserChangesNotifyAndProgramChangesDoNot) {
  UiLoop loop;
  CPaintManagerUI manager;
  Recorder recorder;
  auto root = std::make_unique<CContainerUI>();
  auto* combo = AddChild<CComboUI>(root.get(), "CB_selectlang", {0, 0, 10, 10});
  auto* edit = AddChild<CEditUI>(root.get(), "Edit_contact", {0, 10, 10, 20});
  manager.AttachRoot(std::move(root));
  manager.AddNotifier(&recorder);
  for (const char* t : {"English", "简体中文", "Deutsch"}) combo->AddItem(t);

  EXPECT_TRUE(combo->SelectItem(1));
  EXPECT_FALSE(combo->SelectItem(3));
  edit->SetText("a@b");
  EXPECT_TRUE(recorder.seen.empty());

  combo->UserSelected(2);
  combo->UserSelected(2);  // no change, no notification
  edit->UserEdited("a@bc");
  edit->UserEdited("a@bc");
  ASSERT_EQ(recorder.seen.size(), 2u);
  EXPECT_EQ(recorder.seen[0].type, kNotifyItemSelect);
  EXPECT_EQ(recorder.seen[0].wParam, 2u);
  EXPECT_EQ(recorder.seen[0].lParam, 1);
  EXPECT_EQ(recorder.seen[1].type, kNotifyTextChanged);
  EXPECT_EQ(edit->GetText(), "a@bc");

  // Removing items keeps the selection on its item.
  EXPECT_TRUE(combo->RemoveAt(0));
  EXPECT_EQ(combo->GetCurSel(), 1);
  EXPECT_EQ(combo->GetItemText(combo->GetCurSel()), "Deutsch");
  EXPECT_TRUE(combo->RemoveAt(1));
  EXPECT_EQ(combo->GetCurSel(), -1);
  EXPECT_EQ(combo->GetCount(), 1);
  EXPECT_EQ(combo->GetItemText(5), "");
}

TEST(GeometryTest, ControlsWithoutPositionFillTheirParentAndCaptionIsOptional) {
  UiLoop loop;
  CPaintManagerUI manager;
  auto root = std::make_unique<CContainerUI>();
  auto* inner = AddChild<CContainerUI>(root.get(), "Inner", {10, 10, 60, 60});
  auto fill = std::make_unique<CLabelUI>();
  CLabelUI* f = fill.get();
  inner->Add(std::move(fill));
  manager.AttachRoot(std::move(root));
  manager.SetClientSize({640, 440});
  EXPECT_EQ(manager.GetRoot()->GetPos(), (UiRect{0, 0, 640, 440}));
  EXPECT_EQ(f->GetPos(), (UiRect{10, 10, 60, 60}));

  EXPECT_FALSE(manager.InCaption({5, 5}));  // "0,0,0,0": no caption strip
  manager.Window().caption = UiRect{0, 0, 0, 30};
  EXPECT_TRUE(manager.InCaption({600, 5}));
  EXPECT_FALSE(manager.InCaption({600, 35}));

  UiPoint resized{};
  manager.SetResizeHandler([&](UiPoint s) { resized = s; });
  manager.SetClientSize({640, 536});
  EXPECT_EQ(manager.GetClientSize().y, 536);  // stored at once
  EXPECT_TRUE(loop.RunUntil([&] { return resized.y == 536; }));
  EXPECT_EQ(manager.GetRoot()->GetPos(), (UiRect{0, 0, 640, 536}));
}

}  // namespace
}  // namespace qel::ui
