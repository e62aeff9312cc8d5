// ExpressionEvaluator: an expression node under loop bindings -> evaluation pair.
#include <array>
#include <cmath>
#include <optional>

#include "support/ast.hpp"
#include "support/errors.hpp"
#include "support/nesting.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/tuples.hpp"
#include "support/work.hpp"
#include "tarnwick/declarations.hpp"
#include "tarnwick/exact.hpp"
#include "tarnwick/logic/logic.hpp"
#include "tarnwick/tarnwick.hpp"
#include "tarnwick/logic/truths.hpp"
#include "support/tolerances.hpp"

namespace vantel::tarnwick {

namespace {

using Handler = Pair (Evaluator::*)(nb::handle, nb::handle);

// The handler of each node kind, indexed by its id; kinds without one are
// the evaluator's special cases or not supported.
const std::array<Handler, ast::kKindCount>& handlers() {
    // The table is built by the lambda on the first call and is constant afterwards. h is
    // value-initialised, so a kind with no put below holds a null member pointer, and that null is
    // what note_own_handlers, dispatch, by_name and call_handler_py test before they use an entry.
    // A handler added here also needs a Python method named "_eval_" plus the kind's text on the
    // class, or note_own_handlers throws when the class is set up.
    static const std::array<Handler, ast::kKindCount> table = [] {
        std::array<Handler, ast::kKindCount> h{};
        auto put = [&](ast::Kind k, Handler fn) { h[static_cast<size_t>(k)] = fn; };
        put(ast::Kind::Number, &Evaluator::h_number);
        put(ast::Kind::Name, &Evaluator::h_name);
        put(ast::Kind::IndexedName, &Evaluator::h_indexed_name);
        put(ast::Kind::NameReferenceIndex, &Evaluator::h_name_reference_index);
        put(ast::Kind::Binop, &Evaluator::h_binop);
        put(ast::Kind::Uminus, &Evaluator::h_uminus);
        put(ast::Kind::Sum, &Evaluator::h_sum);
        put(ast::Kind::Paren, &Evaluator::h_paren);
        put(ast::Kind::Not, &Evaluator::h_not);
        put(ast::Kind::And, &Evaluator::h_and);
        put(ast::Kind::Or, &Evaluator::h_or);
        put(ast::Kind::BooleanLiteral, &Evaluator::h_boolean_literal);
        put(ast::Kind::Conditional, &Evaluator::h_conditional);
        put(ast::Kind::TupleLiteral, &Evaluator::h_tuple_literal);
        put(ast::Kind::Minl, &Evaluator::h_minl);
        put(ast::Kind::Maxl, &Evaluator::h_maxl);
        put(ast::Kind::FieldAccess, &Evaluator::h_field_access);
        put(ast::Kind::Funcall, &Evaluator::h_funcall);
        return h;
    }();
    return table;
}

nb::object get(nb::handle d, const char* key) { return ast::field(d, key); }

nb::object req(nb::handle d, const char* key) { return ast::require(d, key); }

void check_dict(nb::handle v, const char* name) { vantel::check_dict(v, name); }


// Counts how deeply evaluation is nested, once on this evaluator and once on its generator;
// dispatch recognises the outermost call by the generator's count being 1. The nesting member is
// constructed before the constructor body runs, so if it throws, neither counter has been raised
// and the destructor does not run, which leaves both balanced. On any later exception the
// destructor takes both back down.
struct Depth {
    explicit Depth(Evaluator& e) : ev(e), nesting("An expression") {
        ++ev.depth;
        ++ev.gen()->eval_depth;
    }
    ~Depth() {
        --ev.depth;
        --ev.gen()->eval_depth;
    }
    Evaluator& ev;
    NestingGuard nesting;
};

// Wraps a value as a pair with no coefficients and no aux node. The rest of the evaluator reads
// empty coefficients as "no decision variable here", so a result that depends on a variable must
// not be returned through this function.
Pair ground(Value v) {
    Pair p;
    p.val = std::move(v);
    return p;
}

Pair ground_num(double d) { return ground(Value::number(d)); }

// A connective of truths the box decided (!c, c || d): 1 or 0.
Pair ground_truth(bool v) { return ground(Value::rational(v ? 1.0 : 0.0, vantel::rat::Rat::whole(v ? 1 : 0))); }

// The noreturn mark lets a function or lambda that returns a Pair end with this call and no return
// statement.
[[noreturn]] void raise_err(nb::object e) { Generator::raise_error(std::move(e)); }

// A combination of truths lowered to its truth column (a comparison's:
// lowered_comparison); a column made for it is entered in the caches the build keeps.
Pair lowered_connective(Generator& g, logic::Lowering& lw, const Pair& l, const Pair& r, bool is_and) {
    // The count has to be read before connect runs, since connect may add the truth column itself.
    // record_combination gets it so that a column just made can be told from one that was there
    // already.
    int64_t before = g.column_count();
    Pair t = logic::connect(lw, l, r, is_and);
    record_combination(g, is_and ? "and" : "or", l, &r, t, before);
    return t;
}

}  // namespace

// ---------------------------------------------------------------- dispatch

namespace {

// Handlers are found by name ("_eval_" and the kind) at each call: a
// subclass's or an instance's own handler, a replaced _get_handler, literal
// fallback or _rewrite_implies take the place of the evaluator's own. The
// names, and the evaluator's own methods under them (borrowed: the class
// holds them, and __vantel_handlers__ keeps them alive), are noted once the
// class is made.
struct OwnMethods {
    // Stays null until note_own_handlers has run. Until then dispatch skips the search for
    // replaced methods and goes straight to the C++ handlers.
    PyTypeObject* type = nullptr;
    // The class's version as made: while it holds, the class has its own methods (a method set
    // on it changes the version, and versions are not given twice).
    unsigned int version = 0;
    // Both arrays are indexed by kind. A name is noted for each kind, but the method stays null
    // where the evaluator has no handler; reads_own_methods uses that null to know that the
    // literal fallback matters for the kind too.
    std::array<PyObject*, ast::kKindCount> name{}, method{};
    PyObject *get_handler = nullptr, *get_handler_method = nullptr;
    PyObject *fallback = nullptr, *fallback_method = nullptr;
    PyObject *rewrite = nullptr, *rewrite_method = nullptr;
};

// One record for the whole process, shared by each evaluator instance and filled by
// note_own_handlers. It holds plain borrowed pointers, so it releases nothing when it is
// destroyed.
OwnMethods& own_methods() {
    static OwnMethods m;
    return m;
}

// Whether `name` reads the evaluator's own `method` on the object: neither
// its class (a subclass, or the class changed since it was made) nor its
// instance dict says otherwise.
bool reads_own(PyObject* self, bool class_as_made, PyObject* inst_dict, PyObject* name, PyObject* method) {
    // When the class is unchanged since it was noted, the lookup through its bases can be skipped.
    // Otherwise the function found must be the very same object, so a subclass that merely
    // inherits the method still counts as reading its own. For a kind without a handler, method is
    // null and the test turns round: it holds as long as nobody has defined the name.
    if (!class_as_made && _PyType_Lookup(Py_TYPE(self), name) != method) return false;
    if (!inst_dict || PyDict_GET_SIZE(inst_dict) <= 1) return true;  // "parent" alone
    // The lookup gives null both for a missing key and for a failure such as an error in a key's
    // comparison, so the error indicator has to be asked before null is taken to mean "not
    // overridden".
    PyObject* own = PyDict_GetItemWithError(inst_dict, name);
    if (!own && PyErr_Occurred()) throw nb::python_error();
    return !own;
}

// The instance dict: borrowed where the object holds it at its dict offset
// (held stays empty), else a new reference in `held`.
PyObject* instance_dict(PyObject* self, nb::object& held) {
    PyTypeObject* tp = Py_TYPE(self);
    // The offset counts bytes from the start of the object to its dict slot. The slot may still
    // hold null when no attribute has been set, which reads_own accepts. Types with a managed
    // dict, or with an offset that is not positive, have no such plain slot and go through the
    // generic call below, whose new reference must live in held for as long as the caller uses the
    // pointer.
    if (tp->tp_dictoffset > 0 && !(tp->tp_flags & Py_TPFLAGS_MANAGED_DICT))
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + tp->tp_dictoffset);
    PyObject* d = PyObject_GenericGetDict(self, nullptr);
    if (!d) throw nb::python_error();
    held = nb::steal(d);
    return d;
}

// A bound method whose function is `method` and whose object is `self`.
bool is_own_bound(nb::handle handler, PyObject* self, PyObject* method) {
    if (!method) return false;
    // A callable with no __func__, such as a plain function stored on the instance, is not a bound
    // method and so not the evaluator's own. The AttributeError is cleared because the caller goes
    // on to make Python calls, which must not start with an exception pending.
    PyObject* fn = PyObject_GetAttrString(handler.ptr(), "__func__");
    if (!fn) {
        PyErr_Clear();
        return false;
    }
    PyObject* obj = PyObject_GetAttrString(handler.ptr(), "__self__");
    if (!obj) PyErr_Clear();
    // Both tests are by identity and are made before the references are released, while the two
    // objects are certain to exist and their addresses cannot have been reused.
    const bool own = fn == method && obj == self;
    Py_DECREF(fn);
    Py_XDECREF(obj);
    return own;
}

std::string handler_of(nb::handle t) { return "handler for type '" + py_str(t) + "'"; }

// A handler's refused result is logged, except while a pass that only looks for hints (a
// comparison's key, bound tightening) reads the model: it drops the error, and the build
// reports the real one.
template <class F>
void log_refusal(const Generator& g, F&& text) {
    if (!g.quiet_lookups) module_logger.error(std::forward<F>(text));
}

}  // namespace

void note_own_handlers(nb::handle cls) {
    // Must run after the class has its methods: a kind with an entry in the handler table whose
    // method is missing from the class throws here, at set-up, and not at the first evaluation.
    // The methods found are borrowed, so they are gathered in keep and stored on the class. Even
    // if someone later replaces a method, the noted object stays alive, and its address cannot be
    // taken by another function that would then compare as the evaluator's own.
    OwnMethods& m = own_methods();
    m.type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    nb::list keep = new_list();
    auto own = [&](const std::string& name, PyObject*& interned_name, PyObject*& method) {
        interned_name = interned(name).ptr();
        method = _PyType_Lookup(m.type, interned_name);
        if (!method) throw std::runtime_error("ExpressionEvaluator lacks its method " + name);
        keep.append(nb::handle(method));
    };
    for (size_t k = 0; k < ast::kKindCount; ++k) {
        const std::string name = "_eval_" + std::string(ast::text(static_cast<ast::Kind>(k)));
        // A kind without a C++ handler has its name noted and its method left null. The name is
        // still needed, since a subclass may define a handler for such a kind and
        // reads_own_methods looks for it.
        if (handlers()[k]) own(name, m.name[k], m.method[k]);
        else m.name[k] = interned(name).ptr();
    }
    own("_get_handler", m.get_handler, m.get_handler_method);
    own("_handle_literal_fallback", m.fallback, m.fallback_method);
    own("_rewrite_implies", m.rewrite, m.rewrite_method);
    nb::setattr(cls, "__vantel_handlers__", nb::tuple(keep));
    // A lookup gives the class a valid version, read after the last change above.
    (void)_PyType_Lookup(m.type, m.get_handler);
    // The attribute set above changes the class's version, so the number is read last. Version 0
    // means the class has no valid one; reads_own_methods then does not use the shortcut and looks
    // the methods up by name.
    m.version = m.type->tp_version_tag;
}

bool Evaluator::reads_own_methods(ast::Kind kind) {
    // Answers, for one node kind, whether Python's own attribute lookup would end at the
    // evaluator's methods, so that dispatch may call the C++ handler directly. It is asked for
    // each node evaluated, which is why the class version and the small instance dict are used to
    // avoid lookups. A false answer costs speed but not correctness, because by_name then does the
    // full lookup.
    const OwnMethods& m = own_methods();
    // A kind the evaluator has no handler of is an error unless a handler is given by name.
    if (kind == ast::Kind::Unknown) return false;
    nb::object held;
    PyObject* inst = instance_dict(self_py, held);
    // The exact type is compared, so an instance of a subclass does not take the shortcut, even
    // when the subclass overrides nothing. Its methods are then compared one by one in reads_own.
    const bool as_made = Py_TYPE(self_py) == m.type && m.version != 0 && m.type->tp_version_tag == m.version;
    const size_t k = static_cast<size_t>(kind);
    if (!reads_own(self_py, as_made, inst, m.get_handler, m.get_handler_method)) return false;
    // eval settles these two itself, before any handler
    if (kind == ast::Kind::Implies) return reads_own(self_py, as_made, inst, m.rewrite, m.rewrite_method);
    if (kind == ast::Kind::Constraint) return true;
    if (!reads_own(self_py, as_made, inst, m.name[k], m.method[k])) return false;
    // With a handler of its own the kind is settled. Without one, as for a string literal, the
    // literal fallback decides the result, so a replaced fallback must also send the node to
    // by_name.
    return m.method[k] || reads_own(self_py, as_made, inst, m.fallback, m.fallback_method);
}

Pair Evaluator::eval(nb::handle expr, nb::handle env) {
    // dispatch reports in one of two ways: through the returned pair, or, when a handler or
    // fallback found by name gave the result, through py with an empty pair. Here the Python
    // result is turned into a Pair, so C++ callers see one form. Handlers evaluate their children
    // through eval as well, which is how a replaced handler takes effect deep inside an
    // expression.
    nb::object py;
    Pair p = dispatch(expr, env, py);
    if (py.is_valid()) return from_py(get(expr, "type"), py);
    return p;
}

Pair Evaluator::dispatch(nb::handle expr, nb::handle env, nb::object& py) {
    // Both arguments are checked before the depth counters rise. The order after that matters: the
    // node's type is validated, replaced methods are looked for, then come the kinds settled right
    // here, and last the handler table. A caller must look at py first, since a valid py means
    // that the returned Pair is empty and carries no result.
    check_dict(expr, "expr");
    check_dict(env, "env");
    Depth guard(*this);
    // Only the outermost call asks the logger for its level; nested nodes copy the answer kept on
    // the generator. A level changed in the middle of an evaluation therefore takes effect at the
    // next outermost one.
    if (gen_->eval_depth == 1) gen_->eval_debug = module_logger.enabled(vantel::LogLevel::Debug);
    debug_on = gen_->eval_debug;
    if (debug_on)
        module_logger.debug([&] {
            return "[EVAL_ENTRY] type=" + log_text(get(expr, "type")) + ", expr=" + log_text(expr) + ", env=" + log_text(env);
        });
    nb::object t = get(expr, "type");
    if (!PyUnicode_Check(t.ptr()))
        raise_err(Generator::unsupported_type_error(new_str("expr"), new_str("missing or non-string 'type'")));
    if (!PyUnicode_CheckExact(t.ptr())) throw nb::type_error("node 'type' must be exactly a str");
    ast::Kind kind = ast::kind(expr);
    // The evaluator's own methods, unless its class or instance gives others by name.
    if (self_py && own_methods().type && !reads_own_methods(kind)) return by_name(t, kind, expr, env, py);
    // a => b is evaluated as !a || b, built from new nodes that share the original operands. For a
    // = 1 and b = 0 that is 0 || 0 = 0; for a = 0 it is 1 whatever b is. The new tree goes back
    // through eval, so a replaced handler for "not" or "or" is honoured and the lowering of truths
    // to columns needs no case for implications.
    if (kind == ast::Kind::Implies) {
        nb::dict neg = new_dict();
        neg["type"] = kstr("not");
        neg["value"] = req(expr, "left");
        nb::dict rewritten = new_dict();
        rewritten["type"] = kstr("or");
        rewritten["left"] = neg;
        rewritten["right"] = req(expr, "right");
        return eval(rewritten, env);
    }
    // While constraints are lowered a nested comparison statement is a truth value.
    if (kind == ast::Kind::Constraint) return logic::active(*gen_) ? h_binop(expr, env) : ground_num(0.0);
    // Literals made for indices keep their Python object as it is. They skip own_handler, so a
    // whole number stays a Python int here and becomes an exact number later, when numeric_value
    // reads it.
    if (kind == ast::Kind::NumberLiteralIndex || kind == ast::Kind::StringLiteral)
        return ground(Value::object(req(expr, "value")));
    if (!handlers()[static_cast<size_t>(kind)]) {
        // A SemanticError that is also the NotImplementedError of the contract: it gets its line, label and hint.
        raise_semantic_as(PyExc_NotImplementedError,
                          "Expression type '" + py_str(t) + "' is not supported by the SciPy code generator.");
    }
    return own_handler(t, kind, expr, env);
}

// The evaluator's own handler of `kind`, its result checked as eval checks a handler's.
Pair Evaluator::own_handler(nb::handle t, ast::Kind kind, nb::handle expr, nb::handle env) {
    Handler h = handlers()[static_cast<size_t>(kind)];
    // The value is brought to a settled form: a Python float or int becomes a number held by the
    // evaluator (a bool counts as an int), while a text or tuple passes unchanged. A dict is a
    // record and is accepted only while some enclosing field access is still running to take a
    // field from it. Anything else is an error. For example, h_number may return the Python int 5
    // as an object, and it leaves here as an exact 5.
    Pair result = (this->*h)(expr, env);
    if (!result.val.is_num) {
        PyObject* o = result.val.obj.ptr();
        if (PyFloat_Check(o)) {
            result.val = exact::of_float(o);
        } else if (PyLong_Check(o)) {
            result.val = exact::of_int(o);
        } else if (PyUnicode_Check(o) || PyTuple_Check(o)) {
        } else if (PyDict_Check(o) && field_depth > 0) {
        } else if (PyDict_Check(o)) {
            std::string msg = "ExpressionEvaluator.eval: handler for type '" + py_str(t) +
                              "' returned tuple with dict value: " + log_text(pair_to_py(result)) +
                              ", which is not allowed by type signature.";
            log_refusal(*gen_, [&] {
                return "[EVAL] Handler for type '" + py_str(t) + "' returned tuple with dict value: " +
                       log_text(pair_to_py(result)) + ", which is not allowed by type signature.";
            });
            raise_semantic(msg);
        } else {
            std::string r = log_text(pair_to_py(result));
            log_refusal(*gen_, [&] { return "[EVAL] Handler for type '" + py_str(t) + "' returned non-tuple result: " + r; });
            raise_semantic("ExpressionEvaluator.eval: handler for type '" + py_str(t) + "' returned non-tuple result: " + r);
        }
    }
    if (debug_on) {
        nb::object r = pair_to_py(result);
        module_logger.debug([&] {
            return "[EVAL] Handler for type '" + log_text(t) + "' returned: " + log_text(r) + " (type: <class 'tuple'>)";
        });
        module_logger.debug([&] {
            nb::object v = r[nb::int_(1)];
            return "[EVAL] Handler for type '" + log_text(t) + "' returned tuple: coef=" + log_text(r[nb::int_(0)]) +
                   ", val=" + log_text(v) + " (type(val): " + log_text(nb::handle((PyObject*)Py_TYPE(v.ptr()))) + ")";
        });
    }
    return result;
}

// A node whose handler (or _get_handler, literal fallback, _rewrite_implies) the
// evaluator's class or instance gives by name: each looked up and called as
// Python calls it, and a handler's result checked and normalised.
Pair Evaluator::by_name(nb::handle t, ast::Kind kind, nb::handle expr, nb::handle env, nb::object& py) {
    // The slow path, taken when the class or the instance gives some method by name. Each step
    // repeats in Python terms what dispatch does directly, in the same order: implication, nested
    // comparison, handler, literal fallback. A replaced method may be any one of these, so the
    // evaluator's own are still recognised below and run in C++.
    const OwnMethods& m = own_methods();
    nb::handle self(self_py);
    if (kind == ast::Kind::Implies) {
        nb::object rewritten = self.attr("_rewrite_implies")(expr);
        return eval(rewritten, env);
    }
    // This matches dispatch: a comparison nested as a statement is a truth value while constraints
    // are lowered, and 0 otherwise. A handler given by name is not asked about this kind.
    if (kind == ast::Kind::Constraint) return logic::active(*gen_) ? h_binop(expr, env) : ground_num(0.0);
    nb::object handler = self.attr("_get_handler")(t);
    int found = PyObject_IsTrue(handler.ptr());
    if (found < 0) throw nb::python_error();
    if (!found) {
        // The literal fallback's result is the handler's own, unconverted.
        nb::object fallback = self.attr("_handle_literal_fallback");
        // With the fallback left as it was, its work is done here without a Python call. It gives
        // the two index literals their plain value and refuses the rest as unsupported.
        if (is_own_bound(fallback, self_py, m.fallback_method)) {
            if (kind == ast::Kind::NumberLiteralIndex || kind == ast::Kind::StringLiteral)
                return ground(Value::object(req(expr, "value")));
            raise_semantic_as(PyExc_NotImplementedError,
                              "Expression type '" + py_str(t) + "' is not supported by the SciPy code generator.");
        }
        // The shape is checked but the contents are not converted, so an int value in this pair
        // remains an int. eval_py hands this very tuple back to its caller, while from_py converts
        // it for C++ callers.
        nb::object r = fallback(t, expr, env);
        if (!PyTuple_Check(r.ptr()) || PyTuple_GET_SIZE(r.ptr()) != 2)
            raise_semantic("ExpressionEvaluator._handle_literal_fallback returned " + safe_repr(r) +
                           " for type '" + py_str(t) + "', not an evaluation pair");
        py = r;
        return {};
    }
    const size_t k = static_cast<size_t>(kind);
    // Another name may have been the one replaced, or a replaced _get_handler may have returned
    // the evaluator's own bound method. The C++ handler then runs directly, with the checks of
    // own_handler.
    if (handlers()[k] && is_own_bound(handler, self_py, m.method[k])) return own_handler(t, kind, expr, env);
    // A handler named _eval_field_access reads records: a dict value is its own while it runs.
    struct FieldScope {
        // The scope lasts until by_name returns, so the check of the result further down still
        // sees the raised depth, and a field access given by name may return a dict. The prefix
        // test matches "field_access" and also longer names that begin with it. The flag is needed
        // because the destructor must lower the depth only when it was raised.
        int& depth;
        bool on;
        ~FieldScope() {
            if (on) --depth;
        }
    } field{field_depth, str_view(t).rfind("field_access", 0) == 0};
    if (field.on) ++field_depth;
    nb::object result = handler(expr, env);
    if (debug_on)
        module_logger.debug([&] {
            return "[EVAL] Handler for type '" + log_text(t) + "' returned: " + log_text(result) + " (type: " +
                   log_text(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(result.ptr())))) + ")";
        });
    if (result.is_none()) {
        log_refusal(*gen_, [&] { return "[EVAL] Handler for type '" + py_str(t) + "' returned None. Expr: " + py_str(expr); });
        raise_semantic("ExpressionEvaluator.eval: handler for type '" + py_str(t) + "' returned None (expr=" +
                       py_str(expr) + ")");
    }
    auto non_tuple = [&]() {
        log_refusal(*gen_, [&] { return "[EVAL] Handler for type '" + py_str(t) + "' returned non-tuple result: " + py_str(result); });
        return "ExpressionEvaluator.eval: " + handler_of(t) + " returned non-tuple result: " + py_str(result);
    };
    if (!PyTuple_Check(result.ptr()) || PyTuple_GET_SIZE(result.ptr()) != 2) raise_semantic(non_tuple());
    // Both parts are held by new references, so they survive whatever the logging below runs in
    // Python. The coefficients are passed on untouched; they are examined in from_py, when a C++
    // caller needs them as columns.
    nb::object coef = nb::borrow(PyTuple_GET_ITEM(result.ptr(), 0)), val = nb::borrow(PyTuple_GET_ITEM(result.ptr(), 1));
    if (debug_on)
        module_logger.debug([&] {
            return "[EVAL] Handler for type '" + log_text(t) + "' returned tuple: coef=" + log_text(coef) +
                   ", val=" + log_text(val) + " (type(val): " +
                   log_text(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(val.ptr())))) + ")";
        });
    PyObject* v = val.ptr();
    if (PyFloat_Check(v) || PyUnicode_Check(v) || PyTuple_Check(v)) {
        py = nb::make_tuple(coef, val);
        return {};
    }
    // An int is handed on as a float, so 3 becomes 3.0 and True becomes 1.0. This differs from
    // own_handler, which keeps an int exact: a whole number that no double holds is rounded here,
    // and one too large for a double raises Python's OverflowError.
    if (PyLong_Check(v)) {
        nb::object f = owned(PyNumber_Float(v));
        py = nb::make_tuple(coef, f);
        return {};
    }
    if (PyDict_Check(v)) {
        if (field_depth > 0) {
            py = nb::make_tuple(coef, val);
            return {};
        }
        std::string text = "returned tuple with dict value: " + log_text(result) + ", which is not allowed by type signature.";
        log_refusal(*gen_, [&] { return "[EVAL] Handler for type '" + py_str(t) + "' " + text; });
        raise_semantic("ExpressionEvaluator.eval: " + handler_of(t) + " " + text);
    }
    raise_semantic(non_tuple());
}

// A pair a handler found by name gave, as the evaluator holds one: its
// coefficients by column (the columns the names are), or the aux_var node.
Pair Evaluator::from_py(nb::handle t, nb::handle pair) {
    Pair p;
    nb::handle coef = PyTuple_GET_ITEM(pair.ptr(), 0), val = PyTuple_GET_ITEM(pair.ptr(), 1);
    // The first part of the pair has two legal forms: an aux_var node, kept whole in aux, or a
    // dict from column name to coefficient. The node is itself a dict, so its kind must be tested
    // first, or its entries would be read as column names.
    if (PyDict_Check(coef.ptr()) && ast::kind(coef) == ast::Kind::AuxVar) {
        p.aux = nb::borrow(coef);
    } else if (PyDict_Check(coef.ptr())) {
        // A snapshot, held: a name's hash or a coefficient's __float__ may change the dict.
        nb::object items = owned(PyDict_Items(coef.ptr()));
        for (nb::handle item : items) {
            nb::handle name = PyTuple_GET_ITEM(item.ptr(), 0), a = PyTuple_GET_ITEM(item.ptr(), 1);
            // A name the model has no column for is refused instead of being added, so a replaced
            // handler cannot bring new columns into the matrix.
            const int64_t col = gen_->column_index(name);
            if (col < 0)
                raise_semantic("ExpressionEvaluator.eval: " + handler_of(t) + " gave the column " + safe_repr(name) +
                               ", which the model does not have");
            const double c = PyFloat_AsDouble(a.ptr());
            // PyFloat_AsDouble returns -1.0 on failure, which is also a perfectly good
            // coefficient, so the error indicator tells the two apart.
            if (c == -1.0 && PyErr_Occurred()) throw nb::python_error();
            p.coefs.add(col, c);
        }
    } else {
        raise_semantic("ExpressionEvaluator.eval: " + handler_of(t) + " gave the coefficients " + safe_repr(coef) +
                       ", not a dict of columns");
    }
    PyObject* v = val.ptr();
    // Values that came through a handler found by name are already floats if they are numbers. The
    // int case serves the literal fallback, whose pair arrives unconverted.
    if (PyFloat_Check(v)) p.val = Value::number(PyFloat_AS_DOUBLE(v));
    else if (PyLong_Check(v)) p.val = exact::of_int(v);
    else p.val = Value::object(nb::borrow(val));
    return p;
}

Pair Evaluator::operand(nb::handle expr, nb::handle env) {
    // For places that need a number or a truth value: it is eval with pairs that carry an aux node
    // refused. Callers that merely pass a result on, such as h_paren and the chosen branch of
    // h_conditional, use eval, so that a '!=' between booleans can still reach the constraint it
    // belongs to.
    Pair p = eval(expr, env);
    if (p.aux.is_valid())
        raise_semantic(
            "A '!=' between two boolean expressions can only be used as a constraint or inside a logical "
            "expression, not as a number");
    return p;
}

nb::object Generator::pair_to_py(const Pair& p) const {
    // The Python form is a tuple of coefficients and value, the coefficients being the aux node if
    // there is one and otherwise a new dict from column name to float. The exact rational kept
    // beside each coefficient is not part of this form, so a pair that goes to Python and back
    // through from_py has its doubles alone.
    if (p.aux.is_valid()) return nb::make_tuple(p.aux, p.val.to_python());
    nb::dict d = new_dict();
    for (const CoefTerm& t : p.coefs.items()) d[column_name(t.col)] = nb::float_(t.v);
    return nb::make_tuple(d, p.val.to_python());
}

nb::object Evaluator::pair_to_py(const Pair& p) const { return gen_->pair_to_py(p); }

nb::object Evaluator::live_parent() const {
    // The evaluator holds its generator weakly, and the strong reference returned must be kept by
    // the caller for as long as gen_ is used. From Python 3.13 on, the call gives a new reference,
    // or leaves obj null once the generator is gone. The older call gives a borrowed object, or
    // None when it is gone, so the branch adds a reference and maps None to null; after that both
    // versions agree.
    PyObject* obj = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyWeakref_GetRef(weak_parent_.ptr(), &obj) < 0) throw nb::python_error();
#else
    obj = PyWeakref_GetObject(weak_parent_.ptr());
    if (!obj) throw nb::python_error();
    if (obj == Py_None) obj = nullptr;
    else Py_INCREF(obj);
#endif
    if (!obj) {
        PyErr_SetString(PyExc_ReferenceError, "the SciPyCSCCodeGenerator of this ExpressionEvaluator no longer exists");
        throw nb::python_error();
    }
    return nb::steal(obj);
}

nb::object Evaluator::eval_py(nb::handle expr, nb::handle env) {
    // Held until the function returns, since the evaluation may run Python code that drops the
    // last other reference to the generator. A missing environment is replaced by an empty dict,
    // because dispatch insists on one.
    nb::object keep = live_parent();
    check_dict(expr, "expr");
    if (!env.is_none()) check_dict(env, "env");
    nb::object e = env.is_none() ? nb::object(new_dict()) : nb::borrow(env);
    // A handler found by name gives its own pair, checked (its coefficients the very object it returned).
    nb::object py;
    Pair p = dispatch(expr, e, py);
    return py.is_valid() ? py : pair_to_py(p);
}

// ---------------------------------------------------------------- leaves

Pair Evaluator::h_number(nb::handle e, nb::handle) {
    // A float literal whose double is not the number its text spells carries that number: a whole
    // number past 2**53 as an int, any other as its text.
    nb::object exact = get(e, "exact");
    if (exact.is_valid() && PyLong_CheckExact(exact.ptr())) return ground(exact::of_int(exact.ptr()));
    if (exact.is_valid() && PyUnicode_CheckExact(exact.ptr())) {
        // The two forms of the number are kept side by side: for a literal written 0.1 the double
        // stays the node's own value and the exact part is 1/10, read from the text. If the node's
        // value is not a float, the text is ignored and the value is used as it is.
        nb::object v = req(e, "value");
        if (PyFloat_Check(v.ptr()))
            return ground(Value::rational(PyFloat_AS_DOUBLE(v.ptr()), vantel::rat::of_text(str_view(exact))));
    }
    return ground(Value::object(req(e, "value")));
}

Pair Evaluator::h_boolean_literal(nb::handle e, nb::handle) {
    nb::object v = get(e, "value");
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw nb::python_error();
    return ground_num(t ? 1.0 : 0.0);
}

Pair Evaluator::h_name(nb::handle e, nb::handle env) {
    nb::object vname = req(e, "value");
    if (!PyUnicode_Check(vname.ptr())) raise_semantic("Name node value must be a str, got " + safe_repr(vname));
    // The lookup answers in one of three ways. A decision variable becomes a single term with
    // coefficient 1 on its column; a name left symbolic is an error, so no text stands in for a
    // missing parameter; anything else is the value found, which own_handler then turns into a
    // number where it is one.
    Lookup r = gen_->lookup(vname, nb::none(), env, false);
    if (r.is_var) {
        Pair p;
        p.coefs.add(r.col, 1.0);
        return p;
    }
    if (r.symbolic)
        raise_semantic("Unresolved name '" + py_str(vname) + "' in expression (missing parameter or variable)");
    return ground(Value::object(r.value));
}

static std::string indices_text(nb::handle name, nb::handle indices) {
    // Writes the reference as the model's author would know it, each index in its Python form: the
    // name x with the indices 1 and 'a' gives x[1]['a'].
    std::string text = py_str(name);
    for (nb::handle i : indices) text += "[" + py_repr(i) + "]";
    return text;
}

Pair Evaluator::h_indexed_name(nb::handle e, nb::handle env) {
    // The indices are evaluated first, because each way of resolving the reference needs them. A
    // decision variable is then tried by its block, next a name declared over a set of tuples, and
    // last the general chain or the resolver that replaces it. With a replaced resolver b is -1,
    // so the block lookup is passed over.
    nb::object name = req(e, "name");
    nb::object dims = req(e, "dimensions");
    nb::list indices = new_list();
    for (nb::handle d : dims) indices.append(index_expr(d, env).val.to_python());
    // A resolver put in place of the chain says what the reference stands for.
    nb::object resolver = gen_->replaced_resolver();
    // A decision variable: its column by (variable, index values), never by a name.
    int b = resolver.is_valid() ? -1 : gen_->find_block(name);
    if (b >= 0) {
        ColumnHit hit = gen_->column_at(b, indices);
        if (hit.status != ColumnHit::Found) raise_semantic(hit.message);
        Pair p;
        p.coefs.add(hit.col, 1.0);
        return p;
    }
    nb::object decl = gen_->find_decl(name);
    if (!decl.is_none() && gen_->is_tuple_indexed(decl)) {
        // One tuple selects the entry; a further index would be dropped unread.
        if (PyList_GET_SIZE(indices.ptr()) != 1)
            raise_semantic("'" + py_str(name) + "' is indexed by one tuple but is used with " +
                           int_text(PyList_GET_SIZE(indices.ptr())) + " indices");
        return tuple_indexed(e, indices);
    }
    Lookup r = resolver.is_valid() ? gen_->ask_resolver(resolver, name, indices, env, false)
                                   : gen_->chain(name, indices, env, false);
    if (r.is_var) {
        Pair p;
        p.coefs.add(r.col, 1.0);
        return p;
    }
    // The value is made a number here and not left to own_handler, because index_expr calls this
    // handler directly and would otherwise get a raw Python object. Dicts are let through for
    // field access, which reads records; index_expr refuses them itself.
    if (!r.symbolic) {
        PyObject* v = r.value.ptr();
        if (PyLong_Check(v)) return ground(exact::of_int(v));
        if (PyFloat_Check(v)) return ground(exact::of_float(v));
        if (PyUnicode_Check(v) || PyDict_Check(v)) return ground(Value::object(r.value));
        raise_semantic("Expected float, str, or dict for parameter value, got " +
                       py_str(nb::handle((PyObject*)Py_TYPE(v))) + ": " + py_str(r.value));
    }
    // Unresolved in the zero mode: never a phantom column.
    raise_err(Generator::not_found_error(new_str("indexed variable or parameter"),
                                         new_str(indices_text(name, indices))));
}

Pair Evaluator::h_name_reference_index(nb::handle e, nb::handle env) {
    nb::object n = get(e, "name");
    nb::object name = PyUnicode_Check(n.ptr()) ? n : nb::str(n);
    // A loop binding wins; without one the name stands for itself. With i bound to 3 the result is
    // the number 3, and with i unbound it is the text 'i'. A bound value that is no number is
    // turned into its text.
    nb::object v = dict_has(env, name) ? dict_get(env, name) : name;
    if (is_number(v)) return ground_num(as_double(v));
    return ground(Value::object(nb::str(v)));
}

// ---------------------------------------------------------------- index values

nb::object Evaluator::tuple_item(nb::handle el, nb::handle env, bool as_index) {
    // Nested tuple literals are followed to any depth the guard allows and give nested Python
    // tuples. as_index decides how the other nodes are read: as index values through index_expr,
    // or as ordinary operands. An element that is not a node is a plain value already and is
    // returned as it is.
    NestingGuard nesting("A tuple literal");
    if (PyDict_Check(el.ptr())) {
        if (ast::kind(el) == ast::Kind::TupleLiteral) {
            nb::list out = new_list();
            for (nb::handle x : req(el, "elements")) out.append(tuple_item(x, env, as_index));
            return nb::tuple(out);
        }
        if (as_index) return index_expr(el, env).val.to_python();
        // A boolean field stays a Python bool. The general evaluation would make it the number 1
        // or 0, and the tuple would then hold another type than the one written.
        if (ast::kind(el) == ast::Kind::BooleanLiteral) {
            int t = PyObject_IsTrue(get(el, "value").ptr());
            if (t < 0) throw nb::python_error();
            return nb::bool_(t != 0);
        }
        Pair p = operand(el, env);
        nb::object v = p.val.to_python();
        if (!(is_number(v) || PyUnicode_Check(v.ptr()) || PyTuple_Check(v.ptr())))
            raise_semantic("Tuple element evaluated to unsupported type: " + py_str(nb::handle((PyObject*)Py_TYPE(v.ptr()))));
        return v;
    }
    return nb::borrow(el);
}

// An index value that only a text could stand for, or that depends on a
// decision variable, selects no element: in the strict mode it is an error.
[[noreturn]] static void uncomputable_index(const std::string& why) {
    raise_semantic("Unsupported index expression type: " + why);
}

Pair Evaluator::index_expr(nb::handle dim, nb::handle env, bool strict) {
    // Gives the value that selects an element, which follows other rules than eval does. The
    // Python type matters because the result is used as a key, a name that resolves to nothing
    // stands for itself, and division is not accepted. In the strict mode a result that is just
    // the text of an expression, or that depends on a decision variable, is refused. Depth is
    // entered here as well, since index expressions nest without passing through dispatch.
    check_dict(dim, "dim_expr");
    check_dict(env, "env");
    Depth guard(*this);
    nb::object tt = get(dim, "type");
    // A loop variable's value, else a number of the data, else the name itself;
    // a set element keeps its type (a text is never read as a number).
    auto name_lookup = [&](nb::object n) {
        nb::object v;
        if (dict_has(env, n)) {
            v = dict_get(env, n);
        } else {
            nb::object d = dict_get(gen_->data(), n);
            // Data under this name count only if they are a number, a text or a tuple. With a
            // parameter n of value 5, the index n is 5; when the data under the name are a list or
            // a dict, the index is the name's own text.
            v = is_number(d) || PyUnicode_Check(d.ptr()) || PyTuple_Check(d.ptr()) ? d : n;
        }
        return ground(Value::object(normalize_index(v)));
    };
    auto ground_index = [&](const Pair& p, const char* what) {
        if (strict && !p.coefs.empty())
            uncomputable_index(std::string("an index cannot depend on a decision variable (") + what + ")");
        return ground(Value::object(normalize_index(p.val.to_python())));
    };
    switch (ast::kind(dim)) {
        case ast::Kind::FieldAccessIndex:
        case ast::Kind::FieldAccess: return ground_index(h_field_access(dim, env), "a field");
        case ast::Kind::NumberLiteralIndex: return ground(Value::object(normalize_index(req(dim, "value"))));
        case ast::Kind::NameReferenceIndex: return name_lookup(get(dim, "name"));
        case ast::Kind::Name: return name_lookup(get(dim, "value"));
        case ast::Kind::IndexedName: {
            // The handler is called directly, not through eval, so a record reaches this point as
            // a dict. It is refused here, because a whole record cannot serve as the scalar index
            // wanted.
            Pair p = h_indexed_name(dim, env);
            if (p.val.is_dict()) raise_semantic("Indexed expression used as an index must resolve to a scalar value");
            return ground_index(p, py_str(get(dim, "name")).c_str());
        }
        case ast::Kind::StringLiteral: return ground(Value::object(get(dim, "value")));
        case ast::Kind::Binop: {
            nb::object l = index_expr(req(dim, "left"), env, strict).val.to_python();
            nb::object r = index_expr(req(dim, "right"), env, strict).val.to_python();
            nb::object op = req(dim, "op");
            // Arithmetic needs a number on both sides. In the lenient mode the expression is kept
            // as text: with i unbound, i + 1 becomes the text "(i + 1)". The strict mode makes
            // this an error, since such a text would match no key.
            if (!is_number(l) || !is_number(r)) {
                std::string text = "(" + py_str(l) + " " + py_str(op) + " " + py_str(r) + ")";
                if (strict) uncomputable_index("the index " + text + " is not a number");
                return ground(Value::object(new_str(text)));
            }
            if (!PyLong_CheckExact(l.ptr()) || !PyLong_CheckExact(r.ptr())) {
                // A key the data compute is their exact value rounded once (0.07 * 100 is 7), as any number.
                const ast::Op o = ast::op(dim);
                if (o == ast::Op::Add || o == ast::Op::Sub || o == ast::Op::Mul) {
                    Pair p = eval(dim, env);
                    if (p.coefs.empty() && p.val.is_num) return ground(Value::object(normalize_index(p.val.to_python())));
                }
            }
            // Two ints are computed by Python's own arithmetic, so they do not overflow and the
            // key stays an int: 3 + 1 is 4, not 4.0. Other numbers get here when the exact
            // evaluation above gave no plain number or did not apply. Operators other than +, -
            // and * are refused for indices.
            PyObject* res = nullptr;
            switch (ast::op(dim)) {
                case ast::Op::Add: res = PyNumber_Add(l.ptr(), r.ptr()); break;
                case ast::Op::Sub: res = PyNumber_Subtract(l.ptr(), r.ptr()); break;
                case ast::Op::Mul: res = PyNumber_Multiply(l.ptr(), r.ptr()); break;
                case ast::Op::Unknown: case ast::Op::Div: case ast::Op::IntDiv: case ast::Op::Mod: case ast::Op::Eq:
                case ast::Op::Ne: case ast::Op::Le: case ast::Op::Ge: case ast::Op::Lt: case ast::Op::Gt:
                case ast::Op::Count: raise_err(Generator::unsupported_operator_error(new_str("index"), op));
            }
            if (!res) throw nb::python_error();
            return ground(Value::object(normalize_index(nb::steal(res))));
        }
        case ast::Kind::Uminus: {
            nb::object v = index_expr(req(dim, "value"), env, strict).val.to_python();
            if (!is_number(v)) {
                std::string text = "-(" + py_str(v) + ")";
                if (strict) uncomputable_index("the index " + text + " is not a number");
                return ground(Value::object(new_str(text)));
            }
            PyObject* res = PyNumber_Negative(normalize_index(v).ptr());
            if (!res) throw nb::python_error();
            return ground(Value::object(nb::steal(res)));
        }
        case ast::Kind::Paren: return index_expr(req(dim, "expression"), env, strict);
        case ast::Kind::Minl:
        case ast::Kind::Maxl: {
            Pair p = min_max(dim, env, ast::kind(dim) == ast::Kind::Minl);
            return ground(Value::object(normalize_index(p.val.to_python())));
        }
        case ast::Kind::TupleLiteral: {
            nb::list out = new_list();
            for (nb::handle x : req(dim, "elements")) out.append(tuple_item(x, env, true));
            return ground(Value::object(nb::tuple(out)));
        }
        // The remaining kinds are written out and there is no default label, which lets a
        // compiler's warning about unhandled enumerators point out a Kind added later. They leave
        // the switch for the general rules below it.
        case ast::Kind::Unknown: case ast::Kind::Number: case ast::Kind::Sum: case ast::Kind::MinAgg:
        case ast::Kind::MaxAgg: case ast::Kind::Not: case ast::Kind::And: case ast::Kind::Or: case ast::Kind::Implies:
        case ast::Kind::BooleanLiteral: case ast::Kind::Conditional: case ast::Kind::Funcall:
        case ast::Kind::RangeIndex: case ast::Kind::Constraint: case ast::Kind::ImplicationConstraint:
        case ast::Kind::ForallConstraint: case ast::Kind::RangeSpecifier: case ast::Kind::NamedRange:
        case ast::Kind::NamedSet: case ast::Kind::NamedRangeDimension: case ast::Kind::NamedSetDimension:
        case ast::Kind::IndexedSet: case ast::Kind::RangeData: case ast::Kind::Dvar: case ast::Kind::DvarIndexed:
        case ast::Kind::Dexpr: case ast::Kind::DexprIndexed: case ast::Kind::TupleType: case ast::Kind::SetOfTuples:
        case ast::Kind::SetOfTuplesExternal: case ast::Kind::SetOfTuplesArrayExternal: case ast::Kind::TypedSet:
        case ast::Kind::TypedSetExternal: case ast::Kind::TupleArray: case ast::Kind::TupleArrayExternal:
        case ast::Kind::SetDeclaration: case ast::Kind::RangeDeclarationInline:
        case ast::Kind::RangeDeclarationExternal: case ast::Kind::ParameterInline:
        case ast::Kind::ParameterInlineIndexed: case ast::Kind::ParameterExternal:
        case ast::Kind::ParameterExternalIndexed: case ast::Kind::ParameterExternalExplicit:
        case ast::Kind::ParameterExternalExplicitIndexed: case ast::Kind::Minimize: case ast::Kind::Maximize:
        case ast::Kind::Set: case ast::Kind::AuxVar: case ast::Kind::Count: break;
    }
    // Nodes that simply carry a value, such as a Number or a BooleanLiteral, give it as the index.
    // After that a node with a name is looked up in the loop bindings, or stands for its name. A
    // node with neither cannot select an element and is an error.
    if (dict_has(dim, kstr("value"))) return ground(Value::object(normalize_index(get(dim, "value"))));
    if (dict_has(dim, kstr("name"))) {
        nb::object n = get(dim, "name");
        return ground(Value::object(normalize_index(dict_has(env, n) ? dict_get(env, n) : n)));
    }
    raise_err(Generator::unsupported_type_error(new_str("index expr"), tt));
}

Pair Evaluator::tuple_indexed(nb::handle expr, nb::handle indices) {
    check_dict(expr, "expr");
    vantel::check_list(indices, "indices");
    // The sources are tried in a fixed order: the columns of a decision variable, data keyed by
    // the tuple, an array laid out along the set, and arrays written in the model itself. When
    // none of them has the tuple, the end of the function chooses between a recorded 0 and an
    // error.
    if (PyList_GET_SIZE(indices.ptr()) == 0) throw nb::index_error("list index out of range");
    nb::handle first = PyList_GET_ITEM(indices.ptr(), 0);
    nb::object key = nb::borrow(first);
    // An index may also come as an evaluation pair, that is, two parts of which the first is a
    // dict of coefficients; the key is then its second part. An ordinary tuple of two fields is
    // told apart by its first field not being a dict.
    if (PyTuple_Check(first.ptr()) && PyTuple_GET_SIZE(first.ptr()) == 2 && PyDict_Check(PyTuple_GET_ITEM(first.ptr(), 0)))
        key = nb::borrow(PyTuple_GET_ITEM(first.ptr(), 1));
    key = to_tuple_recursive(key);
    nb::object name = req(expr, "name");
    std::string base = py_str(name);
    auto not_found = [&]() -> Pair {
        raise_err(Generator::not_found_error(new_str("tuple-indexed variable or parameter"),
                                             new_str((base + "[" + py_repr(key) + "]"))));
    };
    int b = gen_->find_block(name);
    if (b >= 0) {
        nb::list one = new_list();
        one.append(key);
        ColumnHit hit = gen_->column_at(b, one);
        if (hit.status != ColumnHit::Found) not_found();
        Pair p;
        p.coefs.add(hit.col, 1.0);
        return p;
    }
    nb::object d = gen_->data();
    nb::handle map_key = gen_->map_key(name);
    // Data stored under the map key take precedence over data stored under the plain name.
    nb::object pd = dict_has(d, map_key) ? dict_get(d, map_key) : dict_get(d, name);
    if (PyDict_Check(pd.ptr()) && dict_has(pd, key)) return ground(Value::object(dict_get(pd, key)));
    nb::object decl = gen_->find_decl(name);
    if (PyList_Check(pd.ptr())) {
        // An array over the set of tuples: the tuple's position in the set.
        auto pos = gen_->list_position(decl, 0, key);
        // The array may be shorter than the set, so the position is checked against its length. A
        // missing or unsuitable element is no error yet, because the declarations below may still
        // supply one.
        if (pos && *pos < PyList_GET_SIZE(pd.ptr())) {
            nb::object item = nb::borrow(PyList_GET_ITEM(pd.ptr(), *pos));
            if (is_number(item) || PyUnicode_Check(item.ptr())) return ground(Value::object(item));
        }
    }
    for (nb::handle idecl : gen_->find_decls(name, new_str("parameter_inline_indexed"))) {
        nb::object dims = get(idecl, "dimensions");
        if (!PyList_Check(dims.ptr()) || PyList_GET_SIZE(dims.ptr()) != 1) continue;
        nb::handle d0 = PyList_GET_ITEM(dims.ptr(), 0);
        if (ast::kind(d0) != ast::Kind::NamedSetDimension) continue;
        nb::object pos = gen_->set_positions(get(d0, "name"));
        if (pos.is_none()) continue;
        // Positions are looked up by tuple first, so a single value is wrapped: 'a' is tried as
        // ('a',) and then, if that is not there, as 'a'. This finds the element whichever of the
        // two forms the set uses for its members.
        nb::object at = dict_get(pos, PyTuple_Check(key.ptr()) ? key : nb::object(nb::make_tuple(key)));
        if (at.is_none()) at = dict_get(pos, key);
        if (at.is_none()) continue;
        nb::object vals = get(idecl, "value");
        Py_ssize_t i = static_cast<Py_ssize_t>(column_int(at));
        if (PyList_Check(vals.ptr()) && i < PyList_GET_SIZE(vals.ptr()))
            return ground(Value::object(nb::borrow(PyList_GET_ITEM(vals.ptr(), i))));
    }
    // A missing entry of keyed data: 0 in a constraint when the tuple belongs
    // to the declared set (and the user is told), an error that says so
    // elsewhere; outside the set, not found.
    if (PyDict_Check(pd.ptr()) && PyDict_Check(decl.ptr())) {
        nb::object dims = get(decl, "dimensions");
        if (PyList_Check(dims.ptr()) && PyList_GET_SIZE(dims.ptr()) == 1) {
            // An answer that is present but empty means that the key does belong to the declared
            // set. With no answer, or with a text saying why it lies outside, the reference goes
            // on to not_found.
            auto outside = gen_->outside_dimension(PyList_GET_ITEM(dims.ptr(), 0), key);
            if (outside && outside->empty()) {
                if (gen_->zero_mode <= 0) gen_->raise_left_out(name, key);
                gen_->note_zero_read(name, key);
                return ground_num(0.0);
            }
        }
    }
    return not_found();
}

// ---------------------------------------------------------------- operators

static bool symbolic_value(const Value& v) { return v.is_str() || v.is_tuple(); }

// Python's comparison of two values by a comparison operator.
static bool python_compare(const Value& l, const Value& r, ast::Op op) {
    // Both values must hold Python objects, which decided_as_python makes sure of by accepting two
    // texts or two tuples. Py_EQ is the starting value, so == needs no assignment of its own. A
    // negative result means Python raised, for example when ordering (1, 'a') against (1, 2), and
    // that error is passed on.
    int pyop = Py_EQ;
    switch (op) {
        case ast::Op::Lt: pyop = Py_LT; break;
        case ast::Op::Le: pyop = Py_LE; break;
        case ast::Op::Gt: pyop = Py_GT; break;
        case ast::Op::Ge: pyop = Py_GE; break;
        case ast::Op::Ne: pyop = Py_NE; break;
        case ast::Op::Eq: case ast::Op::Unknown: case ast::Op::Add: case ast::Op::Sub: case ast::Op::Mul:
        case ast::Op::Div: case ast::Op::IntDiv: case ast::Op::Mod: case ast::Op::Count: break;
    }
    int t = PyObject_RichCompareBool(l.obj.ptr(), r.obj.ptr(), pyop);
    if (t < 0) throw nb::python_error();
    return t != 0;
}

// On the record of a program that compares in Python: texts by their order,
// tuples by equality and by their order (ground values only).
static bool decided_as_python(const Generator& g, const Pair& l, const Pair& r) {
    if (!g.check_only || !l.coefs.empty() || !r.coefs.empty()) return false;
    return (l.val.is_str() && r.val.is_str()) || (l.val.is_tuple() && r.val.is_tuple());
}

namespace {
std::string instance_text(nb::handle env);
}  // namespace

// A text the model holds (a literal, or a loop value that is a text), never
// the text of an expression left symbolic.
static bool model_text(nb::handle node, nb::handle env) {
    // Needed because an expression left undecided is also held as a string, and the value alone
    // cannot show the difference. The node is asked instead: a string literal, or a name that a
    // loop has bound to a text, is real text, with parentheses looked through. The text of an
    // undecided comparison comes from a Binop node and gives false.
    ast::Kind k = ast::kind(node);
    if (k == ast::Kind::Paren) return model_text(get(node, "expression"), env);
    if (k == ast::Kind::StringLiteral) return true;
    if (k != ast::Kind::Name) return false;
    nb::object n = get(node, "value");
    return PyUnicode_Check(n.ptr()) && dict_has(env, n) && PyUnicode_Check(dict_get(env, n).ptr());
}

static double as_float(const Value& v) {
    double d;
    if (v.numeric(d)) return d;
    PyObject* f = PyNumber_Float(v.obj.ptr());
    if (!f) throw nb::python_error();
    d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

// v as a number (an int kept exact, anything else through float()).
static Value numeric_value(const Value& v) {
    // The entry to exact arithmetic: each operand passes through here before exact::add, mul,
    // quotient or holds. An int goes through of_int and not through a double, so 2**53 + 1 is not
    // rounded to its neighbour. Callers rule out texts and tuples beforehand.
    if (v.is_num) return v;
    if (PyLong_Check(v.obj.ptr())) return exact::of_int(v.obj.ptr());
    if (PyFloat_Check(v.obj.ptr())) return exact::of_float(v.obj.ptr());
    return Value::number(as_float(v));
}

Pair Evaluator::h_binop(nb::handle e, nb::handle env) {
    nb::object left = req(e, "left"), right = req(e, "right"), op = req(e, "op");
    // '!=' between two truth values is their exclusive or: the comparison of
    // their 0/1 values below, tied to both operands by the lowering.
    ast::Op o = ast::op(e);
    // Equality is settled here and the other comparisons in cmp, since == also has to compare
    // tuples and mixed types. If either side contains a variable, the result is a truth column
    // when a lowering is active, and otherwise an error or a symbolic text. Past that point both
    // sides are data, and the answer is 1 or 0.
    if (o == ast::Op::Eq) {
        Pair l = operand(left, env), r = operand(right, env);
        if (!l.coefs.empty() || !r.coefs.empty()) {
            logic::Lowering* lw = logic::active(*gen_);
            if (lw && !symbolic_value(l.val) && !symbolic_value(r.val)) return lowered_comparison(*gen_, *lw, l, r, ast::Op::Eq);
            if (!gen_->allow_symbolic()) raise_semantic("Non-ground boolean == outside constraint build context");
            // Without a lowering it stays text: never a truth read from the constants alone.
            return ground(Value::object(new_str(("(" + l.val.text() + ") == (" + r.val.text() + ")"))));
        }
        // A plain name that a loop has bound is read again from the bindings, so the comparison
        // works on the loop's own object.
        auto bound = [&](nb::handle node, Value& v) {
            if (ast::kind(node) == ast::Kind::Name) {
                nb::object n = get(node, "value");
                if (PyUnicode_Check(n.ptr()) && dict_has(env, n)) v = Value::object(dict_get(env, n));
            }
        };
        bound(left, l.val);
        bound(right, r.val);
        // Ground values compare everywhere; only variables make it symbolic.
        if ((!l.coefs.empty() || !r.coefs.empty()) && !gen_->allow_symbolic())
            raise_semantic("Non-ground boolean == outside constraint build context");
        auto scalar = [](const Value& v) { return v.is_num || PyUnicode_Check(v.obj.ptr()) || is_number(v.obj); };
        bool eq;
        if (decided_as_python(*gen_, l, r)) {
            eq = python_compare(l.val, r.val, ast::Op::Eq);
        } else if (scalar(l.val) && scalar(r.val)) {
            // Two numbers are compared by their exact values and two texts by their characters. A
            // number and a text are unequal, so 3 == '3' is 0 and no conversion is tried. Where a
            // side is neither, as with tuples, the written forms of both are compared in the
            // branch below.
            double a, b;
            bool an = l.val.numeric(a), bn = r.val.numeric(b);
            if (an && bn) eq = exact::holds(numeric_value(l.val), ast::Op::Eq, numeric_value(r.val));
            else if (!an && !bn) eq = PyUnicode_Compare(l.val.obj.ptr(), r.val.obj.ptr()) == 0;
            else eq = false;
        } else {
            eq = l.val.text() == r.val.text();
        }
        return ground_num(eq ? 1.0 : 0.0);
    }
    switch (o) {
        case ast::Op::Add:
        case ast::Op::Sub: return add_chain(e, env);
        case ast::Op::Mul: return mul(left, right, env);
        case ast::Op::Div: return div(left, right, env);
        case ast::Op::Ne:
        case ast::Op::Lt:
        case ast::Op::Gt:
        case ast::Op::Le:
        case ast::Op::Ge: return cmp(left, right, o, env);
        case ast::Op::Unknown: case ast::Op::IntDiv: case ast::Op::Mod: case ast::Op::Eq: case ast::Op::Count: break;
    }
    raise_err(Generator::unsupported_operator_error(new_str("binop"), op));
}

static void combine(Pair& l, const Pair& r, bool sub) {
    // Adds r to l in place, or subtracts it. Each term carries its double and its exact
    // coefficient, and the sign has to change in both or they would drift apart. Terms are merged
    // even when a constant part is text; that constant then becomes a text such as "(a) - (b)" for
    // the undecided remainder.
    for (const CoefTerm& t : r.coefs.items()) l.coefs.add(t.col, sub ? -t.v : t.v, sub ? vantel::rat::neg(t.q) : t.q);
    if (symbolic_value(l.val) || symbolic_value(r.val)) {
        l.val = Value::object(new_str(("(" + l.val.text() + (sub ? ") - (" : ") + (") + r.val.text() + ")")));
        return;
    }
    l.val = exact::add(numeric_value(l.val), numeric_value(r.val), sub);
}

Pair Evaluator::add_sub(nb::handle left, nb::handle right, nb::handle env, bool sub) {
    check_dict(left, "left");
    check_dict(right, "right");
    Pair l = operand(left, env), r = operand(right, env);
    combine(l, r, sub);
    return l;
}

// x[1] + x[2] + ... + x[n] is a left-deep tree n levels deep: its spine is
// walked in a loop, never by recursion.
Pair Evaluator::add_chain(nb::handle e, nb::handle env) {
    // For a - b + c the tree is (a - b) + c. The walk starts at the top, notes c with plus and b
    // with minus, and stops at a. Reading the notes backwards gives a, then - b, then + c, which
    // is the written order. The stack thus stays flat for a sum of thousands of terms, where
    // evaluating each left operand by recursion would meet the nesting limit.
    std::vector<std::pair<nb::object, bool>> rights;
    nb::object cur = nb::borrow(e);
    ChainGuard chain("An expression");
    while (ast::kind(cur) == ast::Kind::Binop) {
        chain.step(cur);
        ast::Op o = ast::op(cur);
        bool sub = o == ast::Op::Sub;
        // Any other operator ends the spine: a product on the far left is evaluated below as one
        // operand.
        if (!sub && o != ast::Op::Add) break;
        nb::object left = req(cur, "left"), right = req(cur, "right");
        // A '!=' between booleans on the spine is evaluated (and refused) as an operand.
        check_dict(left, "left");
        check_dict(right, "right");
        rights.emplace_back(right, sub);
        cur = left;
    }
    Pair acc = operand(cur, env);
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) {
        vantel::work::tick();
        combine(acc, operand(it->first, env), it->second);
    }
    return acc;
}

// A product is linear only if at most one side holds variables. That side's coefficients and its
// constant are both multiplied by the other side's number, so (x + 2) * 3 gives 3x + 6. Texts must
// be tested before numeric_value, which would try to turn them into numbers.
Pair Evaluator::mul(nb::handle left, nb::handle right, nb::handle env) {
    check_dict(left, "left");
    check_dict(right, "right");
    Pair l = operand(left, env), r = operand(right, env);
    if (symbolic_value(l.val) || symbolic_value(r.val)) {
        // A variable times a text has no linear meaning: never drop the variable.
        if (!l.coefs.empty() || !r.coefs.empty())
            raise_err(Generator::unsupported_type_error(
                new_str("nonlinear term"),
                new_str("variable * text value (a text, or a comparison of texts such as s < \"b\", which the SciPy "
                        "back end does not order: compare numbers instead, such as a parameter indexed by the set, or "
                        "use solver='gurobi', which decides it as written)")));
        return ground(Value::object(new_str(("(" + l.val.text() + ") * (" + r.val.text() + ")"))));
    }
    if (!l.coefs.empty() && !r.coefs.empty())
        raise_err(Generator::unsupported_type_error(new_str("nonlinear term"), new_str("variable * variable")));
    if (!l.coefs.empty()) {
        Value rv = numeric_value(r.val);
        l.coefs.scale(rv.num, rv.exact());
        l.val = exact::mul(numeric_value(l.val), rv);
        return l;
    }
    if (!r.coefs.empty()) {
        Value lv = numeric_value(l.val);
        r.coefs.scale(lv.num, lv.exact());
        r.val = exact::mul(lv, numeric_value(r.val));
        return r;
    }
    return ground(exact::mul(numeric_value(l.val), numeric_value(r.val)));
}

Pair Evaluator::div(nb::handle left, nb::handle right, nb::handle env) {
    check_dict(left, "left");
    check_dict(right, "right");
    Pair l = operand(left, env), r = operand(right, env);
    if (symbolic_value(l.val) || symbolic_value(r.val)) {
        if (!l.coefs.empty() || !r.coefs.empty())
            raise_err(Generator::unsupported_type_error(new_str("nonlinear term"), new_str("variable / text value")));
        return ground(Value::object(new_str(("(" + l.val.text() + ") / (" + r.val.text() + ")"))));
    }
    if (!r.coefs.empty())
        raise_err(Generator::unsupported_type_error(new_str("nonlinear term"), new_str("division by variable")));
    double rc;
    if (!r.val.numeric(rc)) {
        // A divisor that is not a number yet may still have a float() of its own. If the
        // conversion fails, Python's error is dropped and the generator's own is raised, which
        // names the division as the cause.
        PyObject* f = PyNumber_Float(r.val.obj.ptr());
        if (!f) {
            clear_error();
            raise_err(Generator::unsupported_type_error(new_str("division"), new_str("non-numeric divisor")));
        }
        rc = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
    }
    // Divisors within the tolerance of zero are refused as well, so the reciprocal below cannot
    // become infinite or absurdly large.
    if (std::fabs(rc) < vantel::tol::kZeroDivisor) raise_semantic("Division by zero");
    // Coefficients are scaled by the reciprocal and the constant is divided through quotient, each
    // with its exact counterpart: (x + 6) / 4 gives the coefficient 0.25 and the constant 1.5.
    double inv = 1.0 / rc;
    const Value rv = numeric_value(r.val);
    l.coefs.scale(inv, vantel::rat::div(vantel::rat::Rat::whole(1), rv.exact()));
    Value lv = numeric_value(l.val);
    l.val = exact::quotient(lv, rv, inv);
    return l;
}

Pair Evaluator::cmp(nb::handle left, nb::handle right, const std::string& op, nb::handle env) {
    // The form that takes the operator as text. For an operator that is no comparison both
    // operands are still evaluated first, so an error inside an operand is reported ahead of the
    // one about the operator.
    const ast::Op o = ast::op_named(op);
    if (ast::is_comparison(o)) return cmp(left, right, o, env);
    check_dict(left, "left");
    check_dict(right, "right");
    operand(left, env);
    operand(right, env);
    raise_err(Generator::unsupported_operator_error(new_str("binop"), new_str(op)));
}

Pair Evaluator::cmp(nb::handle left, nb::handle right, ast::Op op, nb::handle env) {
    check_dict(left, "left");
    check_dict(right, "right");
    // The cases run from decided to undecided and their order matters. Comparisons left to Python
    // come first, then texts, whose equality is known at once. After these come pairs with a
    // variable or a symbolic value, which need a lowering or permission to stay text. What is left
    // is data, compared by exact value.
    Pair l = operand(left, env), r = operand(right, env);
    if (decided_as_python(*gen_, l, r)) return ground_num(python_compare(l.val, r.val, op) ? 1.0 : 0.0);
    // Two texts by their order are left undecided by this lowering (filters
    // refuse them with their instance, where the filter catches this).
    if (op != ast::Op::Eq && op != ast::Op::Ne && l.coefs.empty() && r.coefs.empty() && l.val.is_str() &&
        r.val.is_str() && model_text(left, env) && model_text(right, env)) {
        std::string at = instance_text(env);
        raise_semantic(std::string("Comparing texts with '") + ast::text(op) +
                       "' is not supported by the SciPy back end: this comparison compares " + safe_repr(l.val.obj) +
                       " " + ast::text(op) + " " + safe_repr(r.val.obj) + (at.empty() ? "" : " at " + at) +
                       " (its first instance). Compare texts with == and !=, or compare numbers instead (a "
                       "parameter indexed by the set, such as rank[s] < rank[t]); solver='gurobi' decides it as "
                       "written.");
    }
    if (l.val.is_str() && r.val.is_str()) {
        int c = PyUnicode_Compare(l.val.obj.ptr(), r.val.obj.ptr());
        if (op == ast::Op::Ne) return ground_num(c != 0 ? 1.0 : 0.0);
        if (op == ast::Op::Eq) return ground_num(c == 0 ? 1.0 : 0.0);
        // Two texts known now, ordered where nothing symbolic is kept: this
        // lowering orders no texts (a filter's refusal names its instance
        // instead: filter_keeps).
        if (l.coefs.empty() && r.coefs.empty() && !gen_->allow_symbolic())
            raise_semantic(std::string("Comparing texts with '") + ast::text(op) +
                           "' is not supported by the SciPy back end: " + safe_repr(l.val.obj) + " " + ast::text(op) +
                           " " + safe_repr(r.val.obj) +
                           " orders two texts. Compare numbers instead (a parameter indexed by the set, such as "
                           "rank[s] < rank[t]), or texts with == and !=; solver='gurobi' decides it as written.");
    }
    auto symbolic = [&] {
        return ground(
            Value::object(new_str(("(" + l.val.text() + ") " + ast::text(op) + " (" + r.val.text() + ")"))));
    };
    if (!l.coefs.empty() || !r.coefs.empty() || symbolic_value(l.val) || symbolic_value(r.val)) {
        // An active lowering turns the comparison into a truth column, provided both constants are
        // numbers. Without one the comparison may be kept as text only where the generator allows
        // symbolic results; elsewhere it is an error, so an undecided comparison is not mistaken
        // for a decided one.
        logic::Lowering* lw = logic::active(*gen_);
        if (lw && !symbolic_value(l.val) && !symbolic_value(r.val)) return lowered_comparison(*gen_, *lw, l, r, op);
        if (!gen_->allow_symbolic()) raise_semantic("Non-ground boolean comparison outside constraint build context");
        return symbolic();
    }
    double a, b;
    bool an = l.val.numeric(a), bn = r.val.numeric(b);
    // Numbers of the data compare by their exact values (0.1 + 0.2 == 0.3), as the front end compares them.
    if (op == ast::Op::Ne) {
        if (an && bn) return ground_num(exact::holds(numeric_value(l.val), op, numeric_value(r.val)) ? 1.0 : 0.0);
        return ground_num(l.val.truthy() != r.val.truthy() ? 1.0 : 0.0);
    }
    if (op == ast::Op::Lt || op == ast::Op::Gt || op == ast::Op::Le || op == ast::Op::Ge) {
        if (!(an && bn)) {
            if (!gen_->allow_symbolic()) raise_semantic("Non-numeric comparison outside constraint build context");
            return symbolic();
        }
        return ground_num(exact::holds(numeric_value(l.val), op, numeric_value(r.val)) ? 1.0 : 0.0);
    }
    raise_err(Generator::unsupported_operator_error(new_str("binop"), new_str(ast::text(op))));
}

// ---------------------------------------------------------------- unary, sums, parentheses

Pair Evaluator::h_uminus(nb::handle e, nb::handle env) {
    Pair p = operand(req(e, "value"), env);
    // The sign changes in the coefficients and in the constant alike, so -(x + 2) is -x - 2.
    p.coefs.negate();
    if (symbolic_value(p.val)) p.val = Value::object(new_str(("-(" + p.val.text() + ")")));
    else p.val = exact::neg(numeric_value(p.val));
    return p;
}

Pair Evaluator::h_paren(nb::handle e, nb::handle env) { return eval(req(e, "expression"), env); }

bool Evaluator::sum_filter(nb::handle sum_node, nb::handle env2) {
    // A sum without a filter keeps each instance. Otherwise the condition is evaluated under this
    // instance's bindings and filter_keeps gives the verdict. When evaluation fails with a
    // semantic error, refuse_undecided_filter may raise a message that names the comparison at
    // fault; if it finds none it returns, and the original error is thrown on.
    nb::object f = get(sum_node, "index_constraint");
    if (f.is_none()) return true;
    Pair p;
    try {
        p = operand(f, env2);
    } catch (nb::python_error& e) {
        // Outside the constraint build (in the objective) the comparison refuses itself; a tree too deep
        // (a filter that holds its own sum) is refused as such, never read again for a better word.
        if (!passes_through(e) && e.matches(semantic_error_type())) refuse_undecided_filter(*gen_, "Sum", f, env2);
        throw;
    }
    bool keep = filter_keeps(*gen_, "Sum", f, env2, p);
    if (debug_on)
        module_logger.debug([&] {
            return "[SCIPY_SUM] index_constraint=" + log_text(f) + ", env2=" + log_text(env2) + ", cond_val=" + p.val.text();
        });
    return keep;
}

// ---------------------------------------------------------------- filters

namespace {

// A comparison in a filter that this lowering leaves undecided although its
// sides are data: texts by their order, tuples by '!=' and by their order.
struct Undecided {
    std::string what;    // "texts with '<'"
    std::string quoted;  // "'north' < 'east'"
    std::string advice;
};

// Explains a filter that has already failed; it does not decide one. It walks through parentheses,
// negations and both sides of && and ||, left side first, and reports the first comparison whose
// two sides are data this lowering does not compare. The sides are evaluated again for this, so it
// belongs on the error path.
std::optional<Undecided> undecided_comparison(Generator& g, nb::handle node, nb::handle env) {
    NestingGuard depth("A filter");
    if (!PyDict_Check(node.ptr())) return std::nullopt;
    switch (ast::kind(node)) {
        case ast::Kind::Paren: return undecided_comparison(g, get(node, "expression"), env);
        case ast::Kind::Not: return undecided_comparison(g, get(node, "value"), env);
        case ast::Kind::And:
        case ast::Kind::Or: {
            if (auto found = undecided_comparison(g, get(node, "left"), env)) return found;
            return undecided_comparison(g, get(node, "right"), env);
        }
        case ast::Kind::Binop: {
            ast::Op op = ast::op(node);
            if (!ast::is_comparison(op)) return std::nullopt;
            Pair l, r;
            try {
                l = g.eval(get(node, "left"), env);
                r = g.eval(get(node, "right"), env);
            } catch (nb::python_error& e) {
                if (passes_through(e)) throw;
                return std::nullopt;  // the refusal keeps its general words
            }
            // A side with a variable, or a plain number, has some other cause and gets no advice
            // here. Past this line both values are Python objects, which the repr below relies on.
            if (!l.coefs.empty() || !r.coefs.empty() || l.val.is_num || r.val.is_num) return std::nullopt;
            std::string quoted = safe_repr(l.val.obj) + " " + ast::text(op) + " " + safe_repr(r.val.obj);
            if (l.val.is_str() && r.val.is_str() && op != ast::Op::Eq && op != ast::Op::Ne)
                return Undecided{std::string("texts with '") + ast::text(op) + "'", quoted,
                                 "Filter by numbers, or compare texts with == and !="};
            if ((l.val.is_tuple() || r.val.is_tuple()) && op == ast::Op::Ne)
                return Undecided{"tuples with '!='", quoted,
                                 "Compare their fields instead (f.a != e.a || f.b != e.b), or write !(f == e)"};
            // The '!=' case has returned above, so this one covers the orderings <, <=, > and >=,
            // where at least one side is a tuple.
            if ((l.val.is_tuple() || r.val.is_tuple()) && op != ast::Op::Eq)
                return Undecided{std::string("tuples with '") + ast::text(op) + "'", quoted,
                                 "Compare their number fields instead (p.a < q.a || (p.a == q.a && p.b < q.b))"};
            return std::nullopt;
        }
        case ast::Kind::Unknown: case ast::Kind::Number: case ast::Kind::Name: case ast::Kind::IndexedName:
        case ast::Kind::NameReferenceIndex: case ast::Kind::Uminus: case ast::Kind::Sum: case ast::Kind::MinAgg:
        case ast::Kind::MaxAgg: case ast::Kind::Implies: case ast::Kind::BooleanLiteral: case ast::Kind::Conditional:
        case ast::Kind::TupleLiteral: case ast::Kind::Minl: case ast::Kind::Maxl: case ast::Kind::FieldAccess:
        case ast::Kind::FieldAccessIndex: case ast::Kind::Funcall: case ast::Kind::NumberLiteralIndex:
        case ast::Kind::StringLiteral: case ast::Kind::RangeIndex: case ast::Kind::Constraint:
        case ast::Kind::ImplicationConstraint: case ast::Kind::ForallConstraint: case ast::Kind::RangeSpecifier:
        case ast::Kind::NamedRange: case ast::Kind::NamedSet: case ast::Kind::NamedRangeDimension:
        case ast::Kind::NamedSetDimension: case ast::Kind::IndexedSet: case ast::Kind::RangeData: case ast::Kind::Dvar:
        case ast::Kind::DvarIndexed: case ast::Kind::Dexpr: case ast::Kind::DexprIndexed: case ast::Kind::TupleType:
        case ast::Kind::SetOfTuples: case ast::Kind::SetOfTuplesExternal: case ast::Kind::SetOfTuplesArrayExternal:
        case ast::Kind::TypedSet: case ast::Kind::TypedSetExternal: case ast::Kind::TupleArray:
        case ast::Kind::TupleArrayExternal: case ast::Kind::SetDeclaration: case ast::Kind::RangeDeclarationInline:
        case ast::Kind::RangeDeclarationExternal: case ast::Kind::ParameterInline:
        case ast::Kind::ParameterInlineIndexed: case ast::Kind::ParameterExternal:
        case ast::Kind::ParameterExternalIndexed: case ast::Kind::ParameterExternalExplicit:
        case ast::Kind::ParameterExternalExplicitIndexed: case ast::Kind::Minimize: case ast::Kind::Maximize:
        case ast::Kind::Set: case ast::Kind::AuxVar: case ast::Kind::Count: break;
    }
    return std::nullopt;
}

// The loop values of an instance, as "s = 'north', t = 'east'".
std::string instance_text(nb::handle env) {
    std::string out;
    if (!PyDict_Check(env.ptr())) return out;
    // The items are copied out before the loop, because taking a value's repr can run Python code
    // that changes the dict. Keys that are not texts are left out, and an empty environment gives
    // an empty string, which callers use to drop the words "at ...".
    nb::object items = owned(PyDict_Items(env.ptr()));
    for (nb::handle item : items) {
        nb::handle k = PyTuple_GET_ITEM(item.ptr(), 0);
        if (!PyUnicode_Check(k.ptr())) continue;
        if (!out.empty()) out += ", ";
        out += std::string(str_view(k)) + " = " + safe_repr(PyTuple_GET_ITEM(item.ptr(), 1));
    }
    return out;
}

}  // namespace

void refuse_undecided_filter(Generator& g, const char* which, nb::handle filter, nb::handle env) {
    // Returns normally when no such comparison is found, so a caller must follow it with an error
    // of its own. The word Sum in which selects the wording for a sum; any other value is reported
    // as a forall.
    auto u = undecided_comparison(g, filter, env);
    if (!u) return;
    std::string loop = std::string(which) == "Sum" ? "sum" : "forall";
    std::string at = instance_text(env);
    raise_semantic("Comparing " + u->what + " in a filter is not supported by the SciPy back end: this " + loop +
                   "'s filter compares " + u->quoted + (at.empty() ? "" : " at " + at) + " (its first instance). " +
                   u->advice + "; solver='gurobi' decides it as written.");
}

bool filter_keeps(Generator& g, const char* which, nb::handle filter, nb::handle env) {
    Pair p;
    try {
        // Uses eval and not an operand check, so a '!=' between booleans arrives with its aux node
        // and is refused by the overload below with the words for filters.
        p = g.eval(filter, env);
    } catch (nb::python_error& e) {
        if (e.matches(semantic_error_type())) refuse_undecided_filter(g, which, filter, env);
        throw;
    }
    return filter_keeps(g, which, filter, env, p);
}

bool filter_keeps(Generator& g, const char* which, nb::handle filter, nb::handle env, const Pair& p) {
    // A verdict needs a pair free of variables, of an aux node and of text. The value's truth then
    // decides: 0 drops the instance and 1 keeps it. An undecided comparison is held as text, and
    // any nonempty text would count as true, which is why texts are excluded here.
    if (p.coefs.empty() && !p.aux.is_valid() && !p.val.is_str()) return p.val.truthy();
    // A filter that cannot be decided is an error, never a kept instance.
    if (p.coefs.empty() && !p.aux.is_valid()) refuse_undecided_filter(g, which, filter, env);
    raise_semantic(std::string(which) + " filter must be ground (decided from data and loop variables), got: " +
                   p.val.text());
}

Pair Evaluator::h_sum(nb::handle e, nb::handle env) {
    nb::object iterators = req(e, "iterators");
    vantel::check_list(iterators, "iterators");
    Pair total;
    // The total starts as an exact 0, so a sum with no instances is 0 and exact terms stay exact:
    // ten times 0.1 adds up to 1 without the error a running double would gather.
    total.val = Value::rational(0.0, vantel::rat::Rat::whole(0));
    nb::object body;
    gen_->iterate(iterators, env, [&](nb::handle env2, nb::handle) {
        if (!sum_filter(e, env2)) return;
        // The body is fetched at the first instance the filter keeps and then reused, so a sum
        // that keeps nothing does not touch its expression.
        if (!body.is_valid()) body = req(e, "expression");
        Pair t = operand(body, env2);
        // Terms that fall on the same column are merged through add, in double and exact form
        // together, so a variable met in several instances ends up with one coefficient.
        for (const CoefTerm& c : t.coefs.items()) total.coefs.add(c.col, c.v, c.q);
        if (total.val.is_str() || symbolic_value(t.val)) {
            total.val = Value::object(new_str(("(" + total.val.text() + ") + (" + t.val.text() + ")")));
        } else {
            double d;
            if (t.val.numeric(d)) total.val = exact::add(total.val, numeric_value(t.val), false);
        }
    }, false);
    return total;
}

// ---------------------------------------------------------------- connectives

Pair Evaluator::h_not(nb::handle e, nb::handle env) {
    Pair p = operand(req(e, "value"), env);
    // A value that has variables, or that is still a text, has no truth yet. With a lowering and a
    // numeric constant the negation is expressed on the truth column; otherwise it stays text
    // where that is allowed. Decided values give an exact 1 or 0.
    if (!p.coefs.empty() || p.val.is_str()) {
        logic::Lowering* lw = logic::active(*gen_);
        if (lw && !symbolic_value(p.val)) return logic::negate(*lw, p);
        if (!gen_->allow_symbolic()) raise_semantic("Non-ground boolean NOT outside constraint build context");
        return ground(Value::object(new_str(("!(" + p.val.text() + ")"))));
    }
    return ground_truth(!p.val.truthy());
}

Pair Evaluator::connective(nb::handle e, nb::handle env, bool is_and) {
    // Both sides are evaluated before anything is decided. There is no short circuit, so an error
    // on the right is raised even where the left side alone would settle the result. If one side
    // is data and the other holds a variable, both go to the lowering together.
    Pair l = operand(req(e, "left"), env);
    Pair r = operand(req(e, "right"), env);
    if (!l.coefs.empty() || !r.coefs.empty() || l.val.is_str() || r.val.is_str()) {
        logic::Lowering* lw = logic::active(*gen_);
        if (lw && !symbolic_value(l.val) && !symbolic_value(r.val)) return lowered_connective(*gen_, *lw, l, r, is_and);
        if (!gen_->allow_symbolic())
            raise_semantic(is_and ? "Non-ground boolean AND outside constraint build context"
                                  : "Non-ground boolean OR outside constraint build context");
        return ground(Value::object(
            new_str(("(" + l.val.text() + (is_and ? ") && (" : ") || (") + r.val.text() + ")"))));
    }
    bool a = l.val.truthy(), b = r.val.truthy();
    return ground_truth(is_and ? (a && b) : (a || b));
}

Pair Evaluator::h_and(nb::handle e, nb::handle env) { return connective(e, env, true); }
Pair Evaluator::h_or(nb::handle e, nb::handle env) { return connective(e, env, false); }

// ---------------------------------------------------------------- literals, conditionals, min/max

Pair Evaluator::h_tuple_literal(nb::handle e, nb::handle env) {
    nb::list out = new_list();
    for (nb::handle x : req(e, "elements")) out.append(tuple_item(x, env, false));
    return ground(Value::object(nb::tuple(out)));
}

Pair Evaluator::h_conditional(nb::handle e, nb::handle env) {
    // The condition must be known from the data. Only the chosen branch is evaluated, so the other
    // may hold something that would fail, such as a division by a parameter that is 0 in this
    // instance. That makes a conditional usable as a guard.
    Pair c = operand(req(e, "condition"), env);
    // A condition decided only at solve time has no branch to take here.
    if (!c.coefs.empty() || c.val.is_str())
        raise_err(Generator::unsupported_type_error(new_str("conditional"), new_str("non-ground condition")));
    return eval(req(e, c.val.truthy() ? "then" : "else"), env);
}

Pair Evaluator::min_max(nb::handle e, nb::handle env, bool is_min) {
    const char* fn = is_min ? "minl()" : "maxl()";
    std::vector<Value> vals;
    nb::object args = get(e, "args");
    if (!args.is_none()) {
        for (nb::handle a : args) {
            Pair p = operand(a, env);
            if (!p.coefs.empty()) raise_semantic(std::string("Non-ground argument in ") + fn);
            double d;
            if (p.val.numeric(d)) {
                vals.push_back(p.val.is_num ? p.val : numeric_value(p.val));
            } else if (p.val.is_str()) {
                // A text is accepted if Python's float() can read it, so '2.5' counts as 2.5; one
                // it cannot read raises the error below in place of Python's ValueError.
                PyObject* f = PyFloat_FromString(p.val.obj.ptr());
                if (!f) {
                    clear_error();
                    raise_semantic("Non-numeric argument '" + p.val.text() + "' in " + fn);
                }
                vals.push_back(Value::number(PyFloat_AS_DOUBLE(f)));
                Py_DECREF(f);
            } else {
                raise_semantic(std::string("Unsupported argument type in ") + fn + ": " +
                               py_str(nb::handle((PyObject*)Py_TYPE(p.val.obj.ptr()))));
            }
        }
    }
    if (vals.empty()) raise_semantic(std::string(fn) + " requires at least one argument");
    // The first of the least (greatest), as Python's min() and max() pick it.
    size_t best = 0;
    // The comparison is strict, so among equal values the earlier stays: for 3, 1, 1 minl() picks
    // the second argument. Values are compared by their doubles, and the winner is returned whole,
    // with the exact number it carries.
    for (size_t i = 1; i < vals.size(); ++i)
        if (is_min ? vals[i].num < vals[best].num : vals[i].num > vals[best].num) best = i;
    return ground(vals[best]);
}

Pair Evaluator::h_minl(nb::handle e, nb::handle env) { return min_max(e, env, true); }
Pair Evaluator::h_maxl(nb::handle e, nb::handle env) { return min_max(e, env, false); }

// ---------------------------------------------------------------- field access

Pair Evaluator::h_field_access(nb::handle e, nb::handle env) {
    // While the base is evaluated the raised depth lets a handler return a record as a dict. For
    // a.b.c the inner access a.b may give a dict, because the outer one is still running. When the
    // outermost access returns, its own scope has ended, so own_handler refuses a dict as the
    // final value of an expression.
    struct FieldScope {
        int& d;
        explicit FieldScope(int& x) : d(x) { ++d; }
        ~FieldScope() { --d; }
    } scope(field_depth);
    nb::object base = req(e, "base"), field = req(e, "field");
    if (debug_on)
        module_logger.debug([&] {
            return "[_eval_field_access] base expr: " + log_text(base) + ", field: " + log_text(field) + ", env: " + log_text(env);
        });
    Pair b = operand(base, env);
    if (!b.coefs.empty())
        raise_semantic("Unsupported field access type: the field '" + py_str(field) + "' of a decision variable");
    nb::object bv = b.val.to_python();
    // The tuple type named on the base node is tried first. Without one, or when it does not
    // resolve the field, the value itself decides: a dict by key, and a tuple by the types that
    // fit it.
    nb::object sem = PyDict_Check(base.ptr()) ? get(base, "sem_type") : nb::none();
    int truthy = PyObject_IsTrue(sem.ptr());
    if (truthy < 0) throw nb::python_error();
    if (truthy) {
        nb::object v = gen_->resolve_tuple_field(sem, field, bv);
        if (!v.is_none()) return ground(Value::object(v));
    }
    if (PyDict_Check(bv.ptr())) {
        if (dict_has(bv, field)) return ground(Value::object(dict_get(bv, field)));
        raise_semantic("Not found: field '" + py_str(field) + "' in the tuple " + py_repr(bv));
    }
    if (PyTuple_Check(bv.ptr())) {
        // A tuple whose type the tree does not name: the one tuple type of
        // its length that has the field decides; none or several is an error.
        nb::object types = gen_->attr_or_none("tuple_types");
        nb::object found;
        int matches = 0;
        if (types.is_valid() && PyDict_Check(types.ptr())) {
            nb::list items = nb::steal<nb::list>(PyDict_Items(types.ptr()));
            if (!items.is_valid()) throw nb::python_error();
            for (nb::handle item : items) {
                nb::handle fields = PyTuple_GET_ITEM(item.ptr(), 1);
                // PyObject_Length gives -1 with an error set for an object that has no length.
                // That cannot equal a tuple's size, so the entry is skipped, and clearing the
                // error keeps it from surfacing in a later call.
                if (PyObject_Length(fields.ptr()) != PyTuple_GET_SIZE(bv.ptr())) {
                    PyErr_Clear();
                    continue;
                }
                nb::object v = gen_->resolve_tuple_field(PyTuple_GET_ITEM(item.ptr(), 0), field, bv);
                if (!v.is_none()) {
                    found = v;
                    ++matches;
                }
            }
        }
        // One fitting type is required. With two types of the same length that both have the
        // field, its position could differ between them, so the reference is refused and the
        // message says why.
        if (matches == 1) return ground(Value::object(found));
        raise_semantic("Not found: field '" + py_str(field) + "' in the tuple " + py_repr(bv) +
                       (matches ? " (several tuple types fit it)" : ""));
    }
    // The base is neither a record nor a tuple here, so the access is kept as text: for a base
    // name p and the field cost it is p['cost'].
    std::string base_str = ast::kind(base) == ast::Kind::Name
                               ? py_str(get(base, "value"))
                               : traverse_expression(*gen_, base);
    return ground(Value::object(new_str((base_str + "['" + py_str(field) + "']"))));
}

// The whole number nearest q, a half to the even one (as Python's round()).
static vantel::rat::i128 round_half_even(const vantel::rat::Rat& q) {
    // For 5/2 the floor f is 2 and the rest is 1/2; f is even, so the result is 2. For 7/2 f is 3,
    // which is odd, and the result is 4. For -5/2 f is -3; the remainder -1 is lifted by the
    // denominator to 1, the rest is again 1/2, and f + 1 gives -2. The lift is needed because % in
    // C++ takes the sign of the dividend, while the floor goes downwards.
    const vantel::rat::i128 f = vantel::rat::floor(q);
    // q - f: p mod q over q
    vantel::rat::i128 m = q.p % q.q;
    if (m < 0) m += q.q;
    const vantel::rat::Rat rest{m, q.q};
    const int c = vantel::rat::cmp(rest, vantel::rat::Rat{1, 2});
    return c < 0 || (c == 0 && f % 2 == 0) ? f : f + 1;
}

// A function of a ground value; of a decision variable it has no linear form.
Pair Evaluator::h_funcall(nb::handle e, nb::handle env) {
    nb::object fname = req(e, "name");
    nb::object args = req(e, "args");
    std::string fn = py_str(fname);
    static const char* const known[] = {"sqrt", "abs", "floor", "ceil", "trunc", "round"};
    // The name is checked before the argument is evaluated, so an unknown function is reported as
    // such whatever it is applied to.
    bool ok = false;
    for (const char* k : known) ok = ok || fn == k;
    if (!ok) raise_semantic("Unsupported function '" + fn + "'");
    vantel::check_list(args, "args");
    if (PyList_GET_SIZE(args.ptr()) != 1)
        raise_semantic("Unsupported function '" + fn + "' with " + int_text(PyList_GET_SIZE(args.ptr())) + " arguments");
    Pair a = operand(nb::borrow(PyList_GET_ITEM(args.ptr(), 0)), env);
    if (!a.coefs.empty())
        raise_semantic("Unsupported function '" + fn +
                       "' of a decision variable: the SciPy generator takes linear expressions of the variables only");
    double x;
    if (!a.val.numeric(x)) raise_semantic("Unsupported function '" + fn + "' of the value " + safe_repr(a.val.to_python()));
    double r;
    // The exact number where the function keeps one (a square root is its double).
    const vantel::rat::Rat q = a.val.is_num ? a.val.exact() : vantel::rat::of_double(x);
    // Starts as "no exact result" and stays so for sqrt. Where it is set, the final result is
    // taken from it and the double computed in the branch is replaced; r from the branch counts
    // only when no exact number is known.
    vantel::rat::Rat rq = vantel::rat::Rat::none();
    if (fn == "sqrt") {
        // std::sqrt would return NaN here, which would then travel silently into coefficients and
        // bounds.
        if (x < 0) raise_semantic("Unsupported function 'sqrt' of the negative number " + float_repr(x));
        r = std::sqrt(x);
    } else if (fn == "abs") {
        r = std::fabs(x);
        rq = vantel::rat::abs(q);
    } else if (fn == "floor") {
        r = std::floor(x);
        if (q.ok()) rq = vantel::rat::Rat::whole(vantel::rat::floor(q));
    } else if (fn == "ceil") {
        r = std::ceil(x);
        if (q.ok()) rq = vantel::rat::Rat::whole(vantel::rat::ceil(q));
    } else if (fn == "trunc") {
        r = std::trunc(x);
        // Cutting towards zero means the floor for positive numbers and the ceiling for negative
        // ones: 7/2 gives 3 and -7/2 gives -3.
        if (q.ok()) rq = vantel::rat::Rat::whole(q.p < 0 ? vantel::rat::ceil(q) : vantel::rat::floor(q));
    } else {
        // Python's round(): halves go to the even neighbour.
        r = std::nearbyint(x);
        // Without an exact argument the double result of nearbyint is used, which sends halves to
        // the even neighbour in the default rounding mode. Both routes therefore follow the same
        // rule.
        rq = q.ok() ? vantel::rat::Rat::whole(round_half_even(q)) : vantel::rat::of_double(r);
    }
    // Of an exact number, the exact result (floor(0.1 * 3 * 10) is 3), rounded once.
    if (fn != "sqrt" && rq.ok()) r = vantel::rat::to_double(rq);
    return ground(Value::rational(r, rq));
}

// ---------------------------------------------------------------- Python-facing handlers

nb::object Evaluator::call_handler_py(const char* kind, nb::handle expr, nb::handle env) {
    check_dict(expr, "expr");
    check_dict(env, "env");
    // Runs the C++ handler directly, with no search for replaced methods. A subclass's _eval_
    // method that calls the one it overrides therefore ends up here; going through dispatch would
    // find the subclass's method again and recurse without end. Since dispatch and own_handler are
    // skipped, the depth guard is entered here and the value comes back as the handler left it.
    // Children still go through eval, replaced handlers included.
    Handler h = handlers()[static_cast<size_t>(ast::kind_named(kind))];
    if (!h) throw nb::attribute_error(kind);
    nb::object keep = live_parent();
    Depth guard(*this);
    return pair_to_py((this->*h)(expr, env));
}

}  // namespace vantel::tarnwick
