// The column registry: every column has an identity (a declared variable and
// its index values, or a name of its own for auxiliary and plain columns)
// and a name for people. A declared variable's element is found by position
// arithmetic over its block, a hash only for set elements and tuples; names
// are never parsed back.
#include <limits>

#include "support/errors.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/tuples.hpp"
#include "tarnwick/tarnwick.hpp"

namespace vantel::tarnwick {

namespace {

nb::object list_attr(Generator& g, const char* name) {
    nb::object v = g.attr_or_none(name);
    if (!v.is_valid()) {
        v = nb::list();
        nb::setattr(nb::handle(g.self), name, v);
    }
    return v;
}

void check_not_frozen(const Generator& g) {
    if (g.columns_frozen > 0)
        raise_semantic("No auxiliary column can be created while the decision variables are declared "
                       "(a logical expression in a variable bound or a bounding constraint)");
}

void append(nb::handle list, nb::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw nb::python_error();
}

}  // namespace

int64_t column_int(nb::handle v) {
    if (!PyLong_Check(v.ptr()))
        throw nb::type_error(("expected an int, got " + std::string(Py_TYPE(v.ptr())->tp_name)).c_str());
    long long x = PyLong_AsLongLong(v.ptr());
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    return x;
}

bool Generator::is_column(nb::handle name) { return dict_has(attr("var_indices"), name); }

bool Generator::is_column(const std::string& name) { return is_column(nb::str(name.data(), name.size())); }

bool Generator::name_taken(const std::string& name) { return reserved_.count(name) > 0 || is_column(name); }

Py_ssize_t Generator::add_column(const ColumnLists& lists, const std::string& name, nb::handle pair, nb::handle integ,
                                 nb::handle cost, int block, const std::function<std::string()>& alternate) {
    vantel::check_list(lists.names, "var_names");
    nb::object vi = attr("var_indices");
    std::string chosen = name;
    if (name_taken(chosen)) {
        std::string base = name;
        if (alternate) {
            base = alternate();
            chosen = base;
        }
        // Every spelling is taken by another column: a numbered form, itself checked.
        for (long long k = 2; name_taken(chosen); ++k) chosen = base + "#" + int_text(k);
        module_logger.debug([&] {
            return "[SciPyCSCCodeGenerator] The column name '" + name +
                   "' is taken by another column; this column is named '" + chosen + "'";
        });
    }
    nb::str pyname(chosen.data(), chosen.size());
    Py_ssize_t idx = PyList_GET_SIZE(lists.names.ptr());
    append(lists.names, pyname);
    if (PyObject_SetItem(vi.ptr(), pyname.ptr(), nb::int_(idx).ptr()) < 0) throw nb::python_error();
    size_t at = static_cast<size_t>(idx);
    if (at >= columns_.size()) columns_.resize(at + 1);
    columns_[at] = ColumnInfo{block, pyname};
    // Only columns known by their name are looked up by it.
    if (block == -1) column_by_name_[chosen] = idx;
    if (lists.bounds.is_valid() && pair.is_valid()) append(lists.bounds, pair);
    if (lists.integrality.is_valid() && integ.is_valid()) append(lists.integrality, integ);
    if (lists.cost.is_valid() && cost.is_valid()) append(lists.cost, cost);
    return idx;
}

Py_ssize_t Generator::add_column(const ColumnLists& lists, nb::handle name, nb::handle pair, nb::handle integ,
                                 nb::handle cost) {
    vantel::check_str(name, "name");
    return add_column(lists, std::string(str_view(name)), pair, integ, cost, -1);
}

std::string Generator::fresh_name(const std::string& base) {
    if (!is_column(base)) return base;
    size_t& k = aux_hint[base];
    if (k == 0) k = 1;
    // The hint only skips suffixes known to be taken; each candidate is still tested.
    for (;; ++k) {
        std::string cand = base + "_" + int_text(static_cast<long long>(k));
        if (!is_column(cand)) return cand;
    }
}

std::string Generator::ensure_aux_binary(const std::string& base) {
    check_not_frozen(*this);
    std::string name = fresh_name(base);
    nb::object names = attr("var_names");
    nb::object bounds = list_attr(*this, "bounds");
    nb::object integ = list_attr(*this, "integrality");
    nb::object cost = list_attr(*this, "c");
    nb::list pair;
    pair.append(nb::int_(0));
    pair.append(nb::int_(1));
    Py_ssize_t idx = add_column({names, bounds, integ, cost}, name, pair, nb::int_(1), nb::float_(0.0));
    nb::object aux = list_attr(*this, "aux_created");
    append(aux, column_name(idx));
    return name;
}

nb::tuple Generator::add_variable(const std::string& base, nb::handle lower, nb::handle upper) {
    check_not_frozen(*this);
    std::string name = fresh_name(base);
    Py_ssize_t idx = add_column({attr("var_names"), {}, {}, {}}, name, {}, {}, {});
    nb::object lb = attr_or_none("lower_bounds"), ub = attr_or_none("upper_bounds");
    if (lb.is_valid() && ub.is_valid()) {
        append(lb, lower);
        append(ub, upper);
    }
    return nb::make_tuple(column_name(idx), nb::int_(idx));
}

// ---------------------------------------------------------------- lookups

nb::object Generator::column_name(int64_t col) const {
    if (col >= 0 && static_cast<size_t>(col) < columns_.size() && columns_[static_cast<size_t>(col)].name.is_valid())
        return columns_[static_cast<size_t>(col)].name;
    nb::object names = attr_or_none("var_names");
    if (names.is_valid() && PyList_Check(names.ptr()) && col >= 0 && col < PyList_GET_SIZE(names.ptr()))
        return nb::borrow(PyList_GET_ITEM(names.ptr(), col));
    return nb::str(("<column " + int_text(col) + ">").c_str());
}

int64_t Generator::named_column(nb::handle name) const {
    if (!PyUnicode_Check(name.ptr())) return -1;
    auto it = column_by_name_.find(std::string(str_view(name)));
    if (it == column_by_name_.end()) return -1;
    // Only columns known by their name are in this index: never an element of a variable.
    return columns_[static_cast<size_t>(it->second)].block == -1 ? it->second : -1;
}

int Generator::find_block(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()) || block_by_name_.empty()) return -1;
    // The same name object recurs term after term; it is held, so its address is its own.
    if (last_block_name_.is_valid() && last_block_name_.ptr() == name.ptr()) return last_block_;
    auto it = block_by_name_.find(std::string(str_view(name)));
    last_block_name_ = nb::borrow(name);
    last_block_ = it == block_by_name_.end() ? -1 : it->second;
    return last_block_;
}

ColumnHit Generator::column_at(nb::handle name, nb::handle indices) {
    int b = find_block(name);
    if (b < 0) return {};
    return column_at(b, indices);
}

ColumnHit Generator::column_at(int b, nb::handle indices) {
    const VarBlock& vb = blocks_[static_cast<size_t>(b)];
    auto vname = [&] { return std::string(str_view(vb.name)); };
    ColumnHit hit;
    if (indices.is_none()) {
        if (vb.scalar) return {ColumnHit::Found, vb.first, {}};
        hit.status = ColumnHit::WrongArity;
        hit.message = "The decision variable '" + vname() + "' is indexed; it is used without its indices";
        return hit;
    }
    vantel::check_list(indices, "indices");
    Py_ssize_t k = PyList_GET_SIZE(indices.ptr());
    if (vb.scalar || static_cast<size_t>(k) != vb.dims.size()) {
        hit.status = ColumnHit::WrongArity;
        hit.message = "The decision variable '" + vname() + "' has " + int_text(static_cast<long long>(vb.dims.size())) +
                      (vb.dims.size() == 1 ? " index" : " indices") + " but is used with " + int_text(k);
        return hit;
    }
    auto norm_at = [&](Py_ssize_t p) {
        nb::object v = normalize_index(nb::handle(PyList_GET_ITEM(indices.ptr(), p)));
        if (PyBool_Check(v.ptr())) v = nb::int_(v.ptr() == Py_True ? 1 : 0);
        return v;
    };
    int64_t col = vb.first;
    std::vector<std::string> details;
    for (Py_ssize_t p = 0; p < k; ++p) {
        const BlockDim& d = vb.dims[static_cast<size_t>(p)];
        nb::object v = norm_at(p);
        if (d.is_range) {
            bool inside = false;
            if (PyLong_Check(v.ptr())) {
                int overflow = 0;
                long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
                if (x == -1 && PyErr_Occurred()) throw nb::python_error();
                if (!overflow && x >= d.start && x - d.start < d.size) {
                    col += (x - d.start) * vb.stride[static_cast<size_t>(p)];
                    inside = true;
                }
            }
            if (!inside)
                details.push_back(py_str(v) + " not in [" + int_text(d.start) + ".." +
                                  int_text(d.start + d.size - 1) + "]");
        } else {
            nb::object pos = dict_get(d.positions, to_tuple_recursive(v));
            if (pos.is_none()) {
                details.push_back(py_str(v) + " not in " + py_str(d.label));
            } else {
                col += PyLong_AsLongLong(pos.ptr()) * vb.stride[static_cast<size_t>(p)];
            }
        }
    }
    if (!details.empty()) {
        nb::list norm;
        for (Py_ssize_t p = 0; p < k; ++p) norm.append(norm_at(p));
        hit.status = ColumnHit::OutOfDomain;
        hit.message = "Index " + py_str(norm) + " for '" + vname() + "' is out of declared domain (";
        for (size_t i = 0; i < details.size(); ++i) hit.message += (i ? "; " : "") + details[i];
        hit.message += ")";
        return hit;
    }
    return {ColumnHit::Found, col, {}};
}

std::optional<int64_t> Generator::reference_column(nb::handle node, nb::handle env) {
    if (kind_is(node, "name")) {
        nb::object v = dict_get(node, "value");
        if (!PyUnicode_Check(v.ptr()) || dict_has(env, v)) return std::nullopt;
        int b = find_block(v);
        if (b >= 0) {
            if (!blocks_[static_cast<size_t>(b)].scalar) return std::nullopt;
            return blocks_[static_cast<size_t>(b)].first;
        }
        int64_t c = named_column(v);
        if (c >= 0) return c;
        return std::nullopt;
    }
    if (!kind_is(node, "indexed_name")) return std::nullopt;
    int b = find_block(dict_get(node, "name"));
    if (b < 0) return std::nullopt;
    nb::object dims = dict_get(node, "dimensions");
    if (!PyList_Check(dims.ptr())) return std::nullopt;
    nb::list indices;
    for (nb::handle d : dims) indices.append(evaluator().index_expr(d, env).val.to_python());
    ColumnHit hit = column_at(b, indices);
    if (hit.status != ColumnHit::Found) raise_semantic(hit.message);
    return hit.col;
}

// ---------------------------------------------------------------- the variable build

void Generator::reset_columns(const std::vector<std::string>& reserved) {
    last_block_name_ = nb::object();
    last_block_ = -1;
    blocks_.clear();
    block_by_name_.clear();
    columns_.clear();
    column_by_name_.clear();
    reserved_.clear();
    for (const std::string& r : reserved) reserved_[r] = true;
    // The previous columns are gone with the list the build replaces.
    nb::object vi = attr("var_indices");
    if (PyDict_Check(vi.ptr())) PyDict_Clear(vi.ptr());
}

int Generator::register_block(VarBlock&& b) {
    std::string n(str_view(b.name));
    if (block_by_name_.count(n)) raise_semantic("The decision variable '" + n + "' is declared more than once");
    for (int64_t c = b.first; c < b.first + b.count; ++c)
        if (static_cast<size_t>(c) < columns_.size()) columns_[static_cast<size_t>(c)].block = static_cast<int>(blocks_.size());
    blocks_.push_back(std::move(b));
    int id = static_cast<int>(blocks_.size()) - 1;
    block_by_name_[n] = id;
    last_block_name_ = nb::object();
    return id;
}

}  // namespace vantel::tarnwick
