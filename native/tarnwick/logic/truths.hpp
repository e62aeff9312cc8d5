// Truth columns as the generator's methods hand them out: the keys of the
// comparison and boolean-structure caches, the 0/1 column of a comparison or
// a boolean expression, the small tests of boolean nodes, the lists of
// comparisons made into a disjunction or a conjunction, and the bounds the
// lowering reads for its big-Ms. Every column and row comes from the one
// lowering (logic.hpp); these only name, cache and hand over.
#pragma once
#include <string>

#include "tarnwick/tarnwick.hpp"

namespace vantel::tarnwick {

// ---- keys (truths.cpp). Keys never hold a node's id(): a comparison is
// keyed by its evaluated linear form, a node that only its identity tells
// apart by a wrapper that keeps the node alive.

// The cache key of the comparison `l op r`: ("cmp", op, terms, constant), the
// form of l - r with ">=" and ">" turned round, and "==" and "!=" with their
// sign fixed, so that equal comparisons written either way meet.
nb::object form_comparison_key(Generator& g, const std::string& op, const Pair& l, const Pair& r);
// _comparison_key(node, env) (both dicts): the key above from the sides evaluated under
// env; a side that is not a linear form of the columns (a truth value, an
// unresolved name) is keyed by its structure instead.
nb::object comparison_key(Generator& g, nb::handle node, nb::handle env);
// The same, without the refusal of a key nested too deeply to compare (comparison_key's own work).
nb::object unchecked_comparison_key(Generator& g, nb::handle node, nb::handle env);
// _bool_struct_key(node, env): the boolean structure key.
nb::object bool_struct_key(Generator& g, nb::handle node, nb::handle env);
void bind_node_identity(nb::module_& m);

// ---- recording (truths.cpp): while a RecordTruths is open, each new truth
// column the lowering makes for the evaluator is entered in the two caches.
class RecordTruths {
public:
    RecordTruths(Generator& g, nb::handle truth_cache, nb::handle subtree_cache);
    ~RecordTruths();
    RecordTruths(const RecordTruths&) = delete;
    RecordTruths& operator=(const RecordTruths&) = delete;

private:
    Generator& g_;
    nb::object truth_, subtree_;
};
// A comparison of values with columns lowered to its truth (a column made for
// it entered in the caches the build keeps), as the evaluator reads it while
// a lowering runs.
Pair lowered_comparison(Generator& g, logic::Lowering& lw, const Pair& l, const Pair& r, ast::Op op);
// `result` is what the lowering gave for `l op r`; columns from `before` on are new.
void record_comparison(Generator& g, const std::string& op, const Pair& l, const Pair& r, const Pair& result,
                       int64_t before);
// The same for a negation (r null) or a conjunction or disjunction.
void record_combination(Generator& g, const char* tag, const Pair& l, const Pair* r, const Pair& result,
                        int64_t before);

// ---- the methods (truths.cpp)
nb::object comparison_truth_var(Generator& g, nb::handle node, nb::handle env, nb::handle ctx);
nb::object bool_expr_var(Generator& g, nb::handle node, nb::handle env, nb::handle ctx);
std::string new_bool_aux_var(Generator& g);
nb::object atomic_bool_var(Generator& g, nb::handle node, nb::handle env);
bool is_bool_var_node(nb::handle node);
bool is_bool_composite_node(nb::handle node, bool include_not);
nb::object extract_bool_var_equality(nb::handle node);
bool is_linear_comparison(nb::handle node);
nb::list flatten_bool(nb::handle node, nb::handle target_type);
void linearize_or(Generator& g, nb::handle comparisons, nb::handle env);
void expand_and(Generator& g, nb::handle comparisons, nb::handle env);

// ---- bounds (bounds.cpp): as the lowering reads them, the columns' bounds
// narrowed by the rows of the running (or last) build; None for an open side.
nb::object var_bounds_safe(Generator& g, nb::handle node);
nb::object linear_bounds_safe(Generator& g, nb::handle node);
double big_m_for_comparison(Generator& g, nb::handle comp, nb::handle env);
nb::object infer_var_bounds(Generator& g, nb::handle vname);

}  // namespace vantel::tarnwick
