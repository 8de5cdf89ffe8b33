// Test sandbox: a fresh folder that serves as system root, HOME, the XDG
// folders and TMPDIR for the duration of one test, so nothing outside it is
// touched. Removed again when the test ends (unless QEL_KEEP_SANDBOX is set).
#pragma once

#include <string>

namespace qel::test {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }       // no trailing "/"
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  static void WriteFile(const std::string& path, const std::string& data);
  static std::string ReadFile(const std::string& path);
  static bool Exists(const std::string& path);

 private:
  std::string root_;
};

// Path of a built program in the build tree, e.g. "app/qel".
std::string BuildPath(const std::string& relative);
// Path inside the source tree.
std::string SourcePath(const std::string& relative);

// Runs a shell command, returns its exit status (-1 when it did not exit).
int RunShell(const std::string& command, std::string* output = nullptr);

}  // namespace qel::test
