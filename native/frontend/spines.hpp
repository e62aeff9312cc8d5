// Long left spines (written-out sums, long || and && chains) that free one
// node at a time when released, whatever the releasing thread's stack.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>

namespace vantel::frontend {
namespace nb = nanobind;

// Shorter spines free within any stack.
constexpr size_t kMinSpine = 64;

// Holds the spine below `top` (its "left" links) when it is long: a top
// already held further down is taken over.
void hold_spine(nb::handle top);
// The same for every top below root (a copied tree, possibly half-built).
void hold_left_spines(nb::handle root);

// A chain being built in a loop, node by node: held as it grows (a few
// nodes at most are not, whenever the loop ends, by an error too).
class ChainHold {
public:
    ChainHold() = default;
    ChainHold(const ChainHold&) = delete;
    ChainHold& operator=(const ChainHold&) = delete;
    ~ChainHold();
    // The chain's new top, whose left is the previous one.
    void step(const nb::object& top);

private:
    nb::object top_;
    size_t since_ = 0, total_ = 0;
};

// A tree being copied dict by dict: the finished copy's long spines are
// held by finish(), an abandoned one's (an error half-way) when it is left.
class CopyHold {
public:
    explicit CopyHold(const nb::object& root) : root_(root) {}
    CopyHold(const CopyHold&) = delete;
    CopyHold& operator=(const CopyHold&) = delete;
    ~CopyHold();
    void add() { ++dicts_; }
    void finish();

private:
    const nb::object& root_;
    size_t dicts_ = 0;
    bool done_ = false;
};

}  // namespace vantel::frontend
