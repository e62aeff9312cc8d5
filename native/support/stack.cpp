#include "support/stack.hpp"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace vantel {

namespace {
// Kept free below the recursion for CPython calls and the error path; a
// thread whose whole stack is not twice that keeps half of it for the walk.
// CPython bounds its own C recursion by a count, not by the stack left: a
// collection that runs during a deep walk may free a nested list a frame
// per level, as deep as that count allows (about 10,000 levels), and needs
// the stack for it.
constexpr uintptr_t kStackReserve = 2 * 1024 * 1024;

uintptr_t stack_floor() {
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !addr || size == 0) return 0;
    return reinterpret_cast<uintptr_t>(addr) + std::min<uintptr_t>(kStackReserve, size / 2);
#else
    return 0;
#endif
}
}  // namespace

bool stack_low() {
    thread_local const uintptr_t floor = stack_floor();
    // The frame address, not a local's: sanitizers may move locals to a heap "fake stack".
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < floor;
}

}  // namespace vantel
