// Fixture of the main window's headless tests: the skin and the language
// file packed into the test executable, a paint manager on a private main
// context, the window built from the skin, and a headless host that answers
// message boxes and the folder dialog as a user would and records them.
// Clicks go through the toolkit's real mouse routing.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/QelMgr.h"
#include "app/log/CSimpleLog.h"
#include "platform/Resources.h"
#include "platform/Settings.h"
#include "sysenv/FileUtil.h"
#include "telemetry/AnalyticsEvents.h"
#include "telemetry/TrackRecord.h"
#include "tests/support/Sandbox.h"
#include "tests/toolkit/ToolkitFixture.h"
#include "ui/CLangManager.h"
#include "ui/toolkit/CDialogBuilder.h"
#include "ui/toolkit/CPaintManagerUI.h"
#include "ui/toolkit/CSkinArchive.h"
#include "ui/window/IWindowShell.h"
#include "ui/window/QelWnd.h"
#include "ui/window/WindowCodes.h"

namespace qel::test {

struct Box {
  std::string text;
  std::string caption;
  unsigned type;
};

class HeadlessShell : public IWindowShell {
 public:
  int MessageBox(const std::string& text, const std::string& caption, unsigned type) override {
    boxes.push_back({text, caption, type});
    boxOpenSeen = boxOpenSeen || (window && window->MessageBoxOpen());
    if (duringBox) duringBox();
    if (answers.empty()) return wnd::kIdOk;
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
  std::string BrowseForFolder(const std::string& title) override {
    folderTitle = title;
    return folderAnswer;
  }
  void ShowWindow(bool show) override { visible = show; }
  void CenterWindow() override { centred = true; }
  bool GetScreenSize(int* w, int* h) override {
    *w = 1920;
    *h = 1080;
    return true;
  }
  bool PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    return queue && queue->PostMessage(message, wParam, lParam);
  }
  void QuitMessageLoop() override { quit = true; }
  void ActivateWindow() override {
    visible = true;
    ++activations;
  }
  // The tray: "present" when the test says a tray host runs.
  bool AddTrayIcon(const std::string& tip) override {
    trayCalls.push_back("add " + tip);
    trayIcon = trayHost;
    return trayHost;
  }
  void SetTrayTip(const std::string& tip) override {
    trayCalls.push_back("tip " + tip);
    trayTip = tip;
  }
  void ShowBalloon(const std::string& title, const std::string& text, unsigned timeoutMs) override {
    trayCalls.push_back("balloon " + title + "|" + text + "|" + std::to_string(timeoutMs));
  }
  void RemoveTrayIcon() override {
    trayCalls.push_back("remove");
    trayIcon = false;
  }

  std::shared_ptr<qel::ui::CUiQueue> queue;
  QelWnd* window = nullptr;
  std::deque<int> answers;  // message-box answers in order; IDOK when empty
  std::vector<Box> boxes;
  bool boxOpenSeen = false;
  std::string folderAnswer;
  std::string folderTitle;
  int visible = -1;  // -1: never shown or hidden
  bool centred = false;
  bool quit = false;
  int activations = 0;
  std::function<void()> duringBox;  // runs while a message box is open
  bool trayHost = false;  // whether AddTrayIcon succeeds
  bool trayIcon = false;  // the icon is shown now
  std::string trayTip;
  std::vector<std::string> trayCalls;
};

inline const char* kProductXml =
    "<Product><ProductBrand>Tessaravine</ProductBrand><ProductName>Vistela</ProductName>"
    "<ProductExe>Vistela</ProductExe><ProductID>8001</ProductID><Channel>qel_official</Channel>"
    "<ServerHost>%SERVER%</ServerHost><InstallTime>240</InstallTime>"
    "%EXTRA%"
    "<Downurl><OnlyUseLocalUrl>0</OnlyUseLocalUrl><Url_Down>http://127.0.0.1:9/cbs_down/local.exe</Url_Down></Downurl>"
    "</Product>";

class WindowTest : public ::testing::Test {
 protected:
  // `privateLoop` false: the window runs on the process's default loop (a
  // real GTK window on a display).
  explicit WindowTest(bool privateLoop = true) : loop(privateLoop) {}

  void SetUp() override {
    // The archive first: libzip sets the time zone up while opening it, and
    // nothing else may be reading it then (the log's thread does).
    std::string zip;
    ASSERT_TRUE(FindResource("ZIPRES", kResSkinZip, &zip));
    archive = ui::CSkinArchive::Open(zip);
    ASSERT_NE(archive, nullptr);
    CSimpleLog::Open("zxQEL.log");
    Settings::Mutable().timings.serverXmlRetryPauseMs = 1;
    // The tracking-id request of planning stays on a closed loopback port.
    Settings::Mutable().deployment.productWebHost = "https://127.0.0.1:9";
    Settings::Mutable().timings.windowInstallWaitMs = 20000;  // the configuration thread ends first
  }
  void TearDown() override {
    window.reset();
    AnalyticsEvents::Get().Shutdown();
    QelMgr::Get().ShutdownDownloads();
    CSimpleLog::Close();
  }

  // Loads the product description (`server` as its platform host, `extra`
  // elements added) and builds the window from the packed skin.
  // The product description with `server` as its platform host and `extra`
  // elements added.
  static std::string ProductXml(const std::string& server, const std::string& extra) {
    std::string xml = kProductXml;
    xml.replace(xml.find("%SERVER%"), 8, server);
    xml.replace(xml.find("%EXTRA%"), 7, extra);
    return xml;
  }

  void Build(const std::string& server = "http://127.0.0.1:9/", const std::string& extra = "",
             const std::function<void()>& afterLoad = {}) {
    const std::string xml = ProductXml(server, extra);
    QelMgr& mgr = QelMgr::Get();
    ASSERT_TRUE(mgr.LoadProductXml(xml));
    mgr.ReadRunConfig();
    if (afterLoad) afterLoad();
    std::string lang;
    ASSERT_TRUE(FindResource("XML", kResLangXml, &lang));
    ASSERT_TRUE(langs.LoadLangText(lang, mgr.productConfig.ProductBrand));
    pm.Images().SetArchive(archive);
    window = std::make_unique<QelWnd>(mgr, langs);
    pm.AttachRoot(ui::CDialogBuilder::Create(*archive, "skin.xml", &pm, window.get()));
    ASSERT_NE(pm.GetRoot(), nullptr);
    shell.queue = pm.Queue();
    shell.window = window.get();
    pm.Queue()->SetMessageHandler([this](uint32_t m, uintptr_t w, intptr_t l) {
      messages.push_back(m);
      bool handled = false;
      window->HandleCustomMessage(m, w, l, handled);
    });
    window->Attach(&pm, &shell);
  }

  // InitWindow, then the loop until the configuration thread ended.
  void Start() {
    window->InitWindow();
    ASSERT_TRUE(loop.RunUntil([&] { return window->ConfigThreadStarted() && window->WaitConfigThread(0); }, 30000));
    loop.RunFor(20);
  }

  ui::CControlUI* Ctl(const std::string& name) const { return pm.FindControl(name); }

  // A click through the toolkit's mouse routing at the control's centre.
  // Where controls overlap in the skin (the privacy button under the
  // licence button, the folder field over its button), a point of the
  // control's own: the privacy button's left part, the folder button's right end.
  void Click(const std::string& name) {
    ui::CControlUI* c = Ctl(name);
    ASSERT_NE(c, nullptr) << name;
    const ui::UiRect r = c->GetPos();
    ui::UiPoint p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    if (name == "Btn_Privacy") p.x = r.left + 20;
    if (name == "Btn_SelectFolder") p.x = r.right - 8;
    pm.OnMouseMove(p);
    pm.OnButtonDown(p);
    pm.OnButtonUp(p);
    loop.RunFor(20);
  }

  static std::string Log() { return Sandbox::ReadFile(CSimpleLog::Path()); }
  static bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }
  // The progress page came and started the download thread. (The plan's
  // package on a closed port without a digest is refused, so the failed
  // page may follow at once.)
  bool DownloadStarted() const {
    return window->DownloadThreadStarted() && LogHas(" - QelWnd Download\n") && window->CurrentPage() != kPageStart;
  }
  static std::string CloseType() { return TrackRecord::Get().GetValue("closetype"); }

  Sandbox box;
  ui::test::UiLoop loop;
  CLangManager langs;
  std::shared_ptr<ui::CSkinArchive> archive;
  ui::CPaintManagerUI pm;
  HeadlessShell shell;
  std::vector<uint32_t> messages;   // every message the window handled, in order (UI thread)
  std::unique_ptr<QelWnd> window;  // destroyed before the controls it uses
};

}  // namespace qel::test
