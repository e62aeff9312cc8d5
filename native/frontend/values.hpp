// Python values of literal tokens and small helpers on plain trees.
//
// Every object made here is checked: a failed allocation raises the pending
// MemoryError instead of handing a NULL on to the next call.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "frontend/lexer.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/stack.hpp"

namespace vantel::frontend {
namespace nb = nanobind;

using vantel::owned;
using vantel::stack_low;

using vantel::clear_error;

using vantel::new_dict;
using vantel::new_list;
inline void append(nb::handle list, nb::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw nb::python_error();
}
using vantel::new_str;
// The UTF-8 text of a str object.
std::string text_of(nb::handle s);
template <class Impl>
std::string text_of(const nb::detail::accessor<Impl>& a) {
    nb::object v = a;
    return text_of(nb::handle(v));
}

// Integers of the model and the data must fit a signed 64-bit integer:
// solvers and the generators' indices can use nothing larger.
constexpr long long kMaxInt = 9223372036854775807LL;

// The value of a number token (Int or Float), negated when `negate`.
// Integers beyond kMaxInt and floats beyond the float range are a TextError
// at the token's line.
nb::object number_value(const Token& t, bool negate);
// The whole number a float literal spells when it lies past 2**53 and no
// double holds it (9007199254740993.0, 9.007199254740988e+21):
// a Python int, kept beside the literal's double so that a threshold is read
// from it as from its integer spelling. An invalid object for any other token.
nb::object unheld_whole(const Token& t, bool negate);
// The number a float literal spells where its double is not read as it (its
// shortest decimal is another number): a whole number past 2**53 as an int
// (unheld_whole), any other as its text ("0.10000000000000000001"); null
// where the double is read as the number written.
nb::object spelled(const Token& t, bool negate);
// Decimal text of an integer, written by CPython (messages name counts and lines).
using vantel::int_text;
// An int within +-kMaxInt.
bool fits_int64(nb::handle v);

// The first element of `items` (a list) that equals an earlier one, or
// nothing; unhashable elements are not compared.
nb::object first_duplicate(nb::handle items);

// A limit on the dict nodes a copy may make: expansions that grow without
// bound are an error, not an exhausted memory.
struct CopyBudget {
    long long left;
    std::string message;  // the error when the nodes run out
    long line;
    void spend() {
        if (--left < 0) throw TextError{message, line};
    }
};

// Deep copy of dicts and lists, without recursion; other values are shared
// (immutable).
nb::object deep_copy(nb::handle v, CopyBudget* budget = nullptr);

// Calls `f(dict)` for every dict inside `v` (v itself included), without
// recursion, until f returns true; returns whether it did.
template <class F>
bool any_dict(nb::handle v, F&& f);

}  // namespace vantel::frontend

#include <vector>

namespace vantel::frontend {

template <class F>
bool any_dict(nb::handle v, F&& f) {
    // Borrowed pointers: the tree is not changed while it is walked.
    std::vector<PyObject*> todo{v.ptr()};
    while (!todo.empty()) {
        PyObject* o = todo.back();
        todo.pop_back();
        if (PyList_Check(o)) {
            for (Py_ssize_t i = PyList_GET_SIZE(o); i-- > 0;) {
                PyObject* item = PyList_GET_ITEM(o, i);
                if (PyList_Check(item) || PyDict_Check(item)) todo.push_back(item);
            }
            continue;
        }
        if (!PyDict_Check(o)) continue;
        if (f(nb::handle(o))) return true;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &key, &value))
            if (PyList_Check(value) || PyDict_Check(value)) todo.push_back(value);
    }
    return false;
}

}  // namespace vantel::frontend
