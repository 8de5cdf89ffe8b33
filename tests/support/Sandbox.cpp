/*
 * Builds a throwaway folder tree under /tmp and points the process environment at it, so code that
 * finds its folders through these variables lands inside. The environment belongs to the whole
 * process and the destructor does not restore it, so the variables keep naming the removed folder
 * until another Sandbox sets them. The file, path and shell helpers hold no state and work without
 * a Sandbox object.
 */
#include "tests/support/Sandbox.h"

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/Paths.h"

namespace qel::test {

Sandbox::Sandbox() {
  char templ[] = "/tmp/qel-test-XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
  root_ = templ;
  for (const char* sub : {"home", "home/.local/share", "home/.config", "home/Desktop", "tmp", "run", "var/lib", "opt"}) {
    MakeFolders(root_ + "/" + sub, 0700);
  }
  setenv("QEL_SYSROOT", root_.c_str(), 1);
  setenv("HOME", (root_ + "/home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root_ + "/home/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ + "/home/.config").c_str(), 1);
  setenv("XDG_DESKTOP_DIR", (root_ + "/home/Desktop").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
  setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
  // pkexec and sudo set these to the calling user's id. Without them a suite started that way
  // looks like one started directly.
  unsetenv("PKEXEC_UID");
  unsetenv("SUDO_UID");
}

Sandbox::~Sandbox() {
  if (std::getenv("QEL_KEEP_SANDBOX")) return;
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void Sandbox::WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string Sandbox::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

bool Sandbox::Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symlink whose target is gone still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::string BuildPath(const std::string& relative) { return std::string(QEL_TEST_BUILD_DIR) + "/" + relative; }

std::string SourcePath(const std::string& relative) { return std::string(QEL_TEST_SOURCE_DIR) + "/" + relative; }

int RunShell(const std::string& command, std::string* output) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (output) *output = text;
  // A command killed by a signal gives -1, the same as a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qel::test
