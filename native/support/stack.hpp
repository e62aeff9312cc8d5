// The one guard of recursive walks: recursion stops with a clear error when
// the calling thread's C stack runs low, whatever its size, instead of
// counting levels (a count is either too low for a big stack or too high for
// a small one).
#pragma once

namespace vantel {

// True when the calling thread has little C stack left.
bool stack_low();

// Work left after a walk's recursive call: held in a walk's frame, it keeps
// a call in tail position from being compiled into a jump, which would follow
// a node that contains itself for ever on a stack that never grows.
struct TailBarrier {
    TailBarrier() = default;
    TailBarrier(const TailBarrier&) = delete;
    TailBarrier& operator=(const TailBarrier&) = delete;
    ~TailBarrier() { asm volatile("" ::: "memory"); }
};

// The guard a recursive walk takes on entry: when the stack runs low,
// `refuse` runs, which throws the walk's own error (its text, its line).
class StackGuard : TailBarrier {
public:
    template <class Refuse>
    explicit StackGuard(Refuse&& refuse) {
        if (stack_low()) refuse();
    }
    StackGuard(const StackGuard&) = delete;
    StackGuard& operator=(const StackGuard&) = delete;
};

}  // namespace vantel
