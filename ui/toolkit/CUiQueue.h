// The one way onto the UI thread. Tasks and private messages posted from any
// thread run on the UI thread's GLib main context in the order they were
// posted. Once Close() ran (the window is gone) every pending and later post
// is dropped. Holders on other threads keep the queue by shared_ptr, so a
// post after the window's destruction is safe and does nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/Mutex.h"

typedef struct _GMainContext GMainContext;

namespace qel::ui {

class CUiQueue {
 public:
  using Task = std::function<void()>;
  // (message, wParam, lParam)
  using MessageHandler = std::function<void(uint32_t, uintptr_t, intptr_t)>;

  // Tasks run on `context` (a reference is taken; nullptr = the global
  // default context). The calling thread is the UI thread.
  static std::shared_ptr<CUiQueue> Create(GMainContext* context);
  ~CUiQueue();
  CUiQueue(const CUiQueue&) = delete;
  CUiQueue& operator=(const CUiQueue&) = delete;

  // Any thread. False when the queue is closed (the task is dropped).
  bool Post(Task task);
  // Any thread: a private message for the handler, in order with the tasks.
  bool PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);

  // UI thread only.
  void SetMessageHandler(MessageHandler handler);
  // UI thread only: drops pending tasks; later posts are dropped.
  void Close();

  bool IsClosed() const;
  bool IsUiThread() const { return std::this_thread::get_id() == uiThread_; }
  GMainContext* Context() const { return context_; }

 private:
  explicit CUiQueue(GMainContext* context);
  static int Dispatch(void* data);
  void RunPending();

  GMainContext* const context_;
  const std::thread::id uiThread_;
  MessageHandler handler_;  // UI thread only

  mutable qel::Mutex mu_;
  std::deque<Task> tasks_ GUARDED_BY(mu_);
  bool scheduled_ GUARDED_BY(mu_) = false;  // a dispatch source is attached
  bool closed_ GUARDED_BY(mu_) = false;
  std::weak_ptr<CUiQueue> self_;
};

}  // namespace qel::ui
