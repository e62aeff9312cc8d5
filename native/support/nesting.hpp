// The guard of recursive walks over the syntax tree and the data: a deeply
// nested expression is a clear error instead of a stack overflow. The limit
// is the thread's remaining C stack, not a count of levels. The error passes
// through the handlers that take a model's errors for "cannot tell"
// (passes_through, support/errors.hpp).
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>

#include "support/errors.hpp"
#include "support/stack.hpp"

namespace vantel {

class NestingGuard : StackGuard {
public:
    explicit NestingGuard(const char* what)
        : StackGuard([what] { raise_passing(std::string(what) + " is nested too deeply to be processed"); }) {}
};

// The guard of a loop down a chain of nodes (the left spine of a written-out
// sum, a run of parentheses): a hand-built tree whose chain comes back to one
// of its own nodes is infinitely deep and refused as such, never followed
// until memory runs out. Brent's method: one pointer comparison per link and
// no memory per node.
class ChainGuard {
public:
    explicit ChainGuard(const char* what) : what_(what) {}
    ChainGuard(const ChainGuard&) = delete;
    ChainGuard& operator=(const ChainGuard&) = delete;

    // Called with each node of the chain in turn; the tree keeps the nodes
    // alive while the chain is followed.
    void step(nanobind::handle node) {
        if (node.ptr() == mark_) raise_passing(std::string(what_) + " is nested too deeply to be processed");
        if (++steps_ == span_) {
            mark_ = node.ptr();
            steps_ = 0;
            span_ *= 2;
        }
    }

private:
    const char* what_;
    PyObject* mark_ = nullptr;
    size_t steps_ = 0, span_ = 1;
};

}  // namespace vantel
