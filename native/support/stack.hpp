// The one guard of recursive walks: recursion stops with a clear error when
// the calling thread's C stack runs low, whatever its size, instead of
// counting levels (a count is either too low for a big stack or too high for
// a small one).
#pragma once

namespace vantel {

// True when the calling thread has little C stack left.
bool stack_low();

}  // namespace vantel
