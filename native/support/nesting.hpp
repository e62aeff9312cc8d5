// A bound on the nesting of recursive walks over the syntax tree, so that a
// deeply nested expression is a clear error instead of a stack overflow.
#pragma once
#include <string>

#include "support/errors.hpp"
#include "support/setelems.hpp"

namespace vantel {

inline constexpr int kMaxNesting = 3000;

inline int& nesting_depth() {
    thread_local int depth = 0;
    return depth;
}

class NestingGuard {
public:
    explicit NestingGuard(const char* what) {
        if (++nesting_depth() > kMaxNesting) {
            --nesting_depth();
            raise_semantic(std::string(what) + " is nested too deeply (more than " + int_text(kMaxNesting) +
                           " levels)");
        }
    }
    ~NestingGuard() { --nesting_depth(); }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};

}  // namespace vantel
