// The alternate signal stack of a thread. Every thread QEL starts calls
// SetUpThreadSignalStack() first, so that the crash handler still runs when
// the thread's own stack is exhausted. The stack (with a guard page below
// it) is released when the thread ends.
#pragma once

#include <cstddef>

namespace qel {

// Size of each thread's alternate signal stack: room for the crash
// handler's tracking and analytics steps after the dump.
constexpr size_t kSignalStackBytes = 256 * 1024;

// Sets up the calling thread's alternate signal stack once; later calls
// do nothing. Returns whether the thread has one.
bool SetUpThreadSignalStack();

}  // namespace qel
