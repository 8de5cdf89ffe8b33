#include "ui/toolkit/CUiQueue.h"
#include "platform/base/Mutex.h"

#include <glib.h>

namespace qel::ui {

std::shared_ptr<CUiQueue> CUiQueue::Create(GMainContext* context) {
  std::shared_ptr<CUiQueue> q(new CUiQueue(context));
  q->self_ = q;
  return q;
}

CUiQueue::CUiQueue(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())),
      uiThread_(std::this_thread::get_id()) {}

CUiQueue::~CUiQueue() { g_main_context_unref(context_); }

bool CUiQueue::Post(Task task) {
  bool attach = false;
  {
    qel::MutexLock lock(mu_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
    attach = !scheduled_;
    scheduled_ = true;
  }
  if (attach) {
    // The source keeps the queue alive until it ran or the context died.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &CUiQueue::Dispatch, new std::shared_ptr<CUiQueue>(self_.lock()),
                          [](gpointer p) { delete static_cast<std::shared_ptr<CUiQueue>*>(p); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }
  return true;
}

bool CUiQueue::PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  CUiQueue* self = this;
  return Post([self, message, wParam, lParam] {
    // A copy: the handler may close the queue (destroy the window) while it runs.
    MessageHandler handler = self->handler_;
    if (handler) handler(message, wParam, lParam);
  });
}

void CUiQueue::SetMessageHandler(MessageHandler handler) { handler_ = std::move(handler); }

void CUiQueue::Close() {
  std::deque<Task> dropped;
  {
    qel::MutexLock lock(mu_);
    closed_ = true;
    dropped.swap(tasks_);
  }
  handler_ = nullptr;
  // `dropped` is destroyed here, outside the lock (a task's captures may post).
}

bool CUiQueue::IsClosed() const {
  qel::MutexLock lock(mu_);
  return closed_;
}

int CUiQueue::Dispatch(void* data) {
  (*static_cast<std::shared_ptr<CUiQueue>*>(data))->RunPending();
  return G_SOURCE_REMOVE;
}

void CUiQueue::RunPending() {
  std::deque<Task> batch;
  {
    qel::MutexLock lock(mu_);
    batch.swap(tasks_);
    scheduled_ = false;
  }
  // Tasks posted while this batch runs attach a new source and run after it.
  for (Task& task : batch) {
    if (IsClosed()) return;  // a task closed the window: the rest is dropped
    task();
  }
}

}  // namespace qel::ui
