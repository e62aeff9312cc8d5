// The parameters of the data section, each written once as a dictionary
// keyed the way the expressions read it. Three walks over the data try the
// strategies in a fixed order: nested lists over two or more dimensions,
// then keyed data (tuple keys, per-dimension labels), then what is left
// (a set by a range, one-dimensional lists, typed sets).
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fellmark/datasection.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pyliteral.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/tuples.hpp"

namespace vantel::fellmark::datasection {

// ---- first walk: nested lists over two or more dimensions

bool DataSection::dim_keys(nb::handle dims, std::vector<DimKeys>& out) {
    // Builds one DimKeys per dimension, in order. A range is kept as its first value and its
    // count, a named set as its normalized labels. Another kind of dimension, or a range whose
    // bounds dim_bounds cannot give, returns false. out may then hold the dimensions read so far,
    // so a caller must drop it, as first_walk does by going on to the next parameter.
    try {
        for (nb::handle dim : dims) {
            Kind dk = ast::kind(dim);
            DimKeys k;
            if (dk == Kind::NamedRangeDimension || dk == Kind::RangeIndex) {
                auto r = dim_bounds(dim);
                if (!r) return false;
                k.is_range = true;
                k.start = r->first;
                k.count = saturated_range_count(r->first, r->second);
            } else if (dk == Kind::NamedSetDimension) {
                k.labels = normalize_set(dict_get(working, node_req(dim, "name")));
            } else {
                return false;
            }
            out.push_back(std::move(k));
        }
    } catch (nb::python_error& e) {
        // An ordinary error means that this reading does not apply, and a later walk may still
        // take the parameter. Anything else is not about the data's form and must pass through.
        if (!matches_ordinary_error(e)) throw;
        return false;
    }
    return true;
}

// Walks nested lists with pos as the path of zero-based positions, and stores each leaf in out
// under the labels of that path. Over 1..2 and 1..2, the 7 in [[5, 6], [7, 8]] is reached with pos
// {1, 0} and stored under (2, 1). On false, out may be partly filled and must not be written.
bool DataSection::flatten_positions(nb::handle arr, std::vector<Py_ssize_t>& pos, const std::vector<DimKeys>& keys,
                                    nb::dict& out) {
    NestingGuard depth("A data value");
    bool nested = false;
    // One sequence among the items makes the whole level nested. In [1, [2, 3]] over two
    // dimensions the 1 is then visited as a level of its own, reaches leaf with a path of length
    // 1, and the value is refused instead of getting a short key.
    if (is_seq(arr))
        for (nb::handle item : arr)
            if (is_seq(item)) {
                nested = true;
                break;
            }
    // A leaf counts only at full depth, with one position per dimension, and only if each position
    // has a label. Either failure refuses the whole parameter.
    auto leaf = [&](nb::handle v) {
        if (pos.size() != keys.size()) return false;
        nb::list key = new_list();
        for (size_t i = 0; i < keys.size(); ++i) {
            nb::object c;
            if (!keys[i].key(pos[i], c)) return false;
            key.append(c);
        }
        // The key is gathered in a list, then turned into a tuple, since a list cannot be hashed.
        out[owned(PyList_AsTuple(key.ptr()))] = v;
        return true;
    };
    if (is_seq(arr)) {
        Py_ssize_t i = 0;
        for (nb::handle item : arr) {
            pos.push_back(i++);
            bool ok = nested ? flatten_positions(item, pos, keys, out) : leaf(item);
            // The position is removed before ok is looked at, so pos is back to the caller's path
            // on failure as well.
            pos.pop_back();
            if (!ok) return false;
        }
        return true;
    }
    return leaf(arr);
}

// Each `continue` leaves the parameter to the later walks, which skip only names found in emitted.
// The dictionary is built in full before write is called, so a value refused halfway leaves no
// text behind.
void DataSection::first_walk() {
    for (auto [name, value] : pref) {
        nb::object decl = dict_get(param_map, name);
        if (decl.is_none() || !is_seq(value)) continue;
        nb::list dims = dims_of(decl);
        if (nb::len(dims) < 2) continue;
        std::vector<DimKeys> keys;
        if (!dim_keys(dims, keys)) continue;
        nb::dict out = new_dict();
        std::vector<Py_ssize_t> pos;
        if (!flatten_positions(value, pos, keys, out)) continue;
        write(name, dict_literal(out));
        info("Emitting flattened dict for '%s' with %d entries", name, nb::len(out));
        record(name, true);
    }
}

// ---- second walk
bool DataSection::over_tuples(nb::handle dim) {
    // The elements of such a set are tuples themselves, so a key has a sequence in this
    // dimension's place. is_full_key relies on that.
    return ast::kind(dim) == Kind::NamedSetDimension &&
           !g.find_decl(dict_get(dim, "name"), {Kind::SetOfTuples, Kind::SetOfTuplesExternal}).is_none();
}

// A full key has one component per dimension, and a component is a sequence exactly where its
// dimension is a set of tuples. With Ps a set of tuples, over Ps x 1..2 the key (("a", 1), 2) is
// full. ("a", 1) has the right length but is not, because "a" is no sequence.
bool DataSection::is_full_key(nb::handle k, nb::handle dims) {
    if (!is_seq(k) || length(k) != static_cast<Py_ssize_t>(nb::len(dims))) return false;
    Py_ssize_t i = 0;
    for (nb::handle dim : dims) {
        nb::handle c = nb::borrow(k)[nb::int_(i++)];
        if (over_tuples(dim) != is_seq(c)) return false;
    }
    return true;
}

// Reads a dictionary whose keys each have as many components as there are dimensions; second_walk
// checks that before the call. It tries scalar values under full keys, then rows under elements of
// a first set of tuples, then a plain normalization. False means nothing was written and the next
// strategy may try.
bool DataSection::tuple_key_block(nb::handle name, nb::handle value, nb::handle dims) {
    Py_ssize_t nd = static_cast<Py_ssize_t>(nb::len(dims));
    bool has_list_vals = false, all_full = true;
    for (auto [k, v] : nb::borrow<nb::dict>(value)) {
        has_list_vals = has_list_vals || is_seq(v);
        all_full = all_full && is_full_key(k, dims);
    }
    if (!has_list_vals && all_full) {
        nb::dict out = new_dict();
        for (auto [k, v] : nb::borrow<nb::dict>(value)) out[flat_key(k, nd)] = v;
        write(name, dict_literal(out));
        info("Emitting normalized scalar mapping for '%s' with %d entries", name, nb::len(out));
        record(name, true);
        return true;
    }
    // Here a key of two fields is one element of the first set, not a pair over both dimensions,
    // and its row runs along the second set. With elements "x" and "y" there, ("a", 1): [5, 6]
    // becomes (("a", 1), "x"): 5 and (("a", 1), "y"): 6.
    if (has_list_vals && !all_full && nd == 2 && ast::kind(dims[0]) == Kind::NamedSetDimension &&
        ast::kind(dims[1]) == Kind::NamedSetDimension) {
        nb::object els;
        try {
            els = get_tuple_set(node_req(dims[1], "name"), g.ast, working);
        } catch (nb::python_error& e) {
            if (!matches_ordinary_error(e)) throw;
            // A set that cannot be read counts as empty, which skips this reading without failing
            // the parameter.
            els = new_list();
        }
        if (!els.is_none() && truthy(els)) {
            nb::list set1 = new_list();
            // The elements become parts of dictionary keys, so those given as lists are made
            // tuples to be hashable.
            for (nb::handle e : els) set1.append(is_seq(e) ? owned(PySequence_Tuple(e.ptr())) : nb::borrow(e));
            nb::dict flat = new_dict();
            bool ok = true;
            for (auto [k, row] : nb::borrow<nb::dict>(value)) {
                // One row that is no sequence or has another length ends this reading for the
                // whole parameter. The entries already in flat are dropped, never written in part.
                if (!is_seq(row) || length(row) != static_cast<Py_ssize_t>(nb::len(set1))) {
                    ok = false;
                    break;
                }
                nb::object kt = owned(PySequence_Tuple(k.ptr()));
                Py_ssize_t i = 0;
                for (nb::handle item : row) flat[nb::make_tuple(kt, set1[i++])] = item;
            }
            if (ok && nb::len(flat) > 0) {
                write(name, dict_literal(flat));
                info("Emitting expanded flat mapping for '%s' with %d entries", name, nb::len(flat));
                record(name, true);
                return true;
            }
        }
    }
    // A key that is one element of a set of tuples (<"a", 1> over Ps x 1..2) is no key of every dimension:
    // the other readings take it.
    if (!all_full)
        for (nb::handle dim : dims)
            if (over_tuples(dim)) return false;
    // What arrives here has list values under full keys, or keys that are not full over dimensions
    // without a set of tuples. Keys go through flat_key and values stay as they are, lists
    // included.
    nb::dict norm = new_dict();
    for (auto [k, v] : nb::borrow<nb::dict>(value)) norm[flat_key(k, nd)] = v;
    write(name, dict_literal(norm));
    info("Emitting fallback normalized mapping for '%s' with %d entries", name, nb::len(norm));
    record(name, true);
    return true;
}

// Gives the label for zero-based position j in dimension d. A range counts from its start whatever
// the row's length: 5..8 with j = 2 gives 7. A set gives its label only if its size equals
// provided_len. Otherwise the label is the position counted from 1, so j = 2 gives 3.
nb::object DataSection::pos_label(const Labels& L, size_t d, Py_ssize_t j, Py_ssize_t provided_len) {
    const auto& k = L.keys[d];
    if (k && k->is_range) return nb::int_(k->start + j);
    nb::object out;
    if (k && k->size() == provided_len && k->key(j, out)) return out;
    return nb::int_(j + 1);
}

// Consumes one dimension per level: a dictionary gives its own keys, a list gives labels by
// position, and a single value stands at the first position. At the last dimension the value is
// stored as it is. Both callers of label_strategy make sure of more than one dimension; with none,
// `last` would wrap around.
void DataSection::flatten_labels(const Labels& L, nb::handle node, size_t d, const nb::list& prefix, nb::dict& out) {
    NestingGuard depth("A data value");
    size_t last = L.keys.size() - 1;
    auto extend = [&](nb::handle comp) {
        // Each item gets its own copy of the prefix. Appending to the shared list would carry one
        // sibling's component into the next sibling's key.
        nb::list p = nb::borrow<nb::list>(owned(PyList_GetSlice(prefix.ptr(), 0, PyList_GET_SIZE(prefix.ptr()))));
        p.append(comp);
        return p;
    };
    auto store_or_descend = [&](const nb::list& p, nb::handle v) {
        if (d == last) out[owned(PyList_AsTuple(p.ptr()))] = v;
        else flatten_labels(L, v, d + 1, p, out);
    };
    if (PyDict_Check(node.ptr())) {
        for (auto [k, v] : nb::borrow<nb::dict>(node)) store_or_descend(extend(to_key(k)), v);
    } else if (is_seq(node)) {
        Py_ssize_t n = length(node), j = 0;
        const auto& keys = L.keys[d];
        // A list row must have as many items as its dimension has labels, if those are known.
        // RowMismatch is not a Python error, so the handler for ordinary errors in label_strategy
        // does not turn it into a quiet false.
        if (keys && keys->size() != n)
            throw RowMismatch{"Parameter '" + L.name + "' has a row of " + int_text(n) + " items for key " +
                              (nb::len(prefix) == 1 ? py_repr(prefix[0]) : py_repr(owned(PyList_AsTuple(prefix.ptr())))) +
                              ", but " + L.dim_names[d] + " has " + int_text(keys->size()) + " elements."};
        for (nb::handle v : node) {
            store_or_descend(extend(pos_label(L, d, j, n)), v);
            ++j;
        }
    } else {
        // The same value goes down through the remaining dimensions, taking a first position in
        // each. Over a set, 1..2 and 1..3, the entry "a": 7 is stored under ("a", 1, 1).
        store_or_descend(extend(pos_label(L, d, 0, 1)), node);
    }
}

// Collects what is known of each dimension's labels, then lets flatten_labels build the
// dictionary. A dimension with unknown labels is still accepted: its entry in L.keys stays empty,
// which turns off the row length check and numbers positions from 1.
bool DataSection::label_strategy(nb::handle name, nb::handle value, nb::handle dims) {
    Labels L;
    try {
        for (nb::handle dim : dims) {
            Kind dk = ast::kind(dim);
            std::optional<DimKeys> keys;
            if (dk == Kind::NamedSetDimension) {
                nb::object set_name = node_req(dim, "name");
                nb::object v = dict_get(working, set_name);
                // The working data come first; the value in the set's declaration is used only
                // when they have none.
                if (v.is_none()) {
                    nb::object sd = g.find_decl(set_name, {Kind::TypedSet, Kind::TypedSetExternal, Kind::SetDeclaration, Kind::SetOfTuples, Kind::SetOfTuplesExternal});
                    if (!sd.is_none()) v = dict_get(sd, "value");
                }
                if (!v.is_none()) {
                    keys.emplace();
                    keys->labels = normalize_set(v);
                }
            } else if (dk == Kind::NamedRangeDimension || dk == Kind::RangeIndex) {
                // A range that cannot be read here positions from 1; one
                // that can is its first value and count, never a list of them.
                if (auto r = dim_bounds(dim)) {
                    keys.emplace();
                    keys->is_range = true;
                    keys->start = r->first;
                    keys->count = saturated_range_count(r->first, r->second);
                }
            }
            L.keys.push_back(std::move(keys));
            nb::object dn = dict_get(dim, "name");
            L.dim_names.push_back(dk == Kind::NamedSetDimension ? "set '" + str_of(dn) + "'"
                                  : dn.is_none()              ? std::string("the range")
                                                              : "range '" + str_of(dn) + "'");
        }
    } catch (nb::python_error& e) {
        if (!matches_ordinary_error(e)) throw;
        return false;
    }
    L.name = str_of(name);
    nb::dict out = new_dict();
    try {
        flatten_labels(L, value, 0, new_list(), out);
    } catch (nb::python_error& e) {
        if (!matches_ordinary_error(e)) throw;
        return false;
    } catch (RowMismatch& m) {
        // A row of the wrong length is reported at once and no other strategy is tried, unlike the
        // ordinary errors above, which only rule this one out.
        raise_semantic(m.message);
    }
    // An empty result, as from an empty dictionary, is not written here, so the parameter stays
    // open for the strategies that follow.
    if (nb::len(out) == 0) return false;
    write(name, dict_literal(out));
    record(name, true);
    return true;
}

// With one set as the dimension and no sequence among the keys, the dictionary already has the
// form wanted and is written unchanged.
bool DataSection::keyed_over_a_set(nb::handle name, nb::handle value, nb::handle dims) {
    if (nb::len(dims) != 1 || ast::kind(dims[0]) != Kind::NamedSetDimension) return false;
    for (auto [k, v] : nb::borrow<nb::dict>(value))
        if (is_seq(k)) return false;
    write(name, dict_literal(nb::borrow<nb::dict>(value)));
    info("Emitting keyed mapping for '%s' with %d entries", name, nb::len(value));
    record(name, true);
    return true;
}

// The order of the strategies matters. Tuple keys must be tried before label_strategy, which reads
// a key as the component of the first dimension alone: over a set and 1..2 it would store ("a",
// 1): 5 under (("a", 1), 1).
void DataSection::second_walk() {
    for (auto [name, value] : pref) {
        if (emitted.contains(name)) continue;
        nb::object decl = dict_get(param_map, name);
        nb::list dims = decl.is_none() ? new_list() : dims_of(decl);
        if (!decl.is_none() && PyDict_Check(value.ptr())) {
            bool tuple_keys = false;
            std::set<Py_ssize_t> lens;
            for (auto [k, v] : nb::borrow<nb::dict>(value)) {
                tuple_keys = tuple_keys || is_seq(k);
                // A key that is no sequence counts as length 1. The keys ("a", 1) and "b" give the
                // lengths {1, 2}, and such a mixture does not go to tuple_key_block.
                lens.insert(is_seq(k) ? length(k) : 1);
            }
            // Over one set of tuples a key is an element, whatever its count of fields (<"a"> is no "a").
            bool elements = nb::len(dims) == 1 && over_tuples(dims[0]);
            if (tuple_keys && !elements && lens.size() == 1 &&
                *lens.begin() == static_cast<Py_ssize_t>(nb::len(dims))) {
                bool done = false;
                try {
                    done = tuple_key_block(name, value, dims);
                } catch (nb::python_error& e) {
                    // After an ordinary error done is still false, so the strategies below get
                    // their turn.
                    if (!matches_ordinary_error(e)) throw;
                }
                if (done) continue;
            }
            if (nb::len(dims) > 1 && label_strategy(name, value, dims)) continue;
            if (keyed_over_a_set(name, value, dims)) continue;
        }
        // nested lists with keyed rows (`[#[1: 3]#, ...]`): each row read by its keys
        if (!decl.is_none() && is_seq(value) && nb::len(dims) > 1 && holds_keyed(value) &&
            label_strategy(name, value, dims))
            continue;
        if (!decl.is_none() && is_seq(value)) check_shape(value, dims, working, str_of(name), 0);
    }
}

// Looks for a dictionary at any depth of nested lists and stops at the first one found. It tells
// rows that carry their own keys from rows read purely by position.
bool DataSection::holds_keyed(nb::handle value) {
    NestingGuard depth("A data value");
    for (nb::handle item : value)
        if (PyDict_Check(item.ptr()) || (is_seq(item) && holds_keyed(item))) return true;
    return false;
}

// ---- third walk
bool DataSection::set_by_range_table(nb::handle name, nb::handle value, nb::handle dims) {
    // Takes a dictionary from set elements to lists over a named range. Over 3..5, "a": [7, 8, 9]
    // becomes ("a", 3): 7, ("a", 4): 8 and ("a", 5): 9. An empty dictionary passes the row test
    // too and is written as an empty table.
    if (!PyDict_Check(value.ptr()) || nb::len(dims) != 2 || ast::kind(dims[0]) != Kind::NamedSetDimension ||
        ast::kind(dims[1]) != Kind::NamedRangeDimension)
        return false;
    // The form of the rows is settled first: a value that is no list means another layout and
    // returns false. Once they are all sequences, a wrong length is an error in the data and is
    // raised.
    for (auto [k, row] : nb::borrow<nb::dict>(value))
        if (!is_seq(row)) return false;
    auto [start, end] = range_bounds(dims[1]);
    long long expected = saturated_range_count(start, end);
    nb::dict table = new_dict();
    for (auto [k, row] : nb::borrow<nb::dict>(value)) {
        Py_ssize_t n = length(row);
        // This test must stay ahead of the loop below, which runs to the range's count and indexes
        // the row with it.
        if (n != expected)
            raise_semantic("Parameter '" + str_of(name) + "' row for key " + str_of(k) + " has length " + int_text(n) +
                           "; expected " + int_text(expected) + ".");
        for (long long i = 0; i < expected; ++i)
            table[nb::make_tuple(k, nb::int_(start + i))] = nb::borrow(row)[nb::int_(i)];
    }
    write(name, dict_literal(table));
    record(name, false);
    return true;
}

// Reads a list over a set and a range in one of two layouts: pairs of a key and its row, as in
// [["a", [7, 8]], ["b", [9, 10]]], or bare rows in the order of the set's elements, as in [[7, 8],
// [9, 10]].
bool DataSection::set_by_range_lists(nb::handle name, nb::handle value, nb::handle dims) {
    if (!PyList_Check(value.ptr()) || PyList_GET_SIZE(value.ptr()) == 0 || nb::len(dims) != 2 ||
        ast::kind(dims[0]) != Kind::NamedSetDimension || ast::kind(dims[1]) != Kind::NamedRangeDimension)
        return false;
    nb::object els = get_tuple_set(node_req(dims[0], "name"), g.ast, working);
    // If the set's elements are unknown this list stays empty. The pair layout can still be read,
    // since it brings its own keys, but the count test for bare rows then fails because value is
    // not empty.
    nb::list set_elems = new_list();
    if (!els.is_none() && truthy(els))
        for (nb::handle e : els) set_elems.append(is_seq(e) ? owned(PySequence_Tuple(e.ptr())) : nb::borrow(e));
    auto [start, end] = range_bounds(dims[1]);
    long long expected = saturated_range_count(start, end);
    bool pairs = true;
    // Two items per entry only suggest pairs: bare rows over a range of two look the same. For [7,
    // 8] the second item is no sequence, so the loop below gives up and the rows are read by the
    // set's order.
    for (nb::handle item : value) pairs = pairs && is_seq(item) && length(item) == 2;
    if (pairs) {
        nb::dict flat = new_dict();
        bool ok = true;
        for (nb::handle item : value) {
            nb::object key = nb::borrow(item)[nb::int_(0)], row = nb::borrow(item)[nb::int_(1)];
            if (is_seq(key)) key = owned(PySequence_Tuple(key.ptr()));
            if (!is_seq(row) || length(row) != expected) {
                ok = false;
                break;
            }
            long long k = 0;
            for (nb::handle v : row) flat[nb::make_tuple(key, nb::int_(start + k++))] = v;
        }
        if (ok && nb::len(flat) > 0) {
            write(name, dict_literal(flat));
            info("Emitting tuple-range flattened dict for '%s' with %d entries", name, nb::len(flat));
            record(name, false);
            return true;
        }
    }
    // Bare rows carry no keys, so their number must equal the number of elements and each must
    // span the whole range. A mismatch returns false here; nothing is raised.
    if (PyList_GET_SIZE(value.ptr()) != static_cast<Py_ssize_t>(nb::len(set_elems))) return false;
    for (nb::handle item : value)
        if (!is_seq(item) || length(item) != expected) return false;
    nb::dict flat = new_dict();
    Py_ssize_t i = 0;
    for (nb::handle item : value) {
        nb::object el = set_elems[i++];
        for (long long p = 0; p < expected; ++p) flat[nb::make_tuple(el, nb::int_(start + p))] = nb::borrow(item)[nb::int_(p)];
    }
    write(name, dict_literal(flat));
    info("Emitting row-major flattened dict for '%s' with %d entries", name, nb::len(flat));
    record(name, false);
    return true;
}

// Pairs by position. keys must be at least as long as values, and the caller compares the counts
// first. A repeated key keeps its first place and takes the last value: "a", "b", "a" with 1, 2, 3
// gives "a": 3, "b": 2.
nb::dict DataSection::paired(nb::handle keys, nb::handle values) {
    nb::dict d = new_dict();
    Py_ssize_t i = 0;
    for (nb::handle v : values) d[nb::borrow(keys)[nb::int_(i++)]] = v;
    return d;
}

// Keys a non-empty list by its single dimension. False means that nothing was written; a count
// that contradicts known elements raises instead.
bool DataSection::one_dim_lists(nb::handle name, nb::handle value, nb::handle decl) {
    if (!PyList_Check(value.ptr()) || PyList_GET_SIZE(value.ptr()) == 0) return false;
    nb::list dims = dims_of(decl);
    if (nb::len(dims) != 1) return false;
    nb::handle dim = dims[0];
    Py_ssize_t n = PyList_GET_SIZE(value.ptr());
    Kind dk = ast::kind(dim);
    if (dk == Kind::NamedRangeDimension) {
        nb::object rname = node_req(dim, "name");
        // The name in a range dimension may belong to a typed set. Its elements in the data are
        // then the keys, and no bounds are read.
        nb::object set_decl = g.find_decl(rname, {Kind::TypedSet, Kind::TypedSetExternal});
        if (!set_decl.is_none() && dict_has(data, rname)) {
            nb::object els = set_elements(dict_get(data, rname));
            // Missing elements count as none, so the comparison below reports 0 elements for this
            // non-empty list.
            if (els.is_none()) els = new_list();
            Py_ssize_t m = static_cast<Py_ssize_t>(nb::len(els));
            if (m != n)
                raise_semantic("Parameter '" + str_of(name) + "' has " + int_text(n) + " items but declared set '" +
                               str_of(rname) + "' has " + int_text(m) + " elements.");
            write(name, json_keyed(els, value, false));
            record(name, false);
            return true;
        }
        // An inline range, or an external one whose ends the data give.
        bool declared = !g.find_decl(rname, {Kind::RangeDeclarationInline}).is_none() ||
                        (!g.find_decl(rname, {Kind::RangeDeclarationExternal}).is_none() &&
                         ast::kind(dict_get(working, rname)) == Kind::RangeData);
        if (!declared) return false;
        // range_bounds is given a node with nothing but the name, so no other field of the
        // dimension takes part.
        nb::dict by_name = new_dict();
        by_name["name"] = rname;
        auto [start, end] = range_bounds(by_name);
        long long expected = saturated_range_count(start, end);
        if (n != expected)
            raise_semantic("Parameter '" + str_of(name) + "' has " + int_text(n) + " items but declared range '" +
                           str_of(rname) + "' expects " + int_text(expected) + ".");
        // With int_keys set, json_keyed counts up from start and never indexes keys, which is why
        // None can be passed. Over 3..5 the values 7, 8, 9 get the keys 3, 4 and 5.
        write(name, json_keyed(nb::none(), value, true, start));
        record(name, false);
        return true;
    }
    if (dk != Kind::NamedSetDimension) return false;
    nb::object set_name = node_req(dim, "name");
    nb::object set_decl = g.find_decl(
        set_name, {Kind::SetOfTuples, Kind::SetOfTuplesExternal, Kind::TypedSet, Kind::TypedSetExternal, Kind::SetDeclaration});
    // A differing count is not yet an error here, because the data may hold a set of this name
    // that does match. The check against the model's elements comes last, after the data had their
    // turn.
    if (!set_decl.is_none()) {
        nb::object unwrapped = elements_of(set_name);
        if (!unwrapped.is_none() && static_cast<Py_ssize_t>(nb::len(unwrapped)) == n) {
            nb::list keys = new_list();
            for (nb::handle e : unwrapped) keys.append(to_key(e));
            write(name, dict_literal(paired(keys, value)));
            record(name, false);
            return true;
        }
    }
    // Once the data hold the set, this block decides: it writes the parameter or raises, and never
    // falls through to the check below.
    if (dict_has(data, set_name)) {
        nb::object unwrapped = set_elements(dict_get(data, set_name));
        if (!unwrapped.is_none() && static_cast<Py_ssize_t>(nb::len(unwrapped)) == n) {
            nb::list keys = new_list();
            for (nb::handle e : unwrapped) keys.append(to_key(e));
            write(name, json_keyed(keys, value, false));
            record(name, false);
            return true;
        }
        Py_ssize_t m = unwrapped.is_none() ? 0 : static_cast<Py_ssize_t>(nb::len(unwrapped));
        raise_semantic("Parameter '" + str_of(name) + "' has " + int_text(n) + " items but declared set '" +
                       str_of(set_name) + "' has " + int_text(m) + " elements.");
    }
    if (!set_decl.is_none()) {
        // Elements known from the model: a count that differs is an error.
        nb::object unwrapped = elements_of(set_name);
        // Unknown or empty elements prove no mismatch, so the function then returns false without
        // an error.
        if (!unwrapped.is_none() && nb::len(unwrapped) > 0)
            raise_semantic("Parameter '" + str_of(name) + "' has " + int_text(n) + " items but declared set '" +
                           str_of(set_name) + "' has " + int_text(static_cast<long long>(nb::len(unwrapped))) +
                           " elements.");
    }
    return false;
}

// Takes the names the first two walks did not emit. The two-dimensional readings come first, then
// typed sets, then one-dimensional lists. A name without a parameter declaration can still be a
// typed set, so that test stands outside the block above it.
void DataSection::third_walk() {
    for (auto [name, value] : pref) {
        if (emitted.contains(name)) continue;
        nb::object decl = dict_get(param_map, name);
        if (!decl.is_none()) {
            nb::list dims = dims_of(decl);
            if (set_by_range_table(name, value, dims)) continue;
            if (set_by_range_lists(name, value, dims)) continue;
            module_logger.debug([&] {
                return "_generate_data_declarations: Emitting parameter " + str_of(name) + " type=" +
                       str_of(dict_get(decl, "type")) + " dims=" + py_repr(dict_get(decl, "dimensions"));
            });
        }
        if (!g.find_decl(name, {Kind::TypedSet, Kind::TypedSetExternal}).is_none()) {
            nb::object els = set_elements(value);
            // A typed set whose value gives no elements is still written, as an empty list.
            typed_set_lines(name, els.is_none() ? nb::object(new_list()) : els);
            continue;
        }
        // The result is not needed, since no strategy follows. A parameter refused here stays
        // unwritten by these walks.
        if (!decl.is_none()) one_dim_lists(name, value, decl);
    }
}

}  // namespace vantel::fellmark::datasection
