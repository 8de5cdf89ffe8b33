// Installer command lines, the host information file, what an installer
// receives of its command line, and the start of the installed product and
// of the companion product.
#include <cjson/cJSON.h>
#include <dirent.h>
#include <pwd.h>

#include <cctype>
#include <memory>

#include "platform/Registry.h"
#include "sysenv/FileUtil.h"
#include "telemetry/TrackRecord.h"
#include "tests/install/InstallFixture.h"
#include "tests/support/RequireRoot.h"

using namespace install_test;

namespace {

// The part of a ProductTask that a table row sets. The defaults let a row leave out trailing
// fields, so most rows give no install arguments.
struct TaskSpec {
  int id = 0;
  int type = kTaskMain;
  std::string name{};
  std::string installArgs{};
};

// One run of BuildInstallPara: the settings, the tasks and what must come out. lines and exes run
// parallel to tasks, so each needs one entry per task; the test checks the length of lines only.
struct CommandCase {
  const char* label;
  bool fork;
  int startupId;
  std::vector<TaskSpec> tasks;
  // Per task: the command line and the startup exe path. {T} is the
  // temporary folder, {I} the install folder, {H} the host information file.
  std::vector<std::string> lines;
  // An empty entry means that the task must end up with no startup path, as for a dependent that
  // is not the startup product.
  std::vector<std::string> exes;
  // Each entry must appear in the log as a whole message; a row without entries leaves the log
  // unchecked.
  std::vector<std::string> logLines;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.label; }

// Fills in the placeholders, because the sandbox's folders and the host file's name are known only
// at run time. With temp "/box/tmp/", "{T}QEL-Gadget.log" becomes "/box/tmp/QEL-Gadget.log".
std::string Expand(std::string text, const std::string& temp, const std::string& install, const std::string& host) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{T}", temp}, {"{I}", install}, {"{H}", host}}) {
    // The search starts again from the front after each replacement, so it ends only as long as no
    // replacement text contains its own placeholder.
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

// The host information files in the temporary folder.
std::vector<std::string> HostInfoFiles(const std::string& folder) {
  std::vector<std::string> found;
  DIR* dir = opendir(folder.c_str());
  // If the folder cannot be opened, the condition is null at once and the result is empty. The
  // name is appended without a separator, so folder must end in a slash.
  while (const dirent* e = dir ? readdir(dir) : nullptr) {
    const std::string name = e->d_name;
    if (name.starts_with("qel_fork_kpx_") && name.ends_with(".txt")) found.push_back(folder + name);
  }
  if (dir) closedir(dir);
  return found;
}

// The head ends right after /LOG=, so each row continues with the quoted log path. /LANG=de comes
// from the language the test passes to BuildInstallPara.
const char* kHead = "/VERYSILENT /NOPAGE /LANG=de /LOG=";

// The main task's line always carries /installpath: and /DIR=, filled with the startup product's
// folder: its own, a startup dependent's, or empty when no task matches the startup id. A
// dependent gets them only if it is the startup product, and then after /QELWIN. Install arguments
// go last and unquoted. The companion, id 10819, gets /NOTRUN as main product in both modes, but
// as a dependent only in fork mode, together with the host file. In the last row the quote in the
// name is escaped, while the backslash before ".log" stays single.
const CommandCase kCommandCases[] = {
    {"main startup, optional dependent", false, 42, {{42, kTaskMain, "Gadget"}, {7, kTaskDependent, "Helper"}},
     {std::string(kHead) + "\"{T}QEL-Gadget.log\" /installpath: \"{I}Acme/Gadget/\" /DIR=\"{I}Acme/Gadget/\" /QELWIN=1234",
      std::string(kHead) + "\"{T}QEL-Helper.log\" /QELWIN=1234"},
     {"{I}Acme/Gadget/gadget", ""},
     {"BuildInstallPara, product startup=[1].", "BuildInstallPara dependent startup=[0]."}},
    {"main not the startup product, nor any dependent", false, 99, {{42, kTaskMain, "Gadget"}},
     {std::string(kHead) + "\"{T}QEL-Gadget.log\" /installpath: \"\" /DIR=\"\" /QELWIN=1234"},
     {"gadget"},
     {"BuildInstallPara, product startup=[0]."}},
    {"a dependent is the startup product", false, 7, {{42, kTaskMain, "Gadget"}, {7, kTaskDependent, "Helper App"}},
     {std::string(kHead) + "\"{T}QEL-Gadget.log\" /installpath: \"{I}Acme/Helper App/\" /DIR=\"{I}Acme/Helper App/\" /QELWIN=1234",
      std::string(kHead) + "\"{T}QEL-Helper App.log\" /QELWIN=1234 /installpath: \"{I}Acme/Helper App/\" /DIR=\"{I}Acme/Helper App/\""},
     {"{I}Acme/Helper App/gadget", "{I}Acme/Helper App/helper"},
     {"BuildInstallPara dependent startup=[1]."}},
    {"install arguments with blanks, unquoted", false, 42,
     {{42, kTaskMain, "Gadget", "-k 1 -m two"}, {7, kTaskDependent, "Helper", "--quiet"}},
     {std::string(kHead) + "\"{T}QEL-Gadget.log\" /installpath: \"{I}Acme/Gadget/\" /DIR=\"{I}Acme/Gadget/\" /QELWIN=1234"
                           " /TOKEN_PRODUCTINSTALL_ARG=-k 1 -m two",
      std::string(kHead) + "\"{T}QEL-Helper.log\" /QELWIN=1234 /TOKEN_PRODUCTINSTALL_ARG=--quiet"},
     {"{I}Acme/Gadget/gadget", ""},
     {"BuildInstallPara product arg.", "BuildInstallPara dependent arg."}},
    {"companion as main product, normal mode", false, 10819, {{10819, kTaskMain, "Muse"}},
     {std::string(kHead) + "\"{T}QEL-Muse.log\" /installpath: \"{I}Acme/Gadget/\" /DIR=\"{I}Acme/Gadget/\" /QELWIN=1234 /NOTRUN"},
     {"{I}Acme/Gadget/muse"},
     {}},
    {"companion as main product, fork mode", true, 10819, {{10819, kTaskMain, "Muse"}},
     {std::string(kHead) + "\"{T}QEL-Muse.log\" /installpath: \"{I}Acme/Gadget/\" /DIR=\"{I}Acme/Gadget/\" /QELWIN=1234 /NOTRUN"},
     {"{I}Acme/Gadget/muse"},
     {}},
    {"companion as dependent, normal mode", false, 42, {{10819, kTaskDependent, "Muse"}},
     {std::string(kHead) + "\"{T}QEL-Muse.log\" /QELWIN=1234"},
     {""},
     {}},
    {"companion as dependent, fork mode", true, 42, {{10819, kTaskDependent, "Muse"}},
     {std::string(kHead) + "\"{T}QEL-Muse.log\" /QELWIN=1234 /NOTRUN /HOSTINFOPATH=\"{H}\""},
     {""},
     {"host info path=[{H}]"}},
    {".NET Framework", false, 42, {{kDotNetTaskId, kTaskDotNet, ".NET Framework"}},
     {"/VERYSILENT /NOPAGE"},
     {""},
     {"BuildInstallPara, common."}},
    {"a name with a double quote stays one argument", false, 42, {{7, kTaskDependent, "Odd \"Name\\"}},
     {std::string(kHead) + "\"{T}QEL-Odd \\\"Name\\.log\" /QELWIN=1234"},
     {""},
     {}},
};

// Runs once per row of kCommandCases; the tests on the two plain suites below build their tasks
// themselves.
class InstallCommandTest : public InstallFixture, public testing::WithParamInterface<CommandCase> {};
class InstallArgsTest : public InstallFixture {};
class LaunchTest : public InstallFixture {};

}  // namespace

TEST_P(InstallCommandTest, BuildInstallPara) {
  const CommandCase& c = GetParam();
  mgr_.forkMode = c.fork;
  mgr_.startupProductId = c.startupId;
  mgr_.hostVersion = "1.2.3.4";
  for (const TaskSpec& spec : c.tasks) {
    ProductTask t;
    t.id = spec.id;
    t.type = spec.type;
    t.displayName = spec.name;
    // Any name other than Gadget or Muse gets "helper". That is harmless for the .NET and odd-name
    // rows, which expect no startup path at all.
    t.exeName = spec.name == "Gadget" ? "gadget" : spec.name == "Muse" ? "muse" : "helper";
    t.installArguments = spec.installArgs;
    // The tasks are put together by hand here, so the flag has to be set to agree with
    // startupProductId.
    t.isStartupProduct = t.id == c.startupId;
    mgr_.tasks.push_back(t);
  }
  mgr_.BuildInstallPara("de");

  // The host file's name differs from run to run, so it is looked up on disk afterwards and then
  // put in for {H}.
  const std::vector<std::string> hostFiles = HostInfoFiles(box_.Path("tmp/"));
  const std::string host = hostFiles.empty() ? "" : hostFiles.front();
  // A host file must exist exactly when the first command line refers to one; a file written
  // needlessly fails as well. Looking at lines[0] is enough because the only row with {H} has a
  // single task.
  EXPECT_EQ(!hostFiles.empty(), Contains(c.lines[0], "{H}"));
  const std::string temp = box_.Path("tmp/"), install = box_.Path("opt/");
  ASSERT_EQ(mgr_.tasks.size(), c.lines.size());
  for (size_t i = 0; i < c.lines.size(); ++i) {
    EXPECT_EQ(mgr_.tasks[i].installCommandLine, Expand(c.lines[i], temp, install, host)) << i;
    EXPECT_EQ(mgr_.tasks[i].startupExePath, Expand(c.exes[i], temp, install, host)) << i;
  }
  const std::string log = Log();
  for (const std::string& line : c.logLines) {
    // The leading " - " and the closing line break pin the whole message, so an expected text
    // cannot match just the middle of a longer one.
    EXPECT_TRUE(Contains(log, " - " + Expand(line, temp, install, host) + "\n")) << line;
  }
  // The recorded installer log is the main product's. Rows that start with a dependent or with
  // .NET say nothing about it.
  if (c.tasks[0].type == kTaskMain) {
    EXPECT_EQ(TrackRecord::Get().InstallerLogPath(), temp + "QEL-" + c.tasks[0].name + ".log");
  }
  if (!c.tasks[0].installArgs.empty()) {
    // In the one row with install arguments this gives "--quiet" from Helper, not Gadget's "-k 1
    // -m two".
    EXPECT_EQ(TrackRecord::Get().GetValue("token"), c.tasks.back().installArgs);  // the last one wins
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallCommandTest, testing::ValuesIn(kCommandCases),
                         [](const testing::TestParamInfo<CommandCase>& p) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, so every
                           // other character becomes an underscore: "main startup, optional
                           // dependent" turns into "main_startup__optional_dependent". Two labels
                           // must not become equal this way.
                           for (const char* s = p.param.label; *s; ++s) name += std::isalnum(*s) ? *s : '_';
                           return name;
                         });

// One line of JSON without blanks; crafted values cannot break out of their
// strings.
TEST_F(InstallArgsTest, HostInfoFile) {
  // text is the file's exact expected content, so key order and the absence of blanks count too.
  // The third case holds quotes that would close the version string and add a second product_id if
  // they were not escaped.
  struct Case { std::string version, lang, text; };
  for (const Case& c : {Case{"1.2.3.4", "Deutsch", R"({"product_id":"42","prodcutver":"1.2.3.4","qelversion":"","selectlang":"Deutsch"})"},
                        Case{"", "", R"({"product_id":"42","prodcutver":"","qelversion":"","selectlang":""})"},
                        Case{"1\",\"product_id\":\"666", "a\\b\nc", R"({"product_id":"42","prodcutver":"1\",\"product_id\":\"666","qelversion":"","selectlang":"a\\b\nc"})"},
                        Case{"1.0", "中文简体", R"({"product_id":"42","prodcutver":"1.0","qelversion":"","selectlang":"中文简体"})"}}) {
    mgr_.hostVersion = c.version;
    mgr_.runConfig.SelectLang = c.lang;
    const std::string path = mgr_.WriteHostInfoFile();
    EXPECT_TRUE(path.starts_with(box_.Path("tmp/qel_fork_kpx_"))) << path;
    // Between the fixed prefix and the four characters of ".txt" the name must have exactly 14
    // characters.
    EXPECT_EQ(path.size(), box_.Path("tmp/qel_fork_kpx_").size() + 14 + 4);
    const std::string text = Sandbox::ReadFile(path);
    EXPECT_EQ(text, c.text);
    // The smart pointer frees the parsed document even when the ASSERT below leaves the test
    // early.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_Parse(text.c_str()), cJSON_Delete);
    ASSERT_TRUE(doc);
    // cJSON keeps repeated names as separate items and looks up the first one, so the lookup of
    // product_id alone could miss an injected duplicate; the count of 4 would not.
    EXPECT_EQ(cJSON_GetArraySize(doc.get()), 4);
    EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "product_id")->valuestring, "42");
    // Parsing must give back the original text, including the backslash and the line break that
    // were escaped on the way out.
    EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "selectlang")->valuestring, c.lang);
    EXPECT_TRUE(Contains(Log(), " - host info path=[" + path + "]\n"));
  }
}

// What the installer's program receives of the command lines built here.
TEST_F(InstallArgsTest, InstallerReceivesOneArgumentPerValue) {
  QEL_REQUIRE_ROOT("installers are started elevated");
  mgr_.startupProductId = 7;
  AddTask(42, kTaskMain, "Gadget", "gadget.bin");
  // Quotes, blanks and a backslash at the end of the name all reach the command line through the
  // folder and the log path, where careless quoting would split or join arguments. As the startup
  // product, this task also decides the folder Gadget is given.
  AddTask(7, kTaskDependent, "Odd \"Name\" \\", "odd.bin");
  mgr_.tasks[0].installArguments = "-k 1 -m two";
  mgr_.BuildInstallPara("de");
  for (const ProductTask& t : mgr_.tasks) ASSERT_EQ(mgr_.RunExe(t.installerPath, t.installCommandLine), 0);

  const std::string temp = box_.Path("tmp/");
  const std::string folder = box_.Path("opt/Acme/Odd \"Name\" \\/");
  // The log holds one arg= line per argument received. /installpath: and its folder arrive as two
  // because a blank separates them, while /DIR= and its folder arrive as one. The unquoted install
  // arguments split at each blank, so "-k 1 -m two" gives four lines.
  EXPECT_TRUE(Contains(Sandbox::ReadFile(temp + "QEL-Gadget.log"),
                       "arg=/VERYSILENT\narg=/NOPAGE\narg=/LANG=de\narg=/LOG=" + temp + "QEL-Gadget.log\narg=/installpath:\narg=" +
                           folder + "\narg=/DIR=" + folder + "\narg=/QELWIN=1234\narg=/TOKEN_PRODUCTINSTALL_ARG=-k\narg=1\narg=-m\narg=two\n"));
  // The escapes belong to the command line only; the file on disk carries the plain quotes and
  // backslash of the product's name.
  const std::string odd = Sandbox::ReadFile(temp + "QEL-Odd \"Name\" \\.log");
  EXPECT_TRUE(Contains(odd, "arg=/LOG=" + temp + "QEL-Odd \"Name\" \\.log\narg=/QELWIN=1234\narg=/installpath:\narg=" + folder +
                                "\narg=/DIR=" + folder + "\n")) << odd;
  EXPECT_TRUE(Contains(odd, "\ndir=" + folder + "\n"));
}

// The startup product runs as the user QEL acts for, in its folder: with
// its start arguments, or opened the way the desktop opens a file.
TEST_F(LaunchTest, LaunchProduct) {
  QEL_REQUIRE_ROOT("installers are started elevated");
  // present says whether the executable exists at launch, result is what LaunchProduct must
  // return, and started is the complete report expected from the started program.
  struct Case { const char* label; std::string args; bool present; bool result; std::string started; };
  const std::string folder = box_.Path("opt/Acme/Gadget/");
  // The working directory is reported without the closing slash that folder has in the log. The
  // user is root here, as no other acting user is set in this test.
  const std::string cwd = "cwd=" + box_.Path("opt/Acme/Gadget") + "\nuid=0\n";
  for (const Case& c : {Case{"no start arguments", "", true, true, cwd},
                        Case{"start arguments", "--mode \"two words\"", true, true, cwd + "arg=--mode\narg=two words\n"},
                        Case{"missing executable", "", false, false, ""}}) {
    SCOPED_TRACE(c.label);
    // The cases share one manager, so the task of the case before has to go first.
    mgr_.tasks.clear();
    AddTask(42, kTaskMain, "Gadget", "gadget.bin");
    mgr_.tasks[0].startArguments = c.args;
    Scenario(c.present ? R"({"*": {"exe": "gadget"}})" : "{}");
    mgr_.BuildInstallPara("en");
    ASSERT_TRUE(mgr_.InstallTask(kTaskMain));
    const std::string exe = mgr_.tasks[0].startupExePath;
    // A report left by an earlier case would satisfy WaitForFile at once and hide a program that
    // never started.
    unlink((exe + ".started").c_str());
    if (!c.present) unlink(exe.c_str());  // left by the cases before
    EXPECT_EQ(mgr_.LaunchProduct(), c.result);
    // The code is 42 for a start that worked and 2 for the missing executable; the log line below
    // must show the same number. The start time is recorded in both cases.
    EXPECT_EQ(TrackRecord::Get().GetValue("prodstartcode"), c.result ? "42" : "2");
    EXPECT_NE(TrackRecord::Get().GetValue("prodstarttime"), "");
    if (c.result) {
      EXPECT_EQ(WaitForFile(exe + ".started"), c.started);
    }
    EXPECT_TRUE(Contains(Log(), std::string(" - startup ret=[") + (c.result ? "42" : "2") + "]:\n product=[" + exe +
                                    "] \n arg=[" + c.args + "] \n dir=[" + folder + "]\n"));
  }
  // No task for the startup product: nothing is started, nothing logged.
  mgr_.startupProductId = 99;
  // The marker "x" would be overwritten by any recorded start, even a failed one, so finding it
  // again shows that LaunchProduct returned before recording anything.
  TrackRecord::Get().SetValue("prodstartcode", "x");
  const size_t logSize = Log().size();
  EXPECT_FALSE(mgr_.LaunchProduct());
  EXPECT_EQ(TrackRecord::Get().GetValue("prodstartcode"), "x");
  EXPECT_EQ(Log().size(), logSize);
}

TEST_F(LaunchTest, LaunchProductAsTheActingUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  struct passwd* pw = getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody";
  AddTask(42, kTaskMain, "Gadget", "gadget.bin");
  Scenario(R"({"*": {"exe": "gadget"}})");
  mgr_.BuildInstallPara("en");
  ASSERT_TRUE(mgr_.InstallTask(kTaskMain));
  // The product folder must let that user write the started file.
  for (const std::string& p : {box_.root(), box_.Path("opt"), box_.Path("opt/Acme")}) chmod(p.c_str(), 0755);
  // chmod is used because it is not narrowed by the umask. The folders above need only search
  // permission for the other user, but this one needs write permission for the report.
  chmod(box_.Path("opt/Acme/Gadget").c_str(), 0777);
  // Set only after InstallTask, so that the installation still runs as root and just the launch
  // acts for the other user.
  setenv("SUDO_UID", std::to_string(pw->pw_uid).c_str(), 1);
  EXPECT_TRUE(mgr_.LaunchProduct());
  // Cleared straight after the launch, since the environment belongs to the whole process and
  // later tests would otherwise act for this user too.
  unsetenv("SUDO_UID");
  EXPECT_TRUE(Contains(WaitForFile(mgr_.tasks[0].startupExePath + ".started"), "uid=" + std::to_string(pw->pw_uid) + "\n"));
}

TEST_F(LaunchTest, LaunchKpx) {
  QEL_REQUIRE_ROOT("installers are started elevated");
  // Not installed: the start fails and is recorded.
  mgr_.LaunchKpx();
  // No task has been added yet, and still the failed start is recorded; LaunchProduct without a
  // matching task records nothing.
  EXPECT_EQ(TrackRecord::Get().GetValue("prodstartcode"), "2");

  AddTask(kKpxTaskId, kTaskDependent, "Muse", "muse.bin");
  mgr_.startupProductId = kKpxTaskId;
  mgr_.tasks[0].isStartupProduct = true;
  Scenario(R"({"*": {"exe": "muse", "kpx": true}})");
  mgr_.BuildInstallPara("en");
  ASSERT_TRUE(mgr_.InstallTask(kTaskDependent));
  // The folder follows the name of this dependent startup task, so it is Acme/Muse and not the
  // Acme/Gadget expected where Muse is the main product.
  const std::string exe = box_.Path("opt/Acme/Muse/muse");
  mgr_.LaunchKpx();
  EXPECT_EQ(TrackRecord::Get().GetValue("prodstartcode"), "42");
  // LaunchKpx supplies this argument itself; the task was given no start arguments.
  EXPECT_TRUE(Contains(WaitForFile(exe + ".started"), "arg=-startmodel:floatmode\n"));
  EXPECT_TRUE(Contains(Log(), " - startup kpx ret=[42]:\n product=[" + exe + "] \n arg=[-startmodel:floatmode]\n"));
}

// The package version QEL reads from a downloaded installer.
TEST_F(InstallArgsTest, TestInstallerCarriesAVersionRecord) {
  std::string version;
  // An ASSERT, because the text compared below is only meaningful if the version could be read
  // from the built test installer.
  ASSERT_TRUE(GetFileVersionText(qel::test::BuildPath("tools/test-installer/test-installer"), &version));
  EXPECT_EQ(version, "2.5.0.7");
}
