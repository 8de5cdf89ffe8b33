/*
 * Maps a block of memory and registers it as the calling thread's alternate signal stack. A
 * thread_local object owns the block, so its destructor undoes the registration when that thread
 * ends.
 */
#include "platform/base/ThreadSignalStack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qel {
namespace {

class SignalStack {
 public:
  bool SetUp() {
    if (base_) return true;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, kSignalStackBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                   -1, 0);
    if (p == MAP_FAILED) return false;
    mprotect(p, page, PROT_NONE);  // guard page below the stack
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(p) + page;
    ss.ss_size = kSignalStackBytes;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) != 0) {
      munmap(p, kSignalStackBytes + page);
      return false;
    }
    // Recorded only after registration succeeds, so a failed attempt leaves the destructor nothing
    // to release and a later call tries again.
    base_ = p;
    size_ = kSignalStackBytes + page;
    return true;
  }

  ~SignalStack() {
    if (!base_) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    // Unregistered before the unmapping, or a signal in between could run on memory that is gone.
    sigaltstack(&ss, nullptr);
    munmap(base_, size_);
  }

 private:
  void* base_ = nullptr;
  size_t size_ = 0;
};

thread_local SignalStack threadStack;

}  // namespace

bool SetUpThreadSignalStack() { return threadStack.SetUp(); }

}  // namespace qel
