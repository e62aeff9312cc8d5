// The one guard of recursive walks: recursion stops with a clear error when
// the calling thread's C stack runs low, whatever its size, instead of
// counting levels (a count is either too low for a big stack or too high for
// a small one).
#pragma once

namespace vantel {

// True when the calling thread has little C stack left.
bool stack_low();

// The guard a recursive walk takes on entry: when the stack runs low,
// `refuse` runs, which throws the walk's own error (its text, its line).
class StackGuard {
public:
    template <class Refuse>
    explicit StackGuard(Refuse&& refuse) {
        if (stack_low()) refuse();
    }
    StackGuard(const StackGuard&) = delete;
    StackGuard& operator=(const StackGuard&) = delete;
};

}  // namespace vantel
