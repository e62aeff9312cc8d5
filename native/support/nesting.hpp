// The guard of recursive walks over the syntax tree and the data: a deeply
// nested expression is a clear error instead of a stack overflow. The limit
// is the thread's remaining C stack, not a count of levels.
#pragma once
#include <string>

#include "support/errors.hpp"
#include "support/stack.hpp"

namespace vantel {

class NestingGuard {
public:
    explicit NestingGuard(const char* what) {
        if (stack_low()) raise_semantic(std::string(what) + " is nested too deeply to be processed");
    }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};

}  // namespace vantel
