/*
 * Collects task commands from callers and runs them one at a time, in order, on a single thread
 * that calls into the task list. Callers and that thread share the queue and its flags under one
 * mutex, which is released while a command executes, so queueing does not wait for a slow download
 * stop. One condition variable wakes the thread; the other tells waiters that nothing is left to
 * run.
 */
#include "download/taskmgr/CTaskOperator.h"

#include <system_error>
#include <utility>

#include "app/log/CSimpleLog.h"
#include "download/taskmgr/CTaskManager.h"
#include "platform/Settings.h"
#include "platform/base/ThreadSignalStack.h"
#include "platform/base/Mutex.h"

namespace ns_ZOR {

CTaskOperator::CTaskOperator(CTaskManager* tasks) : tasks_(tasks) {}

CTaskOperator::~CTaskOperator() { Shutdown(); }

bool CTaskOperator::Start() {
  qel::MutexLock lock(mu_);
  if (running_ || stop_) return running_;
  try {
    // Run takes mu_ first, so the new thread waits there until running_ has been set.
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  running_ = true;
  return true;
}

bool CTaskOperator::Running() const {
  qel::MutexLock lock(mu_);
  return running_ && !stop_;
}

bool CTaskOperator::Queue(TaskCommand command) {
  {
    qel::MutexLock lock(mu_);
    if (!running_ || stop_) return false;
    queue_.push_back(std::move(command));
  }
  wake_.notify_one();
  return true;
}

bool CTaskOperator::WaitUntilIdle(std::chrono::milliseconds bound) {
  qel::MutexLock lock(mu_);
  // A thread that is not running counts as idle too, so a wait that meets a shutdown does not sit
  // out its bound.
  return idle_.wait_for(lock.Native(), bound,
                        [this]() REQUIRES(mu_) { return (queue_.empty() && !executing_) || !running_; });
}

void CTaskOperator::Shutdown() {
  {
    qel::MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // Joined without mu_, because Run must take it again to finish its command and see stop_.
  if (thread_.joinable()) thread_.join();
  std::deque<TaskCommand> dropped;
  {
    qel::MutexLock lock(mu_);
    dropped.swap(queue_);
    running_ = false;
  }
  idle_.notify_all();
  for (const TaskCommand& c : dropped)
    QLOG_WARN("handle type=[%d], pid=[%d], taskid=[%d] dropped at exit.", c.type, c.pid, c.taskId);
}

void CTaskOperator::Run() {
  qel::SetUpThreadSignalStack();
  qel::MutexLock lock(mu_);
  for (;;) {
    wake_.wait(lock.Native(), [this]() REQUIRES(mu_) { return stop_ || !queue_.empty(); });
    // Tested before the queue, so a stop wins over commands still waiting.
    if (stop_) break;
    TaskCommand c = std::move(queue_.front());
    queue_.pop_front();
    executing_ = true;
    lock.Unlock();

    QLOG_INFO("handle type=[%d], pid=[%d], taskid=[%d]", c.type, c.pid, c.taskId);
    if (tasks_) {
      switch (c.type) {
        case kHandleAdd:
          tasks_->InsertTask(c.url, c.saveFolder, c.fileName, c.pid, c.expectedVersion, c.digestList, c.flag);
          break;
        case kHandleDelete:
          tasks_->EraseTask(c.taskId);
          break;
        case kHandleStop:
          tasks_->PauseTask(c.taskId);
          break;
        case kHandleRestart:
          tasks_->ResumeTask(c.taskId);
          break;
        case kHandleDeleteAll:
          tasks_->EraseAllTasks();
          break;
        default:
          break;
      }
    }

    lock.Lock();
    executing_ = false;
    if (queue_.empty()) idle_.notify_all();
    // A short breath between two commands; a stop ends it at once.
    const auto pause = std::chrono::milliseconds(qel::Settings::Get().timings.taskCommandPauseMs);
    // The predicate looks at stop_ only: a command queued during the pause waits until it is over.
    wake_.wait_for(lock.Native(), pause, [this]() REQUIRES(mu_) { return stop_; });
  }
}

}  // namespace ns_ZOR
