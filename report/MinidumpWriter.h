// Writes a minidump (MDMP, see MinidumpFormat.h) of the running process
// from inside a signal handler: system information, process id, the
// exception, every thread with its registers and stack window, the loaded
// modules with their ELF build ids, and the text of /proc/self/maps.
//
// Reserve() runs at start-up and takes all the memory the writer needs and
// the facts that cannot be read safely later (kernel release, processors).
// Write() uses async-signal-safe calls only (open, read, write, the
// process_vm_readv system call) and none of the allocator; memory that
// cannot be read is written as zeros instead of faulting. One Write() at a
// time.
#pragma once

#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

namespace qel {

// The registers of one thread as a signal handler saw them.
struct ThreadRegisters {
  pid_t tid = 0;
  bool valid = false;    // false: nothing known about the registers
  bool full = false;     // false: only rip and rsp are known
  uint64_t gregs[NGREG] = {};  // indexed by REG_RAX, REG_RSP, ...
  uint8_t fpu[512] = {};       // FXSAVE image
  bool haveFpu = false;
};

// Copies a signal handler's context. Async-signal-safe.
void CaptureRegisters(const ucontext_t* uc, ThreadRegisters* out);
// For a thread that did not answer: rip and rsp from
// /proc/self/task/TID/syscall, when the thread is blocked. Async-signal-safe.
bool ReadBlockedThreadRegisters(pid_t tid, ThreadRegisters* out);

struct CrashDumpInput {
  int signal = 0;                  // the exception code of a Linux dump
  int signalCode = 0;              // si_code
  uint64_t faultAddress = 0;       // si_addr
  size_t crashingThread = 0;       // index into threads
  const ThreadRegisters* threads = nullptr;
  size_t threadCount = 0;
};

class MinidumpWriter {
 public:
  static constexpr size_t kMaxThreads = 1024;
  static constexpr size_t kMaxStackBytes = 256 * 1024;  // stack window of one thread

  // Start-up: reserves the buffers. False when memory cannot be had.
  bool Reserve();
  bool Reserved() const { return arena_ != nullptr; }
  // Writes the dump into fd (at its current offset 0). Async-signal-safe.
  bool Write(int fd, const CrashDumpInput& input);

 private:
  struct Mapping;
  struct ModuleInfo;
  struct Out;

  bool ReadMaps();
  void FindModules();
  void StackWindow(uint64_t rsp, uint64_t* start, uint64_t* size) const;

  uint8_t* arena_ = nullptr;
  size_t arenaSize_ = 0;
  char* maps_ = nullptr;           // text of /proc/self/maps
  size_t mapsLen_ = 0;
  Mapping* mappings_ = nullptr;
  size_t mappingCount_ = 0;
  ModuleInfo* modules_ = nullptr;
  size_t moduleCount_ = 0;
  uint8_t* outBuffer_ = nullptr;

  // Facts taken at start-up.
  char csdVersion_[256] = {};
  uint32_t kernelMajor_ = 0, kernelMinor_ = 0, kernelPatch_ = 0;
  uint8_t processors_ = 0;
  uint32_t cpuVendor_[3] = {};
  uint32_t cpuVersion_ = 0, cpuFeatures_ = 0;
};

}  // namespace qel
