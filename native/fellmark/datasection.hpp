// The data section as its own files share it; the rest of the generator sees
// Gurobi::data_section() and Gurobi::range_bounds() only.
//
//   datasection.cpp           the driver: the steps in order, the declaration
//                             pass (tuple types, sets, tuple arrays, typed
//                             sets), the working data and the shape checks
//   datasection_params.cpp    the parameters: three walks of strategies, each
//                             writing a dictionary keyed as expressions read it
//   datasection_literals.cpp  how a dictionary is written: its display, or
//                             keys and values apart when it is large
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fellmark/fellmark.hpp"
#include "support/checked.hpp"
#include "support/rangebound.hpp"

// Named rather than anonymous: the files of the data section share these.
namespace vantel::fellmark::datasection {

nb::list dims_of(nb::handle decl);
nb::object to_key(nb::handle x);
nb::object flat_key(nb::handle k, Py_ssize_t ndims);
Py_ssize_t length(nb::handle v);
bool matches_ordinary_error(nb::python_error& e);

// A parameter's dictionary as the program writes it (datasection_literals.cpp).
std::string dict_literal(const nb::dict& d);

struct DataSection {
    Gurobi& g;
    nb::dict data = new_dict();
    nb::dict working = new_dict(), pref = new_dict(), param_map = new_dict();
    nb::set emitted = new_set();
    nb::list decls = new_list();

    // ---- the driver, the declaration pass and the shape checks (datasection.cpp)
    explicit DataSection(Gurobi& gen);

    BoundScope scope_in(nb::handle d);
    long long bound(nb::handle expr, nb::handle d) { return eval_range_bound_int(expr, scope_in(d)); }
    std::optional<std::pair<long long, long long>> dim_bounds(nb::handle dim);
    std::pair<long long, long long> range_bounds(nb::handle dim);
    nb::list normalize_set(nb::handle obj);
    void write(nb::handle name, const std::string& literal);
    void record(nb::handle name, bool also_emitted);
    void info(const char* fmt, nb::handle name, size_t n);

    void wrap_tuple_sets();
    void check_shape(nb::handle value, nb::handle dims, nb::handle d, const std::string& name, long dim);
    void pre_pass();
    nb::dict keyed_items(nb::handle value, nb::handle index_values);
    nb::object index_values_of(nb::handle dim, Py_ssize_t n);
    nb::object elements_of(nb::handle set_name);
    nb::object set_items(nb::handle el);
    void flatten_sets(nb::handle name, nb::handle value, nb::handle dims, size_t level, const nb::list& prefix,
                      nb::dict& out);
    void typed_set_lines(nb::handle name, nb::handle elements);
    void decl_pass();
    void working_copies();
    void build_param_map();
    void keyed_array_check();
    void run();

    // ---- first walk: nested lists over two or more dimensions (datasection_params.cpp)
    struct DimKeys {
        bool is_range = false;
        long long start = 0, count = 0;
        nb::list labels = new_list();
        Py_ssize_t size() const {
            return is_range ? static_cast<Py_ssize_t>(count) : static_cast<Py_ssize_t>(nb::len(labels));
        }
        bool key(Py_ssize_t p, nb::object& out) const {
            if (p < 0) return false;
            if (is_range) {
                if (p >= count) return false;
                out = nb::int_(start + p);
                return true;
            }
            if (p >= static_cast<Py_ssize_t>(nb::len(labels))) return false;
            out = labels[p];
            return true;
        }
    };

    bool dim_keys(nb::handle dims, std::vector<DimKeys>& out);
    bool flatten_positions(nb::handle arr, std::vector<Py_ssize_t>& pos, const std::vector<DimKeys>& keys,
                           nb::dict& out);
    void first_walk();

    // ---- second walk (datasection_params.cpp)
    bool is_full_key(nb::handle k, nb::handle dims);
    bool over_tuples(nb::handle dim);
    bool tuple_key_block(nb::handle name, nb::handle value, nb::handle dims);

    // Per-dimension labels of a dictionary over two or more dimensions.
    struct Labels {
        std::string name;
        std::vector<std::optional<DimKeys>> keys;  // nullopt: positions from 1
        std::vector<std::string> dim_names;        // "set 'S'", "range 'R'"
    };
    // A list whose length differs from its dimension: bad data, not a shape
    // for another strategy.
    struct RowMismatch {
        std::string message;
    };

    nb::object pos_label(const Labels& L, size_t d, Py_ssize_t j, Py_ssize_t provided_len);
    void flatten_labels(const Labels& L, nb::handle node, size_t d, const nb::list& prefix, nb::dict& out);
    bool label_strategy(nb::handle name, nb::handle value, nb::handle dims);
    // A parameter over one set keyed by its elements (#["a": 1]#): its dictionary as given.
    bool keyed_over_a_set(nb::handle name, nb::handle value, nb::handle dims);
    void second_walk();

    // ---- third walk (datasection_params.cpp)
    bool set_by_range_table(nb::handle name, nb::handle value, nb::handle dims);
    bool set_by_range_lists(nb::handle name, nb::handle value, nb::handle dims);
    // (datasection_literals.cpp)
    std::string json_keyed(nb::handle keys, nb::handle values, bool int_keys, long long start = 0);
    nb::dict paired(nb::handle keys, nb::handle values);
    bool one_dim_lists(nb::handle name, nb::handle value, nb::handle decl);
    bool holds_keyed(nb::handle value);
    void third_walk();
};

}  // namespace vantel::fellmark::datasection
