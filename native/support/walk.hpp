// Walks of the syntax tree that cannot overflow the stack: written-out sums
// are left spines thousands of nodes deep, so a work list replaces recursion.
#pragma once
#include <nanobind/nanobind.h>

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/ast.hpp"
#include "support/nesting.hpp"
#include "support/setelems.hpp"

namespace vantel {

namespace nb = nanobind;

// Calls visit(node) for every dict below root (root included), each object
// once (a hand-built tree may share or cycle), descending into the dict and
// list values; a visit that returns true ends the walk, and walk_nodes then
// returns true. The last child of a node is visited first; with InOrder the
// first child is (a search whose first hit in the text's order counts).
template <bool InOrder = false, class F>
bool walk_nodes(nb::handle root, F&& visit) {
    std::vector<nb::object> work{nb::borrow(root)};
    std::unordered_set<PyObject*> seen;  // the nodes stay alive in the tree
    while (!work.empty()) {
        nb::object n = std::move(work.back());
        work.pop_back();
        if (!seen.insert(n.ptr()).second) continue;
        nb::object children;
        if (PyDict_Check(n.ptr())) {
            if (visit(nb::handle(n))) return true;
            children = owned(PyDict_Values(n.ptr()));
        } else if (PyList_Check(n.ptr())) {
            children = owned(PyList_GetSlice(n.ptr(), 0, PyList_GET_SIZE(n.ptr())));
        } else {
            continue;
        }
        Py_ssize_t count = PyList_GET_SIZE(children.ptr());
        for (Py_ssize_t i = 0; i < count; ++i) {
            nb::handle c = PyList_GET_ITEM(children.ptr(), InOrder ? count - 1 - i : i);
            if (PyDict_Check(c.ptr()) || PyList_Check(c.ptr())) work.push_back(nb::borrow(c));
        }
    }
    return false;
}

// A left-deep chain of '+' and '-' read in a loop: x[1] + x[2] - x[3] is the
// first operand x[1], then (x[2], false) and (x[3], true), true for a
// subtracted operand. A node that is no '+'/'-' binop is a chain of itself.
struct AddChain {
    nb::object first;
    std::vector<std::pair<nb::object, bool>> rest;
};

inline AddChain additive_chain(nb::handle top) {
    AddChain c;
    nb::object cur = nb::borrow(top);
    ChainGuard chain("An expression");
    while (ast::kind(cur) == ast::Kind::Binop) {
        chain.step(cur);
        const ast::Op op = ast::op(cur);
        PyObject* l = dict_item(cur, "left");
        PyObject* r = dict_item(cur, "right");
        if ((op != ast::Op::Add && op != ast::Op::Sub) || !l || !r) break;
        c.rest.emplace_back(nb::borrow(r), op == ast::Op::Sub);
        cur = nb::borrow(l);
    }
    std::reverse(c.rest.begin(), c.rest.end());
    c.first = std::move(cur);
    return c;
}

}  // namespace vantel
