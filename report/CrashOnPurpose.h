// Faults on purpose, so tests can watch the crash handler at work. Built
// only in test builds (QEL_BUILD_TESTS); the product has no such entry.
#pragma once

#include <string>

// One fault of the named kind on the calling thread (or, for "thread", on
// a second thread while this one waits). Kinds:
//   "null-write"     write through a null pointer (SIGSEGV)
//   "library"        libc's strlen(NULL): a fault inside a shared library
//   "abort"          abort() (SIGABRT)
//   "stack-overflow" unbounded recursion until the stack is exhausted
//   "thread"         a null write on a second thread
//   "two-threads"    null writes on two threads at once
//   "analytics-lock" a null write while the analytics queue lock is held
//   "record-lock"    a null write while the tracking record's lock is held
//   "divide"         an integer division by zero (SIGFPE)
//   "illegal"        an illegal instruction (SIGILL)
//   "bus"            a read past the end of a mapped file (SIGBUS)
// Returns false for an unknown kind; otherwise the process does not come
// back from the fault.
bool CrashOnPurpose(const std::string& kind);
