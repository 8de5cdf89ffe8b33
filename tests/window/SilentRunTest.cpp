// qel --silent against the simulated vendor services: the real executable
// (branded with a product description that names the simulator), the test
// installer as the product's package, a browser stand-in that notes the
// pages opened. Success with and without --start, "already installed",
// every failure status, and SIGTERM in the middle of the download followed
// by a second run that resumes it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/ElevationStandIn.h"
#include "tests/support/LocalUser.h"
#include "tests/support/RequireRoot.h"
#include "tests/support/Sandbox.h"
#include "tests/support/VendorSim.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPackagePath = "/cbs_down/vistela/VistelaSetup.exe";

std::string Quote(const std::string& s) { return "'" + s + "'"; }
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct Result {
  int status = -1;
  std::string out, err;
};

// One sandboxed machine with the vendor's network: the branded qel, its
// settings, the installer's scenario and the browser stand-in.
class SilentMachine {
 public:
  // `cdn`: extra members of the CDN section; `installer`: the test
  // installer's scenario for the package; `padMiB`: the package's size;
  // `product`: extra elements of the product description.
  SilentMachine(const std::string& cdn, const std::string& installer, int padMiB = 0, const std::string& product = "") {
    chmod(box.root().c_str(), 0755);
    // The package: the test installer, padded when a larger file is needed.
    package = box.Path("VistelaSetup.exe");
    EXPECT_EQ(RunShell("cp " + Quote(BuildPath("tools/test-installer/test-installer")) + " " + Quote(package) +
                       (padMiB ? " && truncate -s " + std::to_string(padMiB) + "M " + Quote(package) : "")),
              0);
    std::string md5;
    EXPECT_EQ(RunShell("md5sum " + Quote(package) + " | cut -d' ' -f1 | tr a-f A-F | tr -d '\\n'", &md5), 0);
    const std::string runtime =
        "<zxrp><downloader><runtime><name>Vistela</name><version>5.2.0.1</version>"
        "<download_url>http://cdn.qel.test:{cdn.http}/cbs_down/vistela/VistelaSetup.exe</download_url>"
        "<download_url_x64>http://cdn.qel.test:{cdn.http}/cbs_down/vistela/VistelaSetup.exe</download_url_x64>"
        "<md5>" + md5 + "</md5><md5_64>" + md5 + "</md5_64></runtime></downloader></zxrp>";
    sim = std::make_unique<VendorSim>(
        "{\"files\": {\"" + std::string(kPackagePath) + "\": {\"path\": \"" + package + "\"}},"
        " \"cdn\": {\"addresses\": [\"127.0.0.2\", \"127.0.0.3\", \"127.0.0.4\"]" + cdn + "},"
        " \"platform\": {\"runtime\": \"" + runtime + "\"}, \"prodweb\": {\"track_id\": \"trk-silent\"},"
        " \"analytics\": {}}");
    if (!sim->ok()) return;
    const std::string platform = "http://platform.qel.test:" + std::to_string(sim->Port("platform")) + "/";
    Sandbox::WriteFile(box.Path("product.xml"),
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Product><ProductBrand>Tessaravine</ProductBrand>"
                       "<ProductName>Vistela</ProductName><ProductExe>Vistela</ProductExe><ProductID>8001</ProductID>"
                       "<Channel>qel_official</Channel><ServerHost>" + platform + "</ServerHost>"
                       "<InstallTime>240</InstallTime><IsAllowInstallAdminPath>0</IsAllowInstallAdminPath>" + product +
                       "<Installurl><OnlyUseLocalUrl>0</OnlyUseLocalUrl><Url_Install>http://127.0.0.1:9/thanks</Url_Install></Installurl>"
                       "<Downurl><OnlyUseLocalUrl>0</OnlyUseLocalUrl><Url_Down>http://127.0.0.1:9/local.exe</Url_Down></Downurl>"
                       "</Product>");
    exe = box.Path("qel");
    EXPECT_EQ(RunShell(Quote(BuildPath("tools/qel-brand/qel-brand")) + " " + Quote(BuildPath("app/qel")) +
                       " --product " + Quote(box.Path("product.xml")) + " -o " + Quote(exe) + " >/dev/null 2>&1"),
              0);
    settings = box.Path("settings.json");
    Sandbox::WriteFile(settings,
                       "{\"ca_bundle\": \"" + sim->CaFile() + "\", \"product_web_host\": \"https://www.qel.test:" +
                           std::to_string(sim->TlsPort("prodweb")) + "\", \"analytics_urls\": [\"https://sa.qel.test:" +
                           std::to_string(sim->TlsPort("analytics")) + "/sa?project=qel\"], \"license_url\": \"http://127.0.0.1:9/l\","
                           " \"timings\": {\"attempt_pause_ms\": 50, \"install_loop_ms\": 100, \"window_thread_check_ms\": 50,"
                           " \"progress_timer_ms\": 100, \"landing_page_pause_ms\": 10, \"window_retries\": 1}}");
    Sandbox::WriteFile(box.Path("installers.json"),
                       "{\"VistelaSetup.exe\": {\"exe\": \"Vistela\", \"registry\": {\"brand\": \"Tessaravine\","
                       " \"name\": \"Vistela\", \"pid\": 8001, \"version\": \"5.2.0.1\"}" + installer + "}}");
    mkdir(box.Path("bin").c_str(), 0755);
    Sandbox::WriteFile(box.Path("bin/firefox"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + box.Path("opened") + "'\n");
    chmod(box.Path("bin/firefox").c_str(), 0755);
  }

  bool ok() const { return sim && sim->ok() && Sandbox::Exists(exe); }

  // The environment of a run.
  std::string Env() const {
    return "QEL_HOSTS=" + Quote(sim->HostsFile()) + " QEL_SETTINGS=" + Quote(settings) +
           " QEL_TEST_INSTALLER_SCENARIO=" + Quote(box.Path("installers.json")) + " PATH=" + Quote(box.Path("bin")) +
           ":\"$PATH\" ";
  }

  Result Run(const std::string& args) const {
    Result r;
    r.status = RunShell("cd / && " + Env() + Quote(exe) + " " + args + " >" + Quote(box.Path("out")) + " 2>" +
                        Quote(box.Path("err")));
    r.out = Sandbox::ReadFile(box.Path("out"));
    r.err = Sandbox::ReadFile(box.Path("err"));
    return r;
  }

  // The tracking documents the platform service received.
  std::string Tracking() const {
    std::string all;
    for (const auto& r : sim->Requests(0, "platform")) {
      if (r.method == "POST") all += r.body + "\n";
    }
    return all;
  }

  std::string Log() const {
    std::string out;
    RunShell("cat " + box.Path("tmp/Tessaravine/QEL/") + "zxQEL.log* 2>/dev/null", &out);
    return out;
  }

  std::string InstallDir() const { return box.Path("apps"); }
  std::string Started() const { return box.Path("apps/Tessaravine/Vistela/Vistela.started"); }

  Sandbox box;
  std::unique_ptr<VendorSim> sim;
  std::string package, exe, settings;
};

// GET requests for the package (planning's size probe is a HEAD).
int PackageGets(const SilentMachine& m) {
  int n = 0;
  for (const auto& q : m.sim->Requests(0, "cdn", 200)) n += q.method == "GET" && q.path == kPackagePath;
  return n;
}

TEST(SilentRun, InstallsThenFindsItInstalledThenReinstallsAndStarts) {
  QEL_REQUIRE_ROOT("qel refuses to start without root");
  SilentMachine m("", "");
  ASSERT_TRUE(m.ok());
  const std::string dir = " --install-dir " + Quote(m.InstallDir());

  // Installed; without --start nothing is started and no page is opened.
  Result r = m.Run("--silent" + dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err << m.Log();
  EXPECT_TRUE(Contains(r.out, "installing into " + m.InstallDir() + "/")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\ninstalled\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "progress ")) << r.out;  // not a terminal: plain lines
  EXPECT_TRUE(Sandbox::Exists(m.box.Path("apps/Tessaravine/Vistela/Vistela")));
  EXPECT_FALSE(Sandbox::Exists(m.Started()));
  EXPECT_FALSE(Sandbox::Exists(m.box.Path("opened")));
  // The window's flow: consent as at the install button, the finished
  // page's close type, the installer's events.
  EXPECT_TRUE(Contains(m.Tracking(), "\"closetype\":\"4\"")) << m.Tracking();
  EXPECT_TRUE(Contains(m.Tracking(), "\"isjoinexp\":\"1\"")) << m.Tracking();
  bool sawDownload = false;
  for (const auto& batch : m.sim->Requests(0, "analytics.batch")) sawDownload |= Contains(batch.body, "downloader_download");
  EXPECT_TRUE(sawDownload);

  // The same version again: no package is fetched.
  ASSERT_TRUE(m.sim->Reset());
  r = m.Run("--silent" + dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "already installed")) << r.out;
  EXPECT_EQ(PackageGets(m), 0);

  // --reinstall installs it anyway; --start starts it and opens the pages.
  // On a terminal (script(1) gives it one) the progress is a bar redrawn in
  // place.
  const std::string command = "cd / && " + m.Env() + Quote(m.exe) + " /quiet --reinstall --start" + dir;
  r.status = RunShell("script -qefc " + Quote(command) + " /dev/null", &r.out);
  EXPECT_EQ(r.status, 0) << r.out << m.Log();
  EXPECT_TRUE(Contains(r.out, "\r\033[K[")) << r.out;
  EXPECT_TRUE(WaitFor([&] { return Sandbox::Exists(m.Started()); }, 5s));
  EXPECT_TRUE(WaitFor([&] { return Contains(Sandbox::ReadFile(m.box.Path("opened")), "http://127.0.0.1:9/thanks?"); }, 5s));
  EXPECT_TRUE(Contains(m.Tracking(), "\"closetype\":\"0\"")) << m.Tracking();
}

struct FailureCase {
  const char* name;
  std::string cdn, installer;
  std::string args;  // after --silent; "@" is the sandbox's root
  int status;
  const char* out;   // on standard output
  const char* err;   // beginning of standard error
  std::string product = "";  // extra elements of the product description
};

void RunFailureCases(std::initializer_list<FailureCase> cases) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    SilentMachine m(c.cdn, c.installer, 0, c.product);
    ASSERT_TRUE(m.ok());
    std::string args = c.args;
    args.replace(args.find('@'), 1, m.box.root());
    FILE* holder = nullptr;
    if (c.status == 3) {
      holder = popen((Quote(BuildPath("tests/app/instance_lock_holder")) + " Vistela_qel").c_str(), "w");
      ASSERT_TRUE(WaitFor([&] { return Sandbox::Exists(m.box.Path("run/holder.ready")); }, 5s));
    }
    const Result r = m.Run("--silent " + args);
    if (holder) pclose(holder);
    EXPECT_EQ(r.status, c.status) << r.out << r.err << m.Log();
    EXPECT_TRUE(Contains(r.out, c.out)) << r.out;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    if (c.status == 2) {
      // Refused before anything was downloaded.
      EXPECT_EQ(PackageGets(m), 0);
      EXPECT_FALSE(Sandbox::Exists(m.box.Path("apps")));
    }
  }
}

TEST(SilentRun, FailuresForGoodEndWithTheirStatus) {
  QEL_REQUIRE_ROOT("qel refuses to start without root");
  RunFailureCases({
      {"download", ", \"rules\": [{\"path\": \"/cbs_down/*\", \"status\": 404}]", "", "--install-dir @/apps", 4,
       "download failed", ""},
      {"install", "", ", \"exit\": 5", "--install-dir @/apps", 5, "installation failed", ""},
  });
}

TEST(SilentRun, RefusalsAndStartUpFailuresEndWithTheirStatus) {
  QEL_REQUIRE_ROOT("qel refuses to start without root");
  RunFailureCases({
      {"system folder", "", "", "--install-dir @/opt/Vistela", 2, "", "qel: "},
      {"not a folder", "", "", "--install-dir @/product.xml/sub", 2, "", "qel: "},
      {"second instance", "", "", "--install-dir @/apps", 3, "", "qel: the installation could not start"},
      {"language not offered", "", "", "--lang Deutsch --install-dir @/apps", 2, "",
       "qel: this product does not offer the language 'Deutsch'", "<Languages>English</Languages>"},
  });
}

TEST(SilentRun, SigtermLeavesThePartialDownloadAndTheNextRunResumesIt) {
  QEL_REQUIRE_ROOT("qel refuses to start without root");
  // 24 MiB at 256 KiB/s on each of six connections: about 16 s in all.
  SilentMachine m(", \"default\": {\"rate\": 262144}", "", 24);
  ASSERT_TRUE(m.ok());
  const std::string dir = " --install-dir " + Quote(m.InstallDir());
  const pid_t qel = fork();
  ASSERT_GE(qel, 0);
  if (qel == 0) {
    execl("/bin/sh", "sh", "-c", ("cd / && exec env " + m.Env() + Quote(m.exe) + " --silent" + dir + " >" +
                                  Quote(m.box.Path("out")) + " 2>&1").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Well into the download: the partial file is made at its full size at
  // once, so a few seconds after it appears several MiB have arrived.
  std::string partial;
  ASSERT_TRUE(WaitFor(
      [&] {
        RunShell("find " + Quote(m.box.root()) + " -name '*.~P2S'", &partial);
        return !partial.empty();
      },
      30s))
      << Sandbox::ReadFile(m.box.Path("out"));
  std::this_thread::sleep_for(4s);
  kill(qel, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(qel, &status, 0), qel);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 6) << Sandbox::ReadFile(m.box.Path("out"));
  EXPECT_TRUE(Contains(Sandbox::ReadFile(m.box.Path("out")), "cancelled"));
  // What the next run needs stayed: the partial file and the run configuration.
  partial = partial.substr(0, partial.find('\n'));
  EXPECT_TRUE(Sandbox::Exists(partial)) << partial;
  EXPECT_TRUE(Sandbox::Exists(m.box.Path("var/lib/Tessaravine/QEL_DOWNTASK_8001.xml")));
  EXPECT_TRUE(Contains(m.Tracking(), "\"closetype\":\"2\"")) << m.Tracking();

  // The first run had fetched a good part.
  uint64_t first = 0;
  for (const auto& q : m.sim->Requests(0, "cdn")) first += q.method == "GET" ? q.bytes_sent : 0;
  EXPECT_GT(first, 2u * 1024 * 1024);

  // The second run goes on where the first stopped, at full speed: it takes
  // the partial file up with its segment table.
  ASSERT_TRUE(m.sim->SetScenario("{\"cdn\": {\"addresses\": [\"127.0.0.2\", \"127.0.0.3\", \"127.0.0.4\"]}}"));
  ASSERT_TRUE(m.sim->Reset());
  const Result r = m.Run("--silent");
  EXPECT_EQ(r.status, 0) << r.out << r.err << m.Log();
  EXPECT_TRUE(Contains(r.out, "resuming the installation")) << r.out;
  EXPECT_TRUE(Contains(m.Log(), " - check file resume ok."));
  EXPECT_TRUE(Sandbox::Exists(m.box.Path("apps/Tessaravine/Vistela/Vistela")));
  EXPECT_FALSE(Sandbox::Exists(partial));
}

TEST(SilentRun, NormalUsersRunElevatedInstallsForThatUser) {
  QEL_REQUIRE_ROOT("the stand-in's peer runs qel as root for the user");
  SilentMachine m("", "");
  ASSERT_TRUE(m.ok());
  // A user with folders of their own; the elevation through the stand-in.
  ASSERT_EQ(mkdir(m.box.Path("users").c_str(), 0755), 0);
  LocalUser user(m.box.Path("users/u"));
  ASSERT_TRUE(user.Valid());
  for (const char* f : {"users/u/tmp", "users/u/run", "users/u/socket"}) {
    ASSERT_EQ(mkdir(m.box.Path(f).c_str(), 0700), 0);
    user.Own(m.box.Path(f));
  }
  std::string settings = Sandbox::ReadFile(m.settings);
  settings.insert(1, "\"elevation_program\": \"" + BuildPath("tests/app/elevation_client") + "\", ");
  Sandbox::WriteFile(m.settings, settings);
  chmod(m.settings.c_str(), 0644);
  ElevationStandIn standIn(m.box.Path("users/u/socket/elevate"));
  ASSERT_TRUE(standIn.ok());

  // The user's session: only the seams and the user's folders; the
  // simulator's names resolve only through QEL_HOSTS, which must cross.
  const std::string env = "env -i PATH=/usr/bin:/bin HOME=" + Quote(m.box.Path("users/u")) +
                          " TMPDIR=" + Quote(m.box.Path("users/u/tmp")) + " XDG_RUNTIME_DIR=" +
                          Quote(m.box.Path("users/u/run")) + " QEL_SYSROOT=" + Quote(m.box.root()) +
                          " QEL_HOSTS=" + Quote(m.sim->HostsFile()) + " QEL_SETTINGS=" + Quote(m.settings) + " " +
                          ElevationStandIn::kSocketVariable + "=" + Quote(m.box.Path("users/u/socket/elevate"));
  std::string out;
  const int status = user.Run(env + " " + Quote(m.exe) + " --silent --install-dir " + Quote(m.InstallDir()) + " 2>&1", &out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(Contains(out, "\ninstalled\n")) << out;
  ASSERT_EQ(standIn.Requests().size(), 1u);
  EXPECT_EQ(standIn.Requests()[0].uid, user.uid());
  // The root run worked for the user: its log in the user's temporary folder.
  std::string log;
  RunShell("cat " + m.box.Path("users/u/tmp/Tessaravine/QEL/") + "zxQEL.log.*", &log);
  EXPECT_TRUE(Contains(log, " - elevated for uid=[" + std::to_string(user.uid()) + "]")) << log;
  EXPECT_TRUE(Contains(log, "QEL_HOSTS")) << log;
  EXPECT_TRUE(Contains(log, " - silent run ended, status=[0].")) << log;
  EXPECT_GT(PackageGets(m), 0);
}

}  // namespace
}  // namespace qel::test
