// Integer arithmetic that reports overflow instead of wrapping: counts of
// columns and range sizes come from the user's data, and a product or a
// difference past 64 bits must be refused, never used.
#pragma once
#include <cstdint>

namespace vantel {

// a * b into out; false (out unspecified) when it does not fit in 64 bits.
inline bool checked_mul(int64_t a, int64_t b, int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
inline bool checked_add(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out); }
inline bool checked_sub(int64_t a, int64_t b, int64_t& out) { return !__builtin_sub_overflow(a, b, &out); }

// The number of integers from a to b, both included (0 when b < a); false
// when that number does not fit in 64 bits.
inline bool range_count(int64_t a, int64_t b, int64_t& out) {
    if (b < a) {
        out = 0;
        return true;
    }
    int64_t d;
    return checked_sub(b, a, d) && checked_add(d, 1, out);
}

// The same count saturated at INT64_MAX: a count past the 64-bit range
// matches no data length, and never overflows.
inline int64_t saturated_range_count(int64_t a, int64_t b) {
    int64_t n;
    return range_count(a, b, n) ? n : INT64_MAX;
}

}  // namespace vantel
