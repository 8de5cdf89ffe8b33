// QEL_REQUIRE_ROOT("why"): the first line of a test that can only pass as
// root (qel itself refuses to start otherwise, installers are started
// elevated, ...). Run by another user the test is skipped with the reason
// instead of failing; as root it runs. Also usable in a fixture's SetUp.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#define QEL_REQUIRE_ROOT(why)                                        \
  do {                                                               \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: " << (why);   \
  } while (0)
