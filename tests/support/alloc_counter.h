// Counts every heap allocation the process makes, for the tests that prove
// a code path allocates nothing. Linking alloc_counter.cpp takes over the
// process's malloc, so only a test binary of its own may link it.
#pragma once

#include <atomic>

// Allocations so far; compare a reading before and after the code under test.
extern std::atomic<long> allocations;
