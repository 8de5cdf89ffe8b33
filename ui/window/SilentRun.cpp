/*
 * Runs QelWnd's installation logic from a terminal: the controls are built from the skin, a
 * ConsoleShell serves as the window's shell, and a GLib loop drives everything on the calling
 * thread. Run builds these parts, starts QelWnd and polls its page; Step turns page changes into
 * stages, button clicks and an exit status, while a slower timer copies the progress bar to the
 * console. Signals take the same message path as in the window. After the loop the threads must be
 * joined before QelWnd and the controls go.
 */
#include "ui/window/SilentRun.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "app/QelMgr.h"
#include "app/log/CSimpleLog.h"
#include "platform/Resources.h"
#include "platform/WindowHandles.h"
#include "sysenv/TextUtil.h"
#include "telemetry/TrackRecord.h"
#include "ui/CLangManager.h"
#include "ui/toolkit/CCheckBoxUI.h"
#include "ui/toolkit/CDialogBuilder.h"
#include "ui/toolkit/CEditUI.h"
#include "ui/toolkit/CPaintManagerUI.h"
#include "ui/toolkit/CProgressUI.h"
#include "ui/toolkit/CSkinArchive.h"
#include "ui/toolkit/CUiQueue.h"
#include "ui/toolkit/TNotifyUI.h"
#include "ui/window/ConsoleProgress.h"
#include "ui/window/ConsoleShell.h"
#include "ui/window/InstallFolder.h"
#include "ui/window/QelPages.h"
#include "ui/window/QelWnd.h"

namespace {

constexpr unsigned kStepMs = 50;       // how often the run looks at the window's state
constexpr unsigned kProgressMs = 250;  // how often the progress page is read

class SilentRun {
 public:
  SilentRun(const QelFlags& flags, CLangManager& lang)
      : flags_(flags), lang_(lang), mgr_(QelMgr::Get()), loop_(g_main_loop_new(nullptr, FALSE)),
        progress_(stdout, isatty(STDOUT_FILENO) == 1) {}
  ~SilentRun() { g_main_loop_unref(loop_); }

  int Run();

 private:
  // The stage only moves forward. A run refused on the start page goes from kConfiguring straight
  // to kEnding, and from then on Step does nothing.
  enum class Stage { kConfiguring, kInstalling, kEnding };

  bool Build();
  void Step();
  void OnStartPage();
  void OnEnd(int status, const char* button, const std::string& line);
  // What the progress page shows now (`last`: also once it was left).
  void ShowProgress(bool last = false);
  void OnSignal(int signal);
  void Click(const char* name);

  // Held by reference: the flags and the language manager must outlive the run.
  const QelFlags& flags_;
  CLangManager& lang_;
  QelMgr& mgr_;
  GMainLoop* loop_;
  ConsoleProgress progress_;
  std::shared_ptr<qel::ui::CSkinArchive> archive_;
  std::unique_ptr<qel::ui::CPaintManagerUI> pm_;
  std::unique_ptr<ConsoleShell> shell_;
  std::unique_ptr<QelWnd> wnd_;  // destroyed before the controls it uses
  qel::WindowRegistration registration_;
  Stage stage_ = Stage::kConfiguring;
  int status_ = kSilentInstalled;
  bool cancelled_ = false;
};

// QelWnd is made before the skin is read because the builder takes it as an argument, and it is
// attached only once the root, the shell and the message handler exist. Without a skin root this
// returns false before anything is attached or registered.
bool SilentRun::Build() {
  std::string zip;
  if (!qel::FindResource("ZIPRES", qel::kResSkinZip, &zip)) QLOG_WARN("skin archive missing.");
  archive_ = qel::ui::CSkinArchive::Open(std::move(zip));
  pm_ = std::make_unique<qel::ui::CPaintManagerUI>();
  wnd_ = std::make_unique<QelWnd>(mgr_, lang_);
  if (archive_) {
    pm_->Images().SetArchive(archive_);
    pm_->AttachRoot(qel::ui::CDialogBuilder::Create(*archive_, wnd_->GetSkinFile(), pm_.get(), wnd_.get()));
  }
  if (!pm_->GetRoot()) return false;
  shell_ = std::make_unique<ConsoleShell>(pm_->Queue(), loop_, flags_.reinstall);
  pm_->Queue()->SetMessageHandler([this](uint32_t m, uintptr_t w, intptr_t l) {
    bool handled = false;
    wnd_->HandleCustomMessage(m, w, l, handled);
  });
  wnd_->Attach(pm_.get(), shell_.get());
  // Installers reach the run as they reach the window: by its handle.
  registration_.Register(wnd_->GetWindowClassName(), mgr_.productConfig.ProductName,
                         [this](const qel::WindowMessage& m) -> int64_t {
                           // Activation is answered but not passed on; for other kinds the text
                           // goes to OnCopyData, which drops it when empty.
                           if (m.kind != qel::WindowMessage::Kind::kActivate) wnd_->OnCopyData(qel::CopyDataText(m));
                           return 1;
                         });
  mgr_.mainWindowHandle = registration_.Handle();
  return true;
}

// Sends the click notification to the named control, so QelWnd's own button handling does the
// work; a name the skin lacks is ignored.
void SilentRun::Click(const char* name) {
  if (qel::ui::CControlUI* c = pm_->FindControl(name)) pm_->SendNotify(c, qel::ui::kNotifyClick);
}

int SilentRun::Run() {
  if (!Build()) {
    QLOG_ERROR("create QelWnd failed!");
    return kSilentStartUpFailure;
  }
  QLOG_INFO("QelWnd handle=[%x]", static_cast<unsigned>(registration_.Handle()));
  // Set before InitWindow. OnStartPage compares it again once the configuration is done: a
  // different value by then means the language was not kept.
  if (flags_.langGiven) mgr_.runConfig.SelectLang = flags_.lang;

  // SIGINT (Ctrl+C), SIGTERM and SIGHUP end the run as they end the window:
  // through its signal exit on this thread.
  const guint sigint = g_unix_signal_add(SIGINT, [](gpointer self) -> gboolean {
    // GLib dispatches this from the main loop, not inside the signal handler, so OnSignal may
    // allocate, print and post. G_SOURCE_CONTINUE keeps the source, so a second Ctrl+C does not
    // fall back to killing the process.
    static_cast<SilentRun*>(self)->OnSignal(SIGINT);
    return G_SOURCE_CONTINUE;
  }, this);
  const guint sigterm = g_unix_signal_add(SIGTERM, [](gpointer self) -> gboolean {
    static_cast<SilentRun*>(self)->OnSignal(SIGTERM);
    return G_SOURCE_CONTINUE;
  }, this);
  const guint sighup = g_unix_signal_add(SIGHUP, [](gpointer self) -> gboolean {
    static_cast<SilentRun*>(self)->OnSignal(SIGHUP);
    return G_SOURCE_CONTINUE;
  }, this);
  const guint step = g_timeout_add(kStepMs, [](gpointer self) -> gboolean {
    static_cast<SilentRun*>(self)->Step();
    return G_SOURCE_CONTINUE;
  }, this);
  const guint shown = g_timeout_add(kProgressMs, [](gpointer self) -> gboolean {
    static_cast<SilentRun*>(self)->ShowProgress();
    return G_SOURCE_CONTINUE;
  }, this);

  progress_.Line("preparing the installation of " + mgr_.productConfig.ProductName);
  QLOG_INFO("MessageLoop");
  wnd_->InitWindow();
  // InitWindow may already have ended the loop. A quit that comes before g_main_loop_run is not
  // remembered, so running it then would hang.
  if (!shell_->LoopEnded()) g_main_loop_run(loop_);
  QLOG_INFO("MessageLoop end");
  // The callbacks hold a bare `this`, and two of them use wnd_, which is reset below.
  for (guint id : {sigint, sigterm, sighup, step, shown}) g_source_remove(id);

  // As after the window's loop: the threads end first (they use the
  // controls), then the window's logic, then the controls.
  wnd_->JoinThreads();
  wnd_.reset();
  registration_.Unregister();
  pm_->Queue()->Close();
  // A signal wins over the status OnEnd stored, even when it arrives while the run is already
  // ending.
  if (cancelled_) status_ = kSilentCancelled;
  QLOG_INFO("silent run ended, status=[%d].", status_);
  return status_;
}

// Only the first signal counts. The stage changes at once, so Step cannot report another end while
// the posted message waits in the queue.
void SilentRun::OnSignal(int signal) {
  if (cancelled_) return;
  cancelled_ = true;
  stage_ = Stage::kEnding;
  progress_.Line("cancelled: the next run resumes the download");
  shell_->PostMessage(kMsgSignalExit, static_cast<uintptr_t>(signal));
}

void SilentRun::Step() {
  if (stage_ == Stage::kEnding) return;
  const int page = wnd_->CurrentPage();
  if (stage_ == Stage::kConfiguring) {
    // A resumed run goes straight to the progress page, as in the window.
    if (page == kPageProgress) {
      stage_ = Stage::kInstalling;
      progress_.Line("resuming the installation");
      return;
    }
    // A wait of 0 only polls and keeps the loop responsive. The page alone is not enough, since
    // the configuration thread may still be working behind it.
    if (page == kPageStart && wnd_->ConfigThreadStarted() && wnd_->WaitConfigThread(0)) OnStartPage();
    return;
  }
  if (page == kPageFinished) {
    if (flags_.start) {
      OnEnd(kSilentInstalled, "Btn_Run", "installed; starting " + mgr_.productConfig.ProductName);
    } else {
      // No button is pressed here; EndUnattended closes the run instead.
      OnEnd(kSilentInstalled, nullptr, "installed");
      wnd_->EndUnattended(kCloseFinishedPage);
    }
  } else if (page == kPageFailed) {
    bool downloadFailed = false;
    // One failed download decides the status: with one task failed in download and another in
    // installation, the run reports kSilentDownloadFailed.
    for (const ProductTask& t : mgr_.tasks) downloadFailed = downloadFailed || t.downloadState.load() == kStateFailed;
    OnEnd(downloadFailed ? kSilentDownloadFailed : kSilentInstallFailed, "Btn_close",
          downloadFailed ? "download failed" : "installation failed");
  }
}

void SilentRun::OnStartPage() {
  if (flags_.langGiven && mgr_.runConfig.SelectLang != flags_.lang) {
    std::fprintf(stderr, "qel: this product does not offer the language '%s'\n", flags_.lang.c_str());
    OnEnd(kSilentRefused, "Caption_Close", "");
    return;
  }
  if (flags_.installDirGiven) {
    if (auto* edit = pm_->Find<qel::ui::CEditUI>("Edit_InstallFolder")) edit->SetText(flags_.installDir);
  }
  if (auto* offer = pm_->Find<qel::ui::CCheckBoxUI>("Cbx_ExtInstall")) offer->SetCheck(flags_.withCompanion);
  // The controls are filled before the click, and the shell is asked straight after it, so the
  // click has to be fully handled when Click returns.
  Click("Btn_Install");
  // Pressed and accepted: the window posted its progress page.
  if (shell_->DownloadStartPosted()) {
    stage_ = Stage::kInstalling;
    progress_.Line("installing into " + mgr_.runConfig.InstallPath);
    return;
  }
  // The window stayed on the start page: the installed version was kept,
  // or the folder refused.
  if (shell_->Asked("tipmsg_installed") && !flags_.reinstall) {
    OnEnd(kSilentInstalled, "Caption_Close", "already installed");
  } else {
    OnEnd(kSilentRefused, "Caption_Close", "");
  }
}

void SilentRun::OnEnd(int status, const char* button, const std::string& line) {
  // The bar's last state: full after success, else as the page left it.
  if (stage_ == Stage::kInstalling && status == kSilentInstalled) {
    // Only a run that was installing gets a full bar; "already installed" ends from kConfiguring
    // and draws none.
    progress_.Update(100, std::string());
  } else if (stage_ == Stage::kInstalling) {
    ShowProgress(true);
  }
  // Changed after the bar, which depends on the old stage, and before the click, so whatever the
  // click sets off finds the run already ending.
  stage_ = Stage::kEnding;
  status_ = status;
  if (!line.empty()) progress_.Line(line);
  QLOG_INFO("silent: end, status=[%d].", status);
  if (button) Click(button);
}

void SilentRun::ShowProgress(bool last) {
  // By the time OnEnd asks for the last reading the page has already changed, so `last` skips this
  // check.
  if (!last && wnd_->CurrentPage() != kPageProgress) return;
  auto* bar = pm_->Find<qel::ui::CProgressUI>("Progress_Install");
  qel::ui::CControlUI* tip = pm_->FindControl("Lbl_ProgressTip");
  if (!bar) return;
  const int range = bar->GetMaxValue() - bar->GetMinValue();
  // Scales the bar's own range to 0-100, rounding down: from 10 to 60 with the value 35, 25 * 100
  // / 50 gives 50. An empty range gives 0 instead of dividing by zero.
  const int percent = range > 0 ? (bar->GetValue() - bar->GetMinValue()) * 100 / range : 0;
  progress_.Update(percent, tip ? tip->GetText() : std::string());
}

}  // namespace

// Returns an empty string when the flags can be used, else the message to show. The normalised
// path is dropped: OnStartPage enters the folder as it was given.
std::string CheckSilentFlags(const QelFlags& flags) {
  if (!flags.installDirGiven) return {};
  std::string normalised;
  if (NormaliseInstallFolder(TrimSpaces(flags.installDir), &normalised) != FolderCheck::kAccepted) {
    return "the install folder '" + flags.installDir +
           "' cannot be used: give an absolute path below an existing top-level folder";
  }
  return {};
}

int RunSilent(const QelFlags& flags, CLangManager& lang) {
  SilentRun run(flags, lang);
  return run.Run();
}
