// The main window without a display: which controls each page shows, the
// extension and licence views in sequence, every button's decision (log
// line, close type, next page or message box), the language list, the
// contact field, hit test and keys, and texts from hostile data.
#include <algorithm>
#include <map>
#include <ostream>

#include "platform/Registry.h"
#include "sysenv/ClientIdentity.h"
#include "tests/window/WindowFixture.h"
#include "ui/toolkit/CCheckBoxUI.h"
#include "ui/toolkit/CComboUI.h"
#include "ui/toolkit/CEditUI.h"
#include "ui/window/RecordingBrowserUI.h"
#include "ui/window/InstallFolder.h"

namespace qel::test {
namespace {

using ui::UiPoint;

// The page table as the window's design gives it, written out here:
// S shown, H hidden, - unchanged.
struct Expect {
  const char* control;
  // One letter per page, picked by the zero-based column that ExpectPage gets: "SHSH" for
  // Caption_Close means shown on start, hidden on progress, shown on finished, hidden on failed.
  const char* pages;  // start, progress, finished, failed
};
// Each name has to exist in the built window, because Visibility uses the lookup result directly.
// A control added to a page gets a row here with exactly four letters.
constexpr Expect kPageTable[] = {
    {"Caption_Close", "SHSH"},      {"Caption_Minimal", "SHSH"},    {"Product_Logo", "SHSH"},
    {"Divide_Horizontal", "SHHH"},  {"Btn_Install", "SHHH"},        {"Btn_Run", "HHSH"},
    {"AdvertisingIE", "H-HH"},      {"Lbl_IEDefault", "--HH"},      {"CheckBox_License", "HHHH"},
    {"Lbl_Check", "SHHH"},          {"Btn_Privacy", "SHHH"},        {"Btn_License", "SHHH"},
    {"Btn_Modify", "SHHH"},         {"Lbl_CheckWarn", "HHHH"},      {"Btn_DownIcon", "HHHH"},
    {"LicenseIE", "HHHH"},          {"Lbl_Line1", "HHHH"},          {"Lbl_Line2", "HHHH"},
    {"Cbx_ExtInstall", "HHHH"},     {"Btn_RightIcon", "SHHH"},      {"Lbl_InstallFolder", "SHHH"},
    {"Edit_InstallFolder", "SHHH"}, {"Btn_SelectFolder", "SHHH"},   {"Lbl_LicenseIELine", "SHHH"},
    {"CB_selectlang", "SHHH"},      {"Lbl_selectlang", "SHHH"},     {"Progress_Install", "HSHH"},
    {"Lbl_ProgressTip", "HSHH"},    {"Btn_Minimal", "HSHH"},        {"Lbl_offlineInstaller", "--S-"},
    {"lay_install_failed", "HHHS"},
};

// Checks one column of kPageTable against the live controls. The map is read only for '-' rows and
// must hold the state from before the page switch. A failed ASSERT leaves this helper only, so the
// calling test still runs on.
void ExpectPage(const ui::CPaintManagerUI& pm, int column, const std::map<std::string, bool>& before) {
  for (const Expect& e : kPageTable) {
    ui::CControlUI* c = pm.FindControl(e.control);
    ASSERT_NE(c, nullptr) << e.control;
    const char want = e.pages[column];
    // For example, AdvertisingIE is "H-HH": on the progress page it must have whatever visibility
    // the start page left, which is hidden.
    if (want == '-') {
      EXPECT_EQ(c->IsVisible(), before.at(e.control)) << e.control << " page " << column + 1;
    } else {
      EXPECT_EQ(c->IsVisible(), want == 'S') << e.control << " page " << column + 1;
    }
  }
}

// Snapshot for the '-' rows. It has to be taken before the page switch; taken afterwards, each
// control would be compared with its own new state and the check would always pass.
std::map<std::string, bool> Visibility(const ui::CPaintManagerUI& pm) {
  std::map<std::string, bool> out;
  for (const Expect& e : kPageTable) out[e.control] = pm.FindControl(e.control)->IsVisible();
  return out;
}

// Writes the registry record of an installed product, so that a case can differ only in the
// version. The ASSERT lines return from this helper alone and do not stop the test that called it.
void Installed(const std::string& version) {
  RegKey key = RegKey::Create(RegHive::LocalMachine, "Software\\Tessaravine\\Vistela");
  ASSERT_TRUE(key);
  ASSERT_TRUE(key.SetDword("PID", 8001));
  ASSERT_TRUE(key.SetString("InstallInfo", "installed"));
  ASSERT_TRUE(key.SetString("Version", version));
}

}  // namespace

TEST_F(WindowTest, StartUpFillsTheStartPageAndTheTrackingRecord) {
  Build();
  Start();
  EXPECT_EQ(window->CurrentPage(), kPageStart);
  EXPECT_EQ(window->CurrentHeight(), kHeightCollapsed);
  EXPECT_EQ(pm.GetClientSize().x, 640);
  EXPECT_EQ(pm.GetClientSize().y, kHeightCollapsed);
  EXPECT_EQ(TrackRecord::Get().ScreenSize(), "1920*1080");
  // Consent is still false after start-up; InstallStoresTheFolderAndNothingOutsideIt finds it true
  // after the click on Btn_Install.
  EXPECT_FALSE(TrackRecord::Get().Consent());
  // Texts from the language file.
  EXPECT_EQ(Ctl("Btn_Install")->GetText(), langs.GetText("Btn_Install"));
  // The control's name and its language key differ in case here: Btn_close takes its text from
  // Btn_Close.
  EXPECT_EQ(Ctl("Btn_close")->GetText(), langs.GetText("Btn_Close"));
  EXPECT_EQ(pm.Find<ui::CEditUI>("Edit_contact")->GetPromptText(), langs.GetText("contact_tip"));
  // The licence view loads the licence page from its timer.
  auto* license = pm.Find<RecordingBrowserUI>("LicenseIE");
  ASSERT_NE(license, nullptr);
  // The page is loaded from a timer, so the loop has to turn before the URL can appear. The whole
  // history is searched, not just its last entry.
  ASSERT_TRUE(loop.RunUntil([&] {
    const auto h = license->History();
    return std::find(h.begin(), h.end(), QelMgr::Get().productConfig.Url_License) != h.end();
  }));
  EXPECT_EQ(license->History().front(), "about:blank");
  // The timer must be gone once the page is loaded, otherwise it would go on firing and could load
  // the page again.
  EXPECT_FALSE(pm.HasTimer(license, kTimerLicense));
  EXPECT_TRUE(LogHas("[INFO]"));
  EXPECT_EQ(pm.Find<ui::CEditUI>("Edit_InstallFolder")->GetText(), QelMgr::Get().runConfig.InstallPath);
}

TEST_F(WindowTest, EachPageShowsTheControlsOfItsTable) {
  Build();
  Start();
  std::map<std::string, bool> before = Visibility(pm);
  // There is no earlier page to compare with, so the two '-' rows of this column, Lbl_IEDefault
  // and Lbl_offlineInstaller, are compared with their own state.
  ExpectPage(pm, 0, before);
  // The snapshot is renewed before each switch, since '-' refers to the page just left and not to
  // the start page.
  before = Visibility(pm);
  window->ShowProgressPage();
  loop.RunFor(20);
  EXPECT_EQ(window->CurrentPage(), kPageProgress);
  ExpectPage(pm, 1, before);
  EXPECT_EQ(Ctl("ExtLayout")->GetBkColor(), 0xFFFFFFFFu);
  before = Visibility(pm);
  window->ShowFinishPage();
  EXPECT_EQ(window->CurrentPage(), kPageFinished);
  ExpectPage(pm, 2, before);
  // The label is built from three parts: the language text, one space and the configuration
  // folder.
  EXPECT_EQ(Ctl("Lbl_offlineInstaller")->GetText(),
            langs.GetText("Lbl_offlineInstaller") + " " + QelMgr::Get().configFolder);
  before = Visibility(pm);
  window->ShowFailedPage();
  EXPECT_EQ(window->CurrentPage(), kPageFailed);
  ExpectPage(pm, 3, before);
  // No install error URL: no help button.
  EXPECT_FALSE(Ctl("Btn_help")->IsVisible());
}

TEST_F(WindowTest, ExtensionAndLicenceViewsInSequence) {
  Build();
  Start();
  struct Step {
    const char* button;
    // Client height expected after the click: 440 folded, 536 with the extension area, 576 with
    // the licence view.
    int height;
    // Expected LicenseView(): 0 for none, 2 after Btn_License, 3 after Btn_Privacy.
    int view;
    const char* anchor;  // the licence view's last URL ends with it, or nullptr
  };
  // The rows form one sequence in one window, so each expects the state its predecessor left and
  // they can't be reordered. Btn_License opens view 2 at 576 and a second click folds back to 440.
  // From view 3, the same button switches to view 2 without folding.
  const Step steps[] = {
      {"Btn_Modify", 536, 0, nullptr},       {"Btn_DownIcon", 440, 0, nullptr},
      {"Btn_License", 576, 2, "#license"},   {"Btn_License", 440, 0, nullptr},
      {"Btn_Privacy", 576, 3, "#privacy"},   {"Btn_License", 576, 2, "#license"},
      // Opening the extension area leaves the licence view as it was.
      {"Btn_RightIcon", 536, 2, nullptr},    {"Btn_Privacy", 576, 3, "#privacy"},
      {"Btn_Privacy", 440, 0, nullptr},
  };
  auto* license = pm.Find<RecordingBrowserUI>("LicenseIE");
  for (const Step& s : steps) {
    // Adds the button's name to every failure below, since all steps share the same check lines.
    SCOPED_TRACE(s.button);
    Click(s.button);
    EXPECT_EQ(window->CurrentHeight(), s.height);
    EXPECT_EQ(pm.GetClientSize().y, s.height);
    EXPECT_EQ(window->LicenseView(), s.view);
    const ui::UiRect bottom = Ctl("Lbl_Bottom")->GetPos();
    // The bottom line is one pixel high and moves with the window: at height 440 it runs from 439
    // to 440, at 576 from 575 to 576.
    EXPECT_EQ(bottom.top, s.height - 1);
    EXPECT_EQ(bottom.bottom, s.height);
    EXPECT_EQ(bottom.right, 639);
    // The height alone tells which area is open. At 440 both flags are false, so the folder field,
    // the language list and the licence browser must all be hidden.
    const bool ext = s.height == 536, lic = s.height == 576;
    EXPECT_EQ(Ctl("Edit_InstallFolder")->IsVisible(), ext);
    EXPECT_EQ(Ctl("CB_selectlang")->IsVisible(), ext);
    EXPECT_EQ(Ctl("LicenseIE")->IsVisible(), lic);
    EXPECT_EQ(Ctl("Btn_DownIcon")->IsVisible(), ext);
    EXPECT_EQ(Ctl("Btn_RightIcon")->IsVisible(), !ext);
    // Only steps that open a licence view give an anchor. For the others the browser's URL is left
    // unchecked, because folding does not have to change it.
    if (s.anchor) {
      const std::string url = license->CurrentUrl();
      // The complete URL is compared, so the anchor must directly follow the configured licence
      // URL.
      EXPECT_EQ(url, QelMgr::Get().licenseUrl + s.anchor);
    }
  }
  const std::string log = Log();
  EXPECT_NE(log.find("OnClick ext_btn."), std::string::npos);
  EXPECT_NE(log.find("OnClick license."), std::string::npos);
  EXPECT_NE(log.find("OnClick privacy."), std::string::npos);
  EXPECT_NE(log.find("ShowExtendAera, flag=[3]."), std::string::npos);
}

// With the default configuration the window starts at kHeightCollapsed, as the start-up test
// shows. With this setting the extension height must be there right after Start, without a click.
TEST_F(WindowTest, FoldBottomZeroOpensTheExtensionAreaAtStart) {
  Build("http://127.0.0.1:9/", "<FoldBottom>0</FoldBottom>");
  Start();
  EXPECT_EQ(window->CurrentHeight(), kHeightExtension);
  EXPECT_TRUE(Ctl("Edit_InstallFolder")->IsVisible());
}

// One button on one page, in one state: what the window decides. Folders
// start with "~", which stands for the sandbox's home folder.
struct Decision {
  const char* name;              // the case's name in the test list
  int page;                      // the page the click happens on
  const char* installedVersion;  // nullptr: not installed
  const char* adminSetting;      // IsAllowInstallAdminPath
  std::string folder;            // typed into Edit_InstallFolder ("" keeps it)
  std::vector<int> answers;      // message-box answers
  const char* button;
  // May be just a part of the line where the rest varies, as in "install path=[", which is
  // followed by the sandbox's folder.
  const char* logLine;
  const char* closeType;         // "" none
  // For a change from start to progress the test checks that the download started instead of
  // comparing the page.
  int pageAfter;
  const char* boxKey;            // language key of the box shown, or nullptr
  const char* boxCaption;        // its caption key
  // Independent of closeType: DownloadPackage records type "8" and the program keeps running.
  bool exits;
};

const Decision kDecisions[] = {
    {"CloseStartCancel", kPageStart, nullptr, "1", "", {wnd::kIdCancel}, "Caption_Close",
     "OnClick close, tipmsg1 btn cancel.", "", kPageStart, "tipmsg_close", "information", false},
    {"CloseStartOk", kPageStart, nullptr, "1", "", {wnd::kIdOk}, "Caption_Close", "OnClick close, page=[1].", "3",
     kPageStart, "tipmsg_close", "information", true},
    {"CloseStartInstalled", kPageStart, "1.0.0.0", "1", "", {}, "Caption_Close", "OnClick close, page=[1].", "3",
     kPageStart, nullptr, nullptr, true},
    {"CloseFinishedCancel", kPageFinished, nullptr, "1", "", {wnd::kIdCancel}, "Caption_Close",
     "OnClick close, tipmsg2 btn cancel.", "", kPageFinished, "tipmsg_close2", "information", false},
    {"CloseFinishedOk", kPageFinished, nullptr, "1", "", {wnd::kIdOk}, "Caption_Close", "OnClick close, page=[3].",
     "4", kPageFinished, "tipmsg_close2", "information", true},
    {"InstallSameVersionCancel", kPageStart, "0.0.0.0", "1", "", {wnd::kIdCancel}, "Btn_Install",
     "installed tipmsg btn_cancel.", "", kPageStart, "tipmsg_installed", "information", false},
    {"InstallSameVersionOk", kPageStart, "0.0.0.0", "1", "", {wnd::kIdOk}, "Btn_Install",
     "installed tipmsg btn_ok.", "", kPageProgress, "tipmsg_installed", "information", false},
    {"InstallNothingInstalled", kPageStart, nullptr, "1", "~/Apps", {}, "Btn_Install", "install path=[", "",
     kPageProgress, nullptr, nullptr, false},
    {"InstallSystemFolderRefused", kPageStart, nullptr, "0", "/usr/lib/Vistela", {}, "Btn_Install",
     "OnClick install.", "", kPageStart, "tipmsg_adminpath", "information", false},
    {"InstallSystemFolderAllowed", kPageStart, nullptr, "1", "/usr/local/Vistela", {}, "Btn_Install",
     "install path=[/usr/local/Vistela].", "", kPageProgress, nullptr, nullptr, false},
    {"InstallRelativeFolder", kPageStart, nullptr, "1", "Apps/Vistela", {}, "Btn_Install", "install path no exist.",
     "", kPageStart, "errmsg_pathnoexist", "error", false},
    {"InstallMissingTopFolder", kPageStart, nullptr, "1", "/no-such-top-folder/Vistela", {}, "Btn_Install",
     "install path no exist.", "", kPageStart, "errmsg_pathnoexist", "error", false},
    {"InstallFolderTooLong", kPageStart, nullptr, "1", "~/" + std::string(300, 'a'), {}, "Btn_Install",
     "install path no exist.", "", kPageStart, "errmsg_pathnoexist", "error", false},
    {"InstallDotDotIntoASystemFolder", kPageStart, nullptr, "0", "~/../../../../../../usr/x", {}, "Btn_Install",
     "OnClick install.", "", kPageStart, "tipmsg_adminpath", "information", false},
    {"FailedPageClose", kPageFailed, nullptr, "1", "", {}, "Btn_close", "on close", "9", kPageFailed, nullptr,
     nullptr, true},
    {"DownloadPackage", kPageFailed, nullptr, "1", "", {}, "Btn_download_pkg", "on download pgk.", "8", kPageFailed,
     nullptr, nullptr, false},
    {"Help", kPageFailed, nullptr, "1", "", {}, "Btn_help", "on help", "", kPageFailed, nullptr, nullptr, false},
    {"Run", kPageFinished, nullptr, "1", "", {}, "Btn_Run", "OnClick run.", "0", kPageFinished, nullptr, nullptr,
     true},
    {"MinimiseWithoutATray", kPageProgress, nullptr, "1", "", {}, "Btn_Minimal", "OnClick minmal.", "",
     kPageProgress, nullptr, nullptr, false},
};

// GoogleTest finds this overload through the namespace of Decision and prints the case name;
// without it a failure would show the struct as raw bytes.
void PrintTo(const Decision& d, std::ostream* os) { *os << d.name; }

// WindowTest is a plain fixture for TEST_F. TEST_P also needs GetParam, which the second base
// class adds.
class ButtonDecision : public WindowTest, public ::testing::WithParamInterface<Decision> {};

// Runs one row: registry, window, page, folder and box answers are set up in that order, then a
// single click is made and each recorded effect is compared.
TEST_P(ButtonDecision, LogCloseTypePageAndBox) {
  const Decision& d = GetParam();
  // The installed version is written before the window is built, so that it is already there when
  // start-up runs.
  if (d.installedVersion) Installed(d.installedVersion);
  Build("http://127.0.0.1:9/", std::string("<IsAllowInstallAdminPath>") + d.adminSetting +
                                   "</IsAllowInstallAdminPath>");
  Start();
  QelMgr::Get().runtimeConfig.version = "0.0.0.0";
  if (d.page == kPageProgress) window->ShowProgressPage();
  if (d.page == kPageFinished) window->ShowFinishPage();
  if (d.page == kPageFailed) {
    window->ShowFailedPage();
    // Without an install error URL the failed page leaves this button hidden, so it is shown by
    // hand for the Help row.
    Ctl("Btn_help")->SetVisible(true);
  }
  loop.RunFor(10);
  std::string folder = d.folder;
  // "~/Apps" becomes the sandbox's home folder followed by "/Apps". The real path is known only at
  // run time and can't stand in the static table.
  if (!folder.empty() && folder[0] == '~') folder = box.Path("home") + folder.substr(1);
  if (!folder.empty()) pm.Find<ui::CEditUI>("Edit_InstallFolder")->SetText(folder);
  // Has to be filled before the click, because a message box takes its answer while the click is
  // being handled.
  shell.answers.assign(d.answers.begin(), d.answers.end());
  Click(d.button);
  loop.RunFor(50);
  EXPECT_TRUE(LogHas(d.logLine)) << d.logLine;
  EXPECT_EQ(CloseType(), d.closeType);
  // MinimiseWithoutATray also ends on the progress page but starts there, so it takes the other
  // branch and has its page compared.
  if (d.pageAfter == kPageProgress && d.page == kPageStart) {
    EXPECT_TRUE(DownloadStarted());
  } else {
    EXPECT_EQ(window->CurrentPage(), d.pageAfter);
  }
  EXPECT_EQ(shell.quit, d.exits);
  if (d.boxKey) {
    ASSERT_EQ(shell.boxes.size(), 1u);
    std::string text = langs.GetText(d.boxKey);
    // The first "%s", if the text has one, is replaced by the product name here, so the
    // expectation does not depend on the window's own formatting.
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, "Vistela");
    EXPECT_EQ(shell.boxes[0].text, text);
    EXPECT_EQ(shell.boxes[0].caption, langs.GetText(d.boxCaption));
    EXPECT_TRUE(shell.boxOpenSeen);
  } else {
    EXPECT_TRUE(shell.boxes.empty());
  }
  // Checked for rows with and without a box: the flag must be down again once the click has been
  // handled, whichever answer was given.
  EXPECT_FALSE(window->MessageBoxOpen());
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, so a new row needs its own plain name.
INSTANTIATE_TEST_SUITE_P(Rows, ButtonDecision, ::testing::ValuesIn(kDecisions),
                         [](const ::testing::TestParamInfo<Decision>& info) { return std::string(info.param.name); });

TEST_F(WindowTest, InstallStoresTheFolderAndNothingOutsideIt) {
  Build();
  Start();
  // After trimming, "a/.." cancels out and the double slash and the final "." drop away, which
  // leaves home/Apps/Vistela.
  const std::string typed = box.Path("home") + "/a/../Apps//Vistela/.";
  pm.Find<ui::CEditUI>("Edit_InstallFolder")->SetText("  " + typed + "  ");
  Click("Btn_Install");
  EXPECT_TRUE(DownloadStarted());
  // The stored path ends with a slash, although NormaliseInstallFolder itself returns paths
  // without one.
  EXPECT_EQ(QelMgr::Get().runConfig.InstallPath, box.Path("home") + "/Apps/Vistela/");
  EXPECT_TRUE(Sandbox::Exists(box.Path("home/Apps/Vistela")));
  // The folder "a" occurs only in the typed text. If folders were created before the path is
  // resolved, it would be left behind on disk.
  EXPECT_FALSE(Sandbox::Exists(box.Path("home/a")));
  EXPECT_EQ(QelMgr::Get().runConfig.JoinExp, "1");
  EXPECT_EQ(TrackRecord::Get().GetValue("isjoinexp"), "1");
  EXPECT_TRUE(TrackRecord::Get().Consent());
  EXPECT_TRUE(pm.Find<ui::CCheckBoxUI>("CheckBox_License")->GetCheck());
}

TEST_F(WindowTest, SpacesOnlyKeepThePlannedFolder) {
  Build();
  Start();
  // Read after Start, when the planned folder is settled, and compared after the click.
  const std::string planned = QelMgr::Get().runConfig.InstallPath;
  // Input of spaces alone counts as no input: the install goes on with the planned folder and no
  // error box appears, unlike a relative path, which is refused.
  pm.Find<ui::CEditUI>("Edit_InstallFolder")->SetText("     ");
  Click("Btn_Install");
  EXPECT_TRUE(DownloadStarted());
  EXPECT_EQ(QelMgr::Get().runConfig.InstallPath, planned);
  EXPECT_TRUE(shell.boxes.empty());
}

// Tests the path function directly, without a window. ".." removes the part before it, so
// "/tmp/a/../b" gives "/tmp/b"; empty and "." parts vanish, so "/tmp//x/./y/" gives "/tmp/x/y".
// "/" and "/.." leave no folder name and are invalid. A name of 256 bytes is one more than the 255
// that Linux file systems usually allow.
TEST_F(WindowTest, InstallFolderTexts) {
  struct Case {
    std::string text;
    FolderCheck verdict;
    std::string normalised;
  };
  const Case cases[] = {
      {"", FolderCheck::kEmpty, ""},
      {"relative/x", FolderCheck::kInvalid, ""},
      {"/", FolderCheck::kInvalid, ""},
      {"/..", FolderCheck::kInvalid, ""},
      {"/tmp/a/../b", FolderCheck::kAccepted, "/tmp/b"},
      {"/tmp//x/./y/", FolderCheck::kAccepted, "/tmp/x/y"},
      {"/tmp/tab\there", FolderCheck::kInvalid, ""},
      {"/no-such-top-folder/x", FolderCheck::kInvalid, ""},
      {"/tmp/" + std::string(256, 'n'), FolderCheck::kInvalid, ""},
      {"/tmp/" + std::string(4100, 'n'), FolderCheck::kInvalid, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    // The message shows only the first 40 characters, since one case is more than 4000 long.
    EXPECT_EQ(NormaliseInstallFolder(c.text, &out), c.verdict) << c.text.substr(0, 40);
    // The output is specified only for accepted paths; after another verdict its content is not
    // relied on.
    if (c.verdict == FolderCheck::kAccepted) {
      EXPECT_EQ(out, c.normalised);
    }
  }
}

// The folder dialog has to apply the same rule as Btn_Install: with the setting at 0, a choice
// below /usr is answered with a box and changes nothing.
TEST_F(WindowTest, ChooseFolderAppliesTheSystemFolderCheck) {
  Build("http://127.0.0.1:9/", "<IsAllowInstallAdminPath>0</IsAllowInstallAdminPath>");
  Start();
  const std::string before = QelMgr::Get().runConfig.InstallPath;
  window->ShowExtendAera(kViewExtension);
  shell.folderAnswer = "/usr/share/x";
  Click("Btn_SelectFolder");
  EXPECT_EQ(shell.folderTitle, langs.GetText("SelectFolderTip"));
  ASSERT_EQ(shell.boxes.size(), 1u);
  EXPECT_EQ(shell.boxes[0].text, langs.GetText("tipmsg_adminpath"));
  // The refused choice must not reach the configuration, not even for a moment that a later
  // install could pick up.
  EXPECT_EQ(QelMgr::Get().runConfig.InstallPath, before);
  shell.folderAnswer = box.Path("home/Chosen");
  Click("Btn_SelectFolder");
  // An accepted choice gets the closing slash, and the configuration and the edit field must show
  // the same text.
  EXPECT_EQ(QelMgr::Get().runConfig.InstallPath, box.Path("home/Chosen/"));
  EXPECT_EQ(pm.Find<ui::CEditUI>("Edit_InstallFolder")->GetText(), box.Path("home/Chosen/"));
  EXPECT_TRUE(LogHas("OnClick slect folder."));
}

// A system close means different things by page. During progress it only hides the window, with no
// close type and no exit; on the finished page it records type "2" and quits.
TEST_F(WindowTest, SystemCloseByPage) {
  Build();
  Start();
  bool handled = false;
  window->ShowProgressPage();
  loop.RunFor(10);
  window->OnSysCommand(wnd::kScClose, handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(shell.visible, 0);
  EXPECT_EQ(CloseType(), "");
  // The loop runs on before the check, so an exit that was merely queued would be noticed.
  loop.RunFor(10);
  EXPECT_FALSE(shell.quit);
  window->ShowFinishPage();
  window->OnSysCommand(wnd::kScClose, handled);
  loop.RunFor(10);
  EXPECT_EQ(CloseType(), "2");
  EXPECT_TRUE(shell.quit);
  EXPECT_TRUE(window->ExitRequested());
}

TEST_F(WindowTest, LanguageListFilterAndChoice) {
  Build("http://127.0.0.1:9/", "<Languages>English, Deutsch</Languages>");
  // The current language is set to one the filter leaves out, so start-up has to fall back to the
  // first listed name, English.
  langs.SetCurLang("日本語");
  Start();
  auto* list = pm.Find<ui::CComboUI>("CB_selectlang");
  ASSERT_EQ(list->GetCount(), 2);
  EXPECT_EQ(list->GetItemText(0), "English");
  // The configured list has a space after the comma; the item text shows that it is trimmed.
  EXPECT_EQ(list->GetItemText(1), "Deutsch");
  EXPECT_EQ(list->GetCurSel(), 0);
  EXPECT_EQ(QelMgr::Get().runConfig.SelectLang, "English");
  EXPECT_EQ(langs.GetCurLang(), "English");
  // Two items of 32 pixels each plus 2 more give 66, so the drop box follows the filtered count
  // and not the full list.
  EXPECT_EQ(list->GetDropBoxSize().y, 2 * 32 + 2);
  list->UserSelected(1);
  loop.RunFor(10);
  EXPECT_EQ(QelMgr::Get().runConfig.SelectLang, "Deutsch");
  EXPECT_EQ(langs.GetCurLang(), "Deutsch");
  EXPECT_EQ(Ctl("Btn_Install")->GetText(), langs.GetText("Btn_Install"));  // texts stay
  // A list without any known name empties the list and makes its first name current.
  window->FilterLanglist("Klingon,Elvish");
  EXPECT_EQ(list->GetCount(), 0);
  EXPECT_EQ(langs.GetCurLang(), "Klingon");
  EXPECT_EQ(QelMgr::Get().runConfig.SelectLang, "Klingon");
}

// The button follows the trimmed text: four spaces leave it disabled, an address with spaces
// around it enables it, and clearing the field disables it again.
TEST_F(WindowTest, ContactFieldEnablesTheReportButton) {
  Build();
  Start();
  window->ShowFailedPage();
  auto* contact = pm.Find<ui::CEditUI>("Edit_contact");
  ui::CControlUI* send = Ctl("Btn_send_report");
  EXPECT_FALSE(send->IsEnabled());
  contact->UserEdited("    ");
  EXPECT_FALSE(send->IsEnabled());
  contact->UserEdited(" me@example.org ");
  EXPECT_TRUE(send->IsEnabled());
  contact->UserEdited("");
  EXPECT_FALSE(send->IsEnabled());
}

TEST_F(WindowTest, HitTestAndKeys) {
  Build();
  Start();
  EXPECT_EQ(window->OnNcHitTest(UiPoint{300, 100}), wnd::kHtCaption);  // the banner
  const ui::UiRect b = Ctl("Btn_Install")->GetPos();
  // The centre of the button is used, so the check does not depend on its exact place in the
  // layout.
  EXPECT_EQ(window->OnNcHitTest(UiPoint{(b.left + b.right) / 2, (b.top + b.bottom) / 2}), wnd::kHtClient);
  window->ShowExtendAera(kViewExtension);
  // At y = 530 the point lies inside the window only while the extension area is open, since the
  // folded height is 440 and the open one 536.
  EXPECT_EQ(window->OnNcHitTest(UiPoint{20, 530}), wnd::kHtCaption);  // the empty extension area
  const ui::UiRect f = Ctl("Edit_InstallFolder")->GetPos();
  // A control inside the area must win over the caption result around it, or a click on the field
  // would drag the window.
  EXPECT_EQ(window->OnNcHitTest(UiPoint{f.left + 5, f.top + 5}), wnd::kHtClient);
  EXPECT_TRUE(window->ResponseDefaultKeyEvent(ui::UiKey::kEscape));
  EXPECT_FALSE(window->ResponseDefaultKeyEvent(ui::UiKey::kEnter));
}

TEST_F(WindowTest, HostileProductTextsStayText) {
  // Mixes toolkit-style tags, HTML, an entity, non-ASCII bytes, a control byte and ten thousand
  // letters, so any step that parses, escapes or shortens the name would change it.
  const std::string name = "{f 1}{c #FF0000}<b>&amp;\xE2\x80\xAE" + std::string(10000, 'N') + "\x01{/c}{/f}";
  Build("http://127.0.0.1:9/", "", [&] { QelMgr::Get().productConfig.ProductName = name; });
  Start();
  window->ShowFinishPage();
  // Cancel keeps the window on the finished page, which the last check relies on.
  shell.answers = {wnd::kIdCancel};
  Click("Caption_Close");
  ASSERT_EQ(shell.boxes.size(), 1u);
  EXPECT_NE(shell.boxes[0].text.find(name), std::string::npos);  // verbatim, for a plain-text box
  // Labels and fields that show outside texts must not have HTML turned on, or tags in those texts
  // would be interpreted.
  EXPECT_FALSE(Ctl("Lbl_offlineInstaller")->IsShowHtml());
  EXPECT_FALSE(Ctl("Edit_InstallFolder")->IsShowHtml());
  EXPECT_EQ(window->CurrentPage(), kPageFinished);
}

}  // namespace qel::test
