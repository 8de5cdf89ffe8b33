// The companion offer: a dependent installed by a hidden second copy, not
// yet on the machine, makes the configuration thread show the consent box
// and the extension area grow from 536 to 568.
#include "tests/window/WindowFixture.h"
#include "ui/toolkit/CCheckBoxUI.h"

namespace qel::test {

TEST_F(WindowTest, CompanionOfferGrowsTheOpenExtensionArea) {
  Build("http://127.0.0.1:9/",
        "<FoldBottom>0</FoldBottom><Dependent><item><ProductID>10819</ProductID><ProductName>Deck</ProductName>"
        "<Url_Down>https://127.0.0.1:9/deck.exe</Url_Down><Url_Downx64>https://127.0.0.1:9/deck64.exe</Url_Downx64>"
        "<ForceInstall>false</ForceInstall><ForkInstall>1</ForkInstall></item></Dependent>");
  window->InitWindow();
  EXPECT_EQ(window->CurrentHeight(), kHeightExtension);  // before the configuration thread knows of the offer
  ASSERT_TRUE(loop.RunUntil([&] { return window->ConfigThreadStarted() && window->WaitConfigThread(0); }, 30000));
  loop.RunFor(20);
  ASSERT_TRUE(QelMgr::Get().forkInstallNeeded);
  EXPECT_EQ(window->OfferText(), langs.GetText("Lbl_Install_Kpx"));
  EXPECT_EQ(window->CurrentHeight(), kHeightExtensionOffer);
  EXPECT_EQ(pm.GetClientSize().y, kHeightExtensionOffer);
  ui::CControlUI* box = Ctl("Cbx_ExtInstall");
  EXPECT_TRUE(box->IsVisible());
  EXPECT_EQ(box->GetText(), langs.GetText("Lbl_Install_Kpx"));
  EXPECT_TRUE(pm.Find<ui::CCheckBoxUI>("Cbx_ExtInstall")->GetCheck());  // AgreeExtInstall starts as "1"
  EXPECT_TRUE(LogHas("show ext install."));
  // The extension button closes it from 568, opens it again at 568.
  Click("Btn_Modify");
  EXPECT_EQ(window->CurrentHeight(), kHeightCollapsed);
  EXPECT_FALSE(box->IsVisible());
  Click("Btn_Modify");
  EXPECT_EQ(window->CurrentHeight(), kHeightExtensionOffer);
  EXPECT_TRUE(box->IsVisible());
}

}  // namespace qel::test
