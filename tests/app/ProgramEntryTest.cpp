// The executable's flags and its elevation: QelFlags' parsing, the real qel's
// answers to usage errors (before anything else happens, also for a user
// other than root), and a normal user's start through the elevation program
// (a stand-in of pkexec with a root peer, tests/support/ElevationStandIn.h).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/Elevation.h"
#include "app/QelFlags.h"
#include "tests/support/ElevationStandIn.h"
#include "tests/support/LocalUser.h"
#include "tests/support/RequireRoot.h"
#include "tests/support/Sandbox.h"
#include "tests/toolkit/XvfbDisplay.h"

using qel::test::BuildPath;
using qel::test::ElevationStandIn;
using qel::test::LocalUser;
using qel::test::RunShell;
using qel::test::Sandbox;
using qel::test::ShellQuote;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& t : v) s += (s.empty() ? "" : " ") + t;
  return s;
}

}  // namespace

TEST(Flags, TakenOutBeforeTheCommandLineMap) {
  struct Case {
    std::vector<std::string> tokens;
    bool ok;
    std::string rest;      // the tokens left for the map
    std::string expected;  // what was set, or the error's beginning
  };
  auto describe = [](const QelFlags& f) {
    std::string s;
    if (f.silent) s += "silent ";
    if (f.reinstall) s += "reinstall ";
    if (f.withCompanion) s += "companion ";
    if (f.start) s += "start ";
    if (f.help) s += "help ";
    if (f.version) s += "version ";
    if (f.installDirGiven) s += "dir=" + f.installDir + " ";
    if (f.langGiven) s += "lang=" + f.lang + " ";
    if (!f.elevatedEnv.empty()) s += "env=" + f.elevatedEnv + " ";
    return s;
  };
  const Case cases[] = {
      {{}, true, "", ""},
      {{"HostLang=Deutsch", "--silent", "OnlyForkInstallDependent=0"}, true, "HostLang=Deutsch OnlyForkInstallDependent=0",
       "silent "},
      {{"/quiet", "--start", "--reinstall", "--with-companion"}, true, "", "silent reinstall companion start "},
      {{"--install-dir", "/opt/a b", "--lang=Deutsch"}, true, "", "dir=/opt/a b lang=Deutsch "},
      {{"--install-dir=/x=y", "key=--v"}, true, "key=--v", "dir=/x=y "},
      {{"/QUIET", "-silent", "/quiet=1"}, true, "/QUIET -silent /quiet=1", ""},  // only "/quiet" itself is a flag
      {{"--help", "--version"}, true, "", "help version "},
      {{"--elevated-env", "/run/u/qel/qel-elevate-x"}, true, "", "env=/run/u/qel/qel-elevate-x "},
      {{"--silent=yes"}, false, "", "option '--silent' takes no value"},
      {{"--install-dir"}, false, "", "option '--install-dir' needs a value"},
      {{"--install-dir", "--silent"}, false, "", "option '--install-dir' needs a value"},
      {{"--install-dir="}, false, "", "option '--install-dir' needs a value"},
      {{"--lang", "a", "--lang", "b"}, false, "", "option '--lang' given twice"},
      {{"--", "x"}, false, "", "unknown option '--'"},
      {{"--Silent"}, false, "", "unknown option '--Silent'"},
  };
  for (const Case& c : cases) {
    QelFlags flags;
    std::vector<std::string> rest;
    std::string error;
    const bool ok = QelFlags::Parse(c.tokens, &flags, &rest, &error);
    ASSERT_EQ(ok, c.ok) << Join(c.tokens) << ": " << error;
    if (ok) {
      EXPECT_EQ(Join(rest), c.rest) << Join(c.tokens);
      EXPECT_EQ(describe(flags), c.expected) << Join(c.tokens);
    } else {
      EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
    }
  }
}

TEST(Flags, UsageErrorsHelpAndVersionOfTheExecutable) {
  // A user other than root when the suite runs as root: none of this needs
  // rights, and none of it may ask for them.
  const std::string exe = ShellQuote(BuildPath("app/qel"));
  const std::string as = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  struct Case {
    const char* args;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"--silent=yes", 2, "qel: option '--silent' takes no value (see --help)\n"},
      {"--silent --install-dir", 2, "qel: option '--install-dir' needs a value (see --help)\n"},
      {"--silent --install-dir relative/dir", 2, "qel: the install folder 'relative/dir' cannot be used"},
      {"--silent --install-dir /no-such-top-folder/x", 2, "qel: the install folder '/no-such-top-folder/x' cannot be used"},
      {"--silent --lang Nowhere", 2, "qel: unknown language 'Nowhere'"},
      {"--start", 2, "qel: option '--start' works only with --silent"},
      {"--frobnicate", 2, "qel: unknown option '--frobnicate'"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(RunShell("cd / && " + as + exe + " " + c.args + " 2>&1 >/dev/null", &err), c.status) << c.args;
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << c.args << ": " << err;
  }
  std::string out;
  EXPECT_EQ(RunShell("cd / && " + as + exe + " --version 2>&1", &out), 0);
  EXPECT_EQ(out, "qel 3.0.7.4\n");
  EXPECT_EQ(RunShell("cd / && " + as + exe + " --help 2>&1", &out), 0);
  EXPECT_TRUE(Contains(out, "--silent, /quiet")) << out;
  EXPECT_TRUE(Contains(out, "accepts the licence terms")) << out;
  EXPECT_TRUE(Contains(out, "6 cancelled")) << out;
}

TEST(Elevation, EnvironmentBlockCarriesOnlyTheSessionValues) {
  const char* env[] = {"DISPLAY=:3",        "PATH=/usr/bin",   "XDG_CONFIG_HOME=/h/c", "http_proxy=http://u:p@px:3128",
                       "LD_PRELOAD=/x.so",  "HOME=/home/u",    "XDG_=bad",             "QEL_SETTINGS=/s.json",
                       "LC_ALL=de_DE.UTF-8", "NOEQUALS",       "WAYLAND_DISPLAY=wayland-0", nullptr};
  const std::string block = Elevation::Block(env);
  Elevation::Variables vars;
  ASSERT_TRUE(Elevation::ParseBlock(block, &vars));
  std::string names;
  for (const auto& [k, v] : vars) names += k + "=" + v + ";";
  EXPECT_EQ(names,
            "DISPLAY=:3;XDG_CONFIG_HOME=/h/c;http_proxy=http://u:p@px:3128;HOME=/home/u;QEL_SETTINGS=/s.json;"
            "LC_ALL=de_DE.UTF-8;WAYLAND_DISPLAY=wayland-0;");
  // A block that names anything else, or lacks its terminator, is refused.
  for (const std::string& bad : {std::string("LD_PRELOAD=/x.so\0", 17), std::string("DISPLAY=:3"),
                                std::string("DISPLAY\0", 8), std::string("=x\0", 3)}) {
    EXPECT_FALSE(Elevation::ParseBlock(bad, &vars)) << bad;
  }
}

namespace {

// A normal user's session in the sandbox: the account, its private folders
// (the seams of the root run), and the stand-in of pkexec.
class ElevationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_ROOT("the stand-in's peer runs programs as root for a user");
    chmod(box.root().c_str(), 0755);
    ASSERT_EQ(mkdir(box.Path("users").c_str(), 0755), 0);
    user = std::make_unique<LocalUser>(box.Path("users/u"));
    ASSERT_TRUE(user->Valid());
    for (const char* f : {"users/u/tmp", "users/u/run", "users/u/socket"}) {
      ASSERT_EQ(mkdir(box.Path(f).c_str(), 0700), 0);
      user->Own(box.Path(f));
    }
    settings = box.Path("settings.json");
    Sandbox::WriteFile(settings, "{\"elevation_program\": \"" + BuildPath("tests/app/elevation_client") + "\"}");
    chmod(settings.c_str(), 0644);
    standIn = std::make_unique<ElevationStandIn>(box.Path("users/u/socket/elevate"));
    ASSERT_TRUE(standIn->ok());
  }

  // Runs qel as the user in a session of theirs; the exit status.
  int RunAsUser(const std::string& args, std::string* output) {
    return user->Run(UserCommand(args) + " 2>&1", output);
  }
  std::string UserCommand(const std::string& args, const std::string& display = ":97") {
    const std::string env = "env -i PATH=/usr/bin:/bin HOME=" + ShellQuote(box.Path("users/u")) +
                            " TMPDIR=" + ShellQuote(box.Path("users/u/tmp")) +
                            " XDG_RUNTIME_DIR=" + ShellQuote(box.Path("users/u/run")) +
                            " XDG_CONFIG_HOME=" + ShellQuote(box.Path("users/u/cfg")) +
                            " DISPLAY=" + display + " NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory" +
                            " http_proxy=http://who:secret@127.0.0.1:9" +
                            " QEL_SYSROOT=" + ShellQuote(box.root()) + " QEL_SETTINGS=" + ShellQuote(settings) + " " +
                            ElevationStandIn::kSocketVariable + "=" + ShellQuote(box.Path("users/u/socket/elevate"));
    return env + " " + ShellQuote(BuildPath("app/qel")) + " " + args;
  }

  // The finished log files of the user's temporary folder.
  std::string Logs() {
    std::string out;
    RunShell("cat " + ShellQuote(box.Path("users/u/tmp/Tessaravine/QEL")) + "/zxQEL.log.* 2>/dev/null", &out);
    return out;
  }

  Sandbox box;
  std::unique_ptr<LocalUser> user;
  std::string settings;
  std::unique_ptr<ElevationStandIn> standIn;
};

}  // namespace

TEST_F(ElevationTest, RootRunKeepsArgumentsSessionAndSeams) {
  std::string out;
  EXPECT_EQ(RunAsUser("HostLang=Deutsch 'two words'", &out), 0) << out;
  const auto requests = standIn->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].uid, user->uid());
  const std::vector<std::string>& args = requests[0].args;
  ASSERT_EQ(args.size(), 5u) << Join(args);
  EXPECT_EQ(args[0], BuildPath("app/qel"));
  EXPECT_EQ(args[1], "--elevated-env");
  EXPECT_EQ(args[2].rfind(box.Path("users/u/run/qel/qel-elevate-"), 0), 0u) << args[2];
  EXPECT_EQ(args[3], "HostLang=Deutsch");
  EXPECT_EQ(args[4], "two words");
  // Nothing of the session's values on a command line, and the file is gone.
  for (const std::string& a : args) EXPECT_FALSE(Contains(a, "secret")) << a;
  EXPECT_FALSE(Sandbox::Exists(args[2]));

  // The root run acted for the user: its log is in the user's temporary
  // folder, its machine-wide paths under the system root, and it saw the
  // session's display and proxy (by name; values stay out of the log).
  const std::string log = Logs();
  EXPECT_TRUE(Contains(log, " - elevated for uid=[" + std::to_string(user->uid()) + "], from the user's environment: "))
      << log;
  for (const char* name : {"DISPLAY", "http_proxy", "HOME", "TMPDIR", "XDG_RUNTIME_DIR", "QEL_SYSROOT", "QEL_SETTINGS"}) {
    EXPECT_TRUE(Contains(log, name)) << name;
  }
  EXPECT_FALSE(Contains(log, "secret"));
  EXPECT_TRUE(Contains(log, " - config folder=[" + box.Path("var/lib/Tessaravine/") + "]."));
  EXPECT_TRUE(Contains(log, " - exit!"));
  // One run, one log: the user's process wrote none of its own.
  std::string files;
  RunShell("ls " + ShellQuote(box.Path("users/u/tmp/Tessaravine/QEL")) + " | grep -c '^zxQEL.log\\.'", &files);
  EXPECT_EQ(files, "1\n");
}

TEST_F(ElevationTest, RefusedElevationShowsTheAdministratorMessage) {
  const std::string message = "You must be logged in as administrator when installing this program.";
  struct Case {
    ElevationStandIn::Answer answer;
    const char* args;
    int status;
  };
  const Case cases[] = {
      {ElevationStandIn::Answer::kDismiss, "", 255},
      {ElevationStandIn::Answer::kDeny, "", 255},
      {ElevationStandIn::Answer::kDeny, "--silent", 3},
  };
  for (const Case& c : cases) {
    standIn->SetAnswer(c.answer);
    std::string out;
    EXPECT_EQ(RunAsUser(c.args, &out), c.status) << c.args;
    // No display in this session: the message goes to standard error.
    EXPECT_TRUE(Contains(out, "Error: " + message)) << out;
    EXPECT_TRUE(Contains(out, "qel: no administrator rights: ")) << out;
  }
  EXPECT_EQ(standIn->Requests().size(), 3u);
  EXPECT_TRUE(Contains(Logs(), "[ERROR] "));
  EXPECT_TRUE(Contains(Logs(), " - " + message));
}

TEST_F(ElevationTest, EnvironmentFileMustBeTheActingUsersOwn) {
  // The root run takes the file only as the user's private file in a
  // folder of theirs.
  const std::string folder = box.Path("users/u/run");
  const std::string good = folder + "/qel-elevate-good";
  Sandbox::WriteFile(good, std::string("DISPLAY=:5\0", 11));
  user->Own(good);
  chmod(good.c_str(), 0600);
  const std::string open = folder + "/qel-elevate-open";
  Sandbox::WriteFile(open, std::string("DISPLAY=:5\0", 11));
  user->Own(open);
  chmod(open.c_str(), 0644);
  const std::string badName = folder + "/other";
  Sandbox::WriteFile(badName, std::string("DISPLAY=:5\0", 11));
  user->Own(badName);
  chmod(badName.c_str(), 0600);
  const std::string linked = folder + "/qel-elevate-link";
  ASSERT_EQ(symlink(good.c_str(), linked.c_str()), 0);
  user->Own(linked);

  std::string error;
  user->ActFor();
  EXPECT_FALSE(Elevation::AdoptEnvironment(open, &error));
  EXPECT_FALSE(Elevation::AdoptEnvironment(badName, &error));
  EXPECT_FALSE(Elevation::AdoptEnvironment(linked, &error));
  EXPECT_TRUE(Sandbox::Exists(good));
  unsetenv("DISPLAY");
  EXPECT_TRUE(Elevation::AdoptEnvironment(good, &error)) << error;
  EXPECT_STREQ(getenv("DISPLAY"), ":5");
  EXPECT_FALSE(Sandbox::Exists(good));  // read once
  unsetenv("PKEXEC_UID");
  EXPECT_FALSE(Elevation::AdoptEnvironment(open, &error));  // root for nobody: refused
  EXPECT_TRUE(Contains(error, "only for the elevated run")) << error;
}

TEST_F(ElevationTest, RefusedElevationShowsTheBoxOnTheUsersDisplay) {
  // The user's own display; the box is shown by the user's process.
  qel::ui::test::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ok());
  standIn->SetAnswer(ElevationStandIn::Answer::kDismiss);
  const std::string command = "cd / && setpriv --reuid=" + std::to_string(user->uid()) + " --regid=" +
                              std::to_string(user->gid()) + " --clear-groups /bin/sh -c " +
                              ShellQuote(UserCommand("", xvfb.display())) + " >/dev/null 2>&1; echo $?";
  FILE* run = popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string window;
  for (int i = 0; i < 200 && window.empty(); ++i) {
    RunShell("DISPLAY=" + xvfb.display() + " xdotool search --name '^Error$' 2>/dev/null | head -n1", &window);
    if (window.empty()) usleep(50000);
  }
  ASSERT_FALSE(window.empty());
  window.pop_back();
  std::string pid;
  RunShell("DISPLAY=" + xvfb.display() + " xdotool getwindowpid " + window, &pid);
  std::string owner;
  RunShell("stat -c %u /proc/" + pid.substr(0, pid.find('\n')), &owner);
  EXPECT_EQ(owner, std::to_string(user->uid()) + "\n") << "the box belongs to the user's process";
  usleep(300000);  // drawn
  const std::string shot = BuildPath("tests/app/elevation_refused.png");
  EXPECT_EQ(RunShell("import -display " + xvfb.display() + " -window root -trim +repage " + ShellQuote(shot)), 0);
  // OK, pressed through the X server's input (the button spans the box's
  // foot).
  std::string geometry;
  RunShell("DISPLAY=" + xvfb.display() + " xdotool getwindowgeometry --shell " + window, &geometry);
  const auto value = [&](const std::string& key) {
    const size_t at = geometry.find(key + "=");
    return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + key.size() + 1);
  };
  RunShell("DISPLAY=" + xvfb.display() + " xdotool mousemove --window " + window + " " +
           std::to_string(value("WIDTH") / 2) + " " + std::to_string(value("HEIGHT") - 18) + " click 1");
  // Gone within a bound; else the user's qel (started by this test) is ended
  // so the test cannot hang.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::string still;
    RunShell("DISPLAY=" + xvfb.display() + " xdotool search --name '^Error$' 2>/dev/null", &still);
    gone = still.empty();
    if (!gone) usleep(50000);
  }
  EXPECT_TRUE(gone);
  if (!gone) kill(std::atoi(pid.c_str()), SIGKILL);
  char status[16] = {};
  const size_t n = fread(status, 1, sizeof status - 1, run);
  pclose(run);
  EXPECT_EQ(std::string(status, n), "255\n");
}
