// Helpers of the toolkit tests: a private main context standing in for the
// UI thread's loop, a notification recorder, the process log in a sandbox,
// and zip archives written with libzip.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/log/CSimpleLog.h"
#include "tests/support/Sandbox.h"
#include "ui/toolkit/CControlUI.h"
#include "ui/toolkit/TNotifyUI.h"

namespace qel::ui::test {

// A main context pushed as this thread's default for the test's length.
// With `privateContext` false it is the process's default context, pushed
// nowhere: for tests whose window lives on the real GTK loop, where WebKit
// (which binds its IPC to the thread-default context it first meets) must
// find the default context too.
class UiLoop {
 public:
  explicit UiLoop(bool privateContext = true)
      : context_(privateContext ? g_main_context_new() : g_main_context_ref(g_main_context_default())),
        pushed_(privateContext) {
    if (pushed_) g_main_context_push_thread_default(context_);
  }
  ~UiLoop() {
    // The default context is left to its owner (its display may be gone).
    if (pushed_) {
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    }
    g_main_context_unref(context_);
  }
  UiLoop(const UiLoop&) = delete;
  UiLoop& operator=(const UiLoop&) = delete;
  GMainContext* context() const { return context_; }
  // Runs the loop until `done` holds or `timeoutMs` passed; returns done().
  bool RunUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done() && std::chrono::steady_clock::now() < end) {
      // Wakes at least every 10 ms so the deadline is checked.
      GSource* tick = g_timeout_source_new(10);
      g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    return done();
  }
  // Runs what is ready now and whatever becomes ready within `ms`.
  void RunFor(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    RunUntil([&] { return std::chrono::steady_clock::now() >= end; }, ms + 1000);
  }

 private:
  GMainContext* context_;
  bool pushed_;
};

struct Recorded {
  std::string type;
  std::string sender;
  uintptr_t wParam;
  intptr_t lParam;
};

class Recorder : public INotifyUI {
 public:
  void Notify(TNotifyUI& msg) override {
    if (msg.sType == kNotifySetFocus) return;
    seen.push_back({msg.sType, msg.pSender ? msg.pSender->GetName() : "", msg.wParam, msg.lParam});
    if (onNotify) onNotify(msg);
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& r : seen) out.push_back(r.type + ":" + r.sender);
    return out;
  }
  std::vector<Recorded> seen;
  std::function<void(TNotifyUI&)> onNotify;
};

// The process log, opened in a sandbox; Count() tells how many lines since
// the last Mark() hold a text.
class LogCapture {
 public:
  LogCapture() { CSimpleLog::Open("toolkit_test.log"); }
  ~LogCapture() { CSimpleLog::Close(); }
  void Mark() { base_ = qel::test::Sandbox::ReadFile(CSimpleLog::Path()).size(); }
  std::string Text() const { return qel::test::Sandbox::ReadFile(CSimpleLog::Path()).substr(base_); }
  int Count(const std::string& needle) const {
    std::string text = Text();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  int Lines() const {
    std::string text = Text();
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  qel::test::Sandbox box_;
  size_t base_ = 0;
};

// A zip archive of the given entries (name -> bytes), as bytes.
inline std::string MakeZip(const std::map<std::string, std::string>& files) {
  char path[] = "/tmp/qel-zip-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  int err = 0;
  zip_t* z = zip_open(path, ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : files) {
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
  }
  zip_close(z);
  std::string bytes = qel::test::Sandbox::ReadFile(path);
  unlink(path);
  return bytes;
}

}  // namespace qel::ui::test
