// Long left spines of a syntax tree, released one node at a time.
//
// A written-out sum x1 + x2 + ... is a chain of binop dicts nested through
// "left" as deep as it has terms. Releasing the tree frees each dict inside
// its parent's deallocation, and CPython 3.13's trashcan only defers after
// about 10,000 nested deallocations: a count, not the stack, so a 512 KiB
// thread overflows near 9,000 terms. The chains keep their shape; the front
// end holds a reference to every node of a long spine and watches the top
// dict. When the top goes, its link to the spine is cut and the spine is
// released from the top down: each node's parent is gone by then and its
// child is still held here, so every node is freed at constant depth.
#include "frontend/spines.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/setelems.hpp"

namespace vantel::frontend {

#if PY_VERSION_HEX >= 0x030C0000

namespace {

// top -> its spine, strong references, bottom first (the top's left child
// last). Never destroyed: a tree may be released after the module's static
// objects at exit.
auto* spines = new std::unordered_map<PyObject*, std::vector<PyObject*>>();
int watcher = -1;

PyObject* left_of(PyObject* node) {
    if (!PyDict_Check(node)) return nullptr;
    PyObject* l = dict_item(node, "left");
    return l && PyDict_Check(l) ? l : nullptr;
}

int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
    if (event != PyDict_EVENT_DEALLOCATED) return 0;
    auto it = spines->find(dict);
    if (it == spines->end()) return 0;
    std::vector<PyObject*> nodes = std::move(it->second);
    spines->erase(it);
    // A callback leaves an exception that is being raised as it found it.
    PyObject* pending = PyErr_GetRaisedException();
    // The dying top's link goes first, so that its left child is held by
    // `nodes` alone (replacing a value allocates nothing).
    PyObject* key = PyUnicode_InternFromString("left");
    if (key) {
        PyObject* left = PyDict_GetItemWithError(dict, key);
        if (left && !nodes.empty() && left == nodes.back()) PyDict_SetItem(dict, key, Py_None);
        Py_DECREF(key);
    }
    PyErr_Clear();
    for (auto n = nodes.rbegin(); n != nodes.rend(); ++n) Py_DECREF(*n);
    PyErr_SetRaisedException(pending);
    return 0;
}

}  // namespace

void hold_spine(nb::handle top_h) {
    PyObject* top = top_h.ptr();
    if (!top || !PyDict_Check(top) || spines->count(top)) return;
    if (watcher < 0) {
        watcher = PyDict_AddWatcher(on_dict_event);
        if (watcher < 0) throw nb::python_error();
    }
    // Down the left links to the bottom or to a top already held. Brent's
    // check keeps a hand-made cycle from being followed for ever.
    std::vector<PyObject*> path;
    PyObject* held = nullptr;
    PyObject* mark = nullptr;
    size_t steps = 0, span = 1;
    for (PyObject* cur = left_of(top); cur; cur = left_of(cur)) {
        if (cur == mark || cur == top) return;
        if (++steps == span) mark = cur, steps = 0, span *= 2;
        if (spines->count(cur)) {
            held = cur;
            break;
        }
        path.push_back(cur);
    }
    if (!held && path.size() < kMinSpine) return;
    // What may fail comes first, while nothing has changed; then the held
    // spine moves to the new top (no copy: a growing chain is held anew
    // every few nodes) and the new references are taken.
    auto slot = spines->try_emplace(top).first;
    try {
        std::vector<PyObject*>& grow = held ? spines->at(held) : slot->second;
        const size_t need = grow.size() + 1 + path.size();
        if (need > grow.capacity()) grow.reserve(std::max(need, 2 * grow.capacity()));
        if (PyDict_Watch(watcher, top) < 0) throw nb::python_error();
    } catch (...) {
        spines->erase(slot);
        throw;
    }
    std::vector<PyObject*>& nodes = slot->second;
    if (held) {
        auto it = spines->find(held);
        nodes = std::move(it->second);
        spines->erase(it);
        PyDict_Unwatch(watcher, held);
        nodes.push_back(Py_NewRef(held));
    }
    for (auto p = path.rbegin(); p != path.rend(); ++p) nodes.push_back(Py_NewRef(*p));
}

void hold_left_spines(nb::handle root) {
    // Every dict with a dict under "left", and every such left child: a top
    // is one that is nobody's left child. A half-built copy may hold lists
    // with empty slots.
    std::vector<PyObject*> todo{root.ptr()}, with_left;
    std::unordered_set<PyObject*> seen, lefts;
    while (!todo.empty()) {
        PyObject* n = todo.back();
        todo.pop_back();
        if (!n || !seen.insert(n).second) continue;
        if (PyDict_Check(n)) {
            if (PyObject* l = left_of(n)) {
                with_left.push_back(n);
                lefts.insert(l);
            }
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(n, &pos, &k, &v))
                if (PyDict_Check(v) || PyList_Check(v)) todo.push_back(v);
        } else if (PyList_Check(n)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(n); ++i) {
                PyObject* v = PyList_GET_ITEM(n, i);
                if (v && (PyDict_Check(v) || PyList_Check(v))) todo.push_back(v);
            }
        }
    }
    for (PyObject* top : with_left)
        if (!lefts.count(top)) hold_spine(top);
}

#else

// Python 3.11's trashcan defers after 50 nested deallocations.
void hold_spine(nb::handle) {}
void hold_left_spines(nb::handle) {}

#endif

void ChainHold::step(const nb::object& top) {
    top_ = top;
    ++total_;
    if (++since_ == kMinSpine) {
        hold_spine(top_);
        since_ = 0;
    }
}

ChainHold::~ChainHold() {
    if (!since_ || total_ < kMinSpine || !top_.is_valid()) return;
    try {
        hold_spine(top_);
    } catch (...) {
        // Only the last few nodes are left out: they free within any stack.
    }
}

void CopyHold::finish() {
    done_ = true;
    if (dicts_ >= kMinSpine) hold_left_spines(root_);
}

CopyHold::~CopyHold() {
    if (done_ || dicts_ < kMinSpine || !root_.is_valid()) return;
    try {
        hold_left_spines(root_);
    } catch (...) {
    }
}

}  // namespace vantel::frontend
