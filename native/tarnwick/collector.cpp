// The garbage collector's hooks of the lowering (either face): what the
// native state holds of Python objects, and its release. The tree, the data,
// a bound given as an object or a cache may lead back to the generator, and
// such a cycle is only freed when the collector sees every link of it.
//
// State shared with another holder (a problem record's column names, a
// domain a build still reads) is visited only while this generator is its
// sole holder: a reference is reported by the one that owns it, never twice.
#include <nanobind/nanobind.h>

#include <optional>
#include <utility>

#include "tarnwick/logic/logic_lowering.hpp"
#include "tarnwick/solve/check_record.hpp"
#include "tarnwick/tarnwick.hpp"
#include "tarnwick/templates/template_nodes.hpp"

namespace vantel::tarnwick {

namespace {

#define VISIT_HANDLE(h)                                       \
    do {                                                      \
        if (PyObject* o_ = (h).ptr()) Py_VISIT(o_);           \
    } while (0)

// The slot of the instance dict (either face, or a Python subclass of one:
// it has none of its own); null when there is none.
PyObject** dict_slot(PyObject* self) {
    Py_ssize_t at = self ? Py_TYPE(self)->tp_dictoffset : 0;
    return at > 0 ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + at) : nullptr;
}

int visit_domain(const std::shared_ptr<const tmpl::detail::Domain>& d, visitproc visit, void* arg) {
    // A domain and the one it is the start of, each while held here alone.
    for (const std::shared_ptr<const tmpl::detail::Domain>* p = &d; *p && p->use_count() == 1; p = &(*p)->base) {
        VISIT_HANDLE((*p)->list);
        VISIT_HANDLE((*p)->items);
        for (const auto& e : (*p)->elems) VISIT_HANDLE(e.key);
    }
    return 0;
}

int visit_naming(const Naming& n, visitproc visit, void* arg) {
    // The names of single columns (`own`, one per column) are exact strs: never
    // part of a cycle, and left out, as many as there are columns.
    for (const VarBlock& b : n.blocks) {
        VISIT_HANDLE(b.name);
        for (const BlockDim& dim : b.dims) {
            VISIT_HANDLE(dim.values);
            VISIT_HANDLE(dim.positions_);
            VISIT_HANDLE(dim.label);
        }
    }
    return 0;
}

}  // namespace

int logic::Lowering::traverse(visitproc visit, void* arg) const {
    VISIT_HANDLE(state_obj_);
    VISIT_HANDLE(origin_node_);
    return 0;
}

int Generator::traverse(visitproc visit, void* arg) const {
    for (const auto& [key, v] : bound_obj_) VISIT_HANDLE(v);
    VISIT_HANDLE(decl_list_);
    for (const auto& [name, ds] : decls_by_name_)
        for (const auto& d : ds) VISIT_HANDLE(d);
    VISIT_HANDLE(last_decl_name_);
    VISIT_HANDLE(last_block_name_);
    for (const auto& [key, names] : map_keys_) {
        VISIT_HANDLE(names.first);
        VISIT_HANDLE(names.second);
    }
    for (const auto& [name, c] : set_cache_) {
        VISIT_HANDLE(c.source);
        VISIT_HANDLE(c.positions);
        VISIT_HANDLE(c.tuples);
        VISIT_HANDLE(c.tuples_source);
    }
    for (const LineItem& item : lines_) {
        VISIT_HANDLE(item.value);
        VISIT_HANDLE(item.text);
    }
    VISIT_HANDLE(truth_cache);
    VISIT_HANDLE(subtree_cache);
    // Its keys are the data's own index values, which may be anything a caller put in the tree.
    VISIT_HANDLE(zero_reads);
    if (naming_ && naming_.use_count() == 1)
        if (int r = visit_naming(*naming_, visit, arg)) return r;
    if (check_record && check_record.use_count() == 1) {
        for (const auto& o : check_record->origins) VISIT_HANDLE(o);
        if (check_record->recorder && check_record->recorder.use_count() == 1)
            if (int r = check_record->recorder->traverse(visit, arg)) return r;
    }
    for (const auto* l : {&lowering, &entry_lowering})
        if (*l && l->use_count() == 1)
            if (int r = (*l)->traverse(visit, arg)) return r;
    if (loop_domains && loop_domains.use_count() == 1) {
        for (const auto& d : loop_domains->slots)
            if (int r = visit_domain(d, visit, arg)) return r;
        for (const auto& range : loop_domains->ranges)
            if (int r = visit_domain(range.domain, visit, arg)) return r;
    }
    return 0;
}

Generator Generator::take_state() {
    Generator taken(std::move(*this));
    *this = Generator();
    self = taken.self;
    check_only = taken.check_only;
    writes_program = taken.writes_program;
    return taken;
}

int face_traverse(PyObject* self, const Generator* g, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    // The instance dict: the attributes, the tree and data, the evaluator, the logger.
    if (PyObject** d = dict_slot(self)) Py_VISIT(*d);
    return g ? g->traverse(visit, arg) : 0;
}

int face_clear(PyObject* self, Generator* g) {
    // Everything is taken out before anything is released: releasing a
    // reference may run code that reaches this generator, which then finds a
    // new, empty one without attributes, never a half-released state.
    std::optional<Generator> released;
    if (g) released.emplace(g->take_state());
    if (PyObject** d = dict_slot(self)) Py_CLEAR(*d);
    released.reset();
    return 0;
}

#undef VISIT_HANDLE

}  // namespace vantel::tarnwick
