// The command queue of the task manager and the one thread that executes
// the commands in order against the task list: every list change and every
// start or stop of a download happens on that thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/Mutex.h"

namespace ns_ZOR {

class CTaskManager;

// Handle types of a command.
enum HandleType : int {
  kHandleAdd = 0,        // InsertTask
  kHandleDelete = 1,     // EraseTask
  kHandleStop = 2,       // PauseTask
  kHandleRestart = 3,    // ResumeTask
  kHandleDeleteAll = 4,  // EraseAllTasks
};

struct TaskCommand {
  int pid = 0;     // the id of the task to add (kHandleAdd)
  int taskId = 0;  // the id of the task the other types act on
  int type = kHandleAdd;
  int flag = 0;    // redownload flag of an add
  // Add only. An absent url or folder is passed on as absent.
  std::optional<std::string> url;
  std::optional<std::string> saveFolder;
  std::string fileName;
  std::string digestList;
  std::string expectedVersion;
};

class CTaskOperator {
 public:
  // `tasks` (may be null: commands are then taken and dropped) must outlive
  // the operator thread.
  explicit CTaskOperator(CTaskManager* tasks);
  // Ends the thread (see Shutdown).
  ~CTaskOperator();
  CTaskOperator(const CTaskOperator&) = delete;
  CTaskOperator& operator=(const CTaskOperator&) = delete;

  // Starts the operator thread; false (logged by the caller) when it cannot
  // be created. Commands queued before run once it has started.
  bool Start();
  bool Running() const;

  // Appends a command; false when the thread is not running (it would never run).
  bool Queue(TaskCommand command);

  // Waits until every queued command has been executed (the pause after the
  // last one not included); false when the bound passed first.
  bool WaitUntilIdle(std::chrono::milliseconds bound);

  // Ends the thread after the command it is executing, if any; commands still
  // queued are dropped (logged). Idempotent; joins the thread.
  void Shutdown();

 private:
  void Run();

  CTaskManager* const tasks_;
  mutable qel::Mutex mu_;
  std::condition_variable wake_;  // a command arrived or stop_ was set
  std::condition_variable idle_;  // queue_ became empty with nothing running
  std::deque<TaskCommand> queue_ GUARDED_BY(mu_);
  bool executing_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;
  std::thread thread_;             // started and joined by the owner's thread
};

}  // namespace ns_ZOR
