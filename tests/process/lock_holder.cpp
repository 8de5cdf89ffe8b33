// Test program for the instance lock: lock_holder NAME MODE [CHILD]
//   try         exit 0 when NAME was acquired, 1 when it already exists, 2 on failure
//   hold        acquire, write "ready" to QEL_CHILD_OUT, wait until killed
//   hold-child  as hold, after starting CHILD (in hang mode); the ready text
//               carries the child's pid: "ready PID"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/InstanceLock.h"
#include "platform/Process.h"

static void Ready(const std::string& text) {
  const char* path = std::getenv("QEL_CHILD_OUT");
  if (!path) return;
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) std::exit(3);
  std::fputs(text.c_str(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), path);
}

int main(int argc, char** argv) {
  if (argc < 3) return 4;
  const std::string mode = argv[2];
  qel::InstanceLock lock;
  switch (lock.Acquire(argv[1])) {
    case qel::InstanceLock::Result::kAcquired: break;
    case qel::InstanceLock::Result::kAlreadyExists: return 1;
    default: return 2;
  }
  if (mode == "try") return 0;
  qel::Process child;
  std::string text = "ready";
  if (mode == "hold-child") {
    if (argc < 4) return 4;
    setenv("QEL_CHILD_MODE", "hang", 1);
    if (qel::StartProgram(argv[3], {}, {}, &child) != 0) return 5;
    text += " " + std::to_string(child.Pid());
  }
  Ready(text + "\n");
  for (;;) pause();
}
