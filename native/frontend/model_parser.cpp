// Model files: a recursive-descent parser that builds the syntax tree as
// plain dicts and lists and annotates it on the way.
//
// OPL wants every name declared before use, so the annotation needs no
// second pass: dimensions and iterator ranges are classified by the kind
// of the declaration they name, `sem_type` is set from the declarations
// and the loop variables in scope, uses of `dexpr` names are expanded in
// place, and inline parameter values are evaluated as they are declared.
#include "frontend/model_parser.hpp"
#include "frontend/spines.hpp"
#include "support/work.hpp"

namespace vantel::frontend::detail {

// ======================================================================
// Items
// ======================================================================

nb::dict ModelParser::parse() {
    // Set before the first item is read, because `declare()` consults it to check each new symbol
    // against the data and to take over the data's value. It tells "no data given" (None) from
    // data that is merely empty.
    has_data_ = data_.is_valid();
    while (lex_.peek().kind != Tok::End) {
        vantel::work::tick();  // a long text stops at Ctrl-C and at the deadline as a build does
        parse_item();
    }
    // Waits for the end of the loop: `symbols_` fills in text order, so until then a data name
    // could still belong to a declaration further on.
    check_data_names();
    // Reached with a blank text, or with one that holds only stray semicolons, which
    // `parse_item()` consumes without adding anything.
    if (decls_.size() == 0 && !objective_.is_valid() && constraints_.size() == 0)
        fail("Empty model: the model text has no declarations, no objective and no constraints. Hint: check "
             "that the right file was given and that it holds the model (dvar declarations, an objective "
             "and a subject to { ... } block)",
             lex_.peek().line);
    if (has_data_) warn_model();
    if (pending_script_line_) {
        PyLogger log = PyLogger::get("vantel.frontend");
        // A local copy, so the lambda holds the number itself and not the parser.
        const long line = pending_script_line_;
        log.warning([line] {
            return "Skipping the script block at line " + int_text(line) +
                   ": execute blocks after the model are not run";
        });
    }
    nb::dict tree = new_dict();
    put(tree, "declarations", decls_);
    if (objective_.is_valid()) {
        put(tree, "objective", objective_);
    } else {
        // Feasibility problem; the objective comes from no line of the text.
        nb::dict obj = node(K::Minimize);
        nb::dict zero = node(K::Number);
        put(zero, "value", nb::int_(0));
        put(obj, "expression", zero);
        put(obj, "lineno", 0L);
        put(tree, "objective", obj);
    }
    put(tree, "constraints", constraints_);
    return tree;
}

// What makes a dimension of a decision variable empty ("the range 5..1",
// "the set 'Customers', which is empty"), or "" when it is not empty or
// cannot be told here (the generators report what fails).
std::string ModelParser::empty_dimension(nb::handle dim) {
    // Only hi < lo counts as empty: 5..1 gives "the range 5..1, which is empty", while 3..3 has
    // one element and gives "". The comparison is Python's, so bounds beyond a C integer work too.
    auto span = [&](nb::handle a, nb::handle b, const std::string& name) -> std::string {
        nb::object lo = to_number(a, name, 0), hi = to_number(b, name, 0);
        if (PyObject_RichCompareBool(hi.ptr(), lo.ptr(), Py_LT) != 1) return {};
        return "the range " + (name.empty() ? std::string() : "'" + name + "' = ") + vantel::py_str(lo) + ".." +
               vantel::py_str(hi) + ", which is empty";
    };
    try {
        // The owner and line passed to `eval()` would serve only an error's text, and the handlers
        // below drop such errors, so "" and 0 do.
        if (is_kind(dim, K::RangeIndex)) return span(eval(dim["start"], "", 0), eval(dim["end"], "", 0), "");
        nb::object n = dict_get(dim, "name");
        if (!PyUnicode_Check(n.ptr())) return {};
        const std::string name = text_of(n);
        Symbol* s = find_symbol(name);
        if (!s) return {};
        if (s->kind == K::RangeDeclarationInline)
            return span(eval(s->decl["start"], name, 0), eval(s->decl["end"], name, 0), name);
        nb::object v = symbol_value(*s, name, name, 0);
        // A range that has no inline bounds is expected as a dict with "start" and "end"; a value
        // in another form gives no warning.
        if (s->is_range) {
            if (PyDict_Check(v.ptr()) && item(v, "start") && item(v, "end")) return span(v["start"], v["end"], name);
            return {};
        }
        if (!s->is_set || !(PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyAnySet_Check(v.ptr()))) return {};
        return PyObject_Length(v.ptr()) == 0 ? "the set '" + name + "', which is empty" : std::string();
    } catch (TextError&) {
        return {};
    } catch (nb::python_error&) {
        return {};
    }
}

// Has to run after the whole text is parsed, because `given_twice_` and `labels_twice_` are filled
// on the way. If the Python callable raises, the exception passes through `parse()` and no tree is
// returned.
void ModelParser::warn_model() {
    nb::object warn = nb::module_::import_("vantel").attr("_model_warning");
    for (nb::handle d : decls_) {
        if (!is_kind(d, K::DvarIndexed)) continue;
        nb::object dims = dict_get(d, "dimensions");
        if (!PyList_Check(dims.ptr())) continue;
        for (nb::handle dim : dims) {
            const std::string why = empty_dimension(dim);
            if (why.empty()) continue;
            warn(new_str("The decision variable '" + text_of(d["name"]) + "' (line " + int_text(ast::field_long(d, "lineno")) +
                         ") is declared over " + why + ": it has no elements, and every sum over it is 0. Hint: "
                         "check the bounds of the range or the data of the set"));
            // One empty dimension already leaves the variable without elements, so the first one
            // found is enough: x[1..0][5..1] is reported once, for 1..0.
            break;
        }
    }
    for (const GivenTwice& g : given_twice_)
        warn(new_str("'" + g.name + "' is given a value both in the model (line " + int_text(g.model_line) +
                     ") and in the data" +
                     (g.data_line > 0 ? " (line " + int_text(g.data_line) + " of the .dat file)" : std::string()) +
                     ": the data's value is taken. Hint: give the value in one place; '= ...' in the model's declaration "
                     "takes it from the data"));
    for (const auto& [label, lines] : labels_twice_)
        warn(new_str("The label '" + label + "' is given to two constraints (lines " + int_text(lines.first) +
                     " and " + int_text(lines.second) + "): their rows share one name, and an error or a report "
                     "names either. Hint: give each constraint a label of its own"));
}

// Chooses the parse method from the next token. The token stays in the lexer for that method to
// consume, except `execute`, `minimize` and `maximize`, which are consumed here. The order of the
// tests matters: `;` and `execute` come before the pending-script check, so both may follow a
// skipped script block, while a declaration, an objective or a constraint block may not.
void ModelParser::parse_item() {
    // A copy, since the objective branch still needs the line after `lex_.next()` has moved on.
    const Token t = lex_.peek();
    if (t.punct(";")) {
        lex_.next();
        return;
    }
    if (t.kind == Tok::Ident && t.text == "main" && lex_.peek(1).punct("{"))
        fail("Unsupported main block: a main script controls the solving itself (it may change the data and "
             "solve several times), which is not run; remove it to solve the model once",
             t.line);
    if (t.kind == Tok::Ident && t.text == "execute") {
        parse_script(lex_.next());
        return;
    }
    if (pending_script_line_) {
        fail("Unsupported script block: execute blocks are not supported before or between "
             "model parts (they could change the data or the model)",
             pending_script_line_);
    }
    if (t.kind != Tok::Ident && !t.punct("{")) lex_.fail_at(t, "expected a declaration, an objective or a constraint block");
    static constexpr const char* kExpected = "expected a declaration, an objective or a constraint block";
    if (t.punct("{")) {
        parse_data_decl();
        return;
    }
    const std::string_view w = t.text;
    if (w == "tuple") return parse_tuple_decl();
    if (w == "range") return parse_range_decl();
    if (w == "dvar") return parse_dvar();
    if (w == "dexpr") return parse_dexpr();
    if (w == "minimize" || w == "maximize") {
        lex_.next();
        return parse_objective(w == "maximize", t.line);
    }
    if (w == "subject" || w == "constraints") return parse_constraint_block();
    if (w == "assert") return parse_assert();
    if (w == "constraint")
        fail("Unsupported constraint declaration: label constraints where they are written (ct: ...)", t.line);
    if (w == "using") {
        const Token& engine = lex_.peek(1);
        const std::string name = engine.kind == Tok::Ident ? std::string(engine.text) : std::string();
        if (name == "CP")
            fail("Unsupported directive 'using CP': constraint programming models are not supported; only "
                 "linear and mixed-integer models are",
                 t.line);
        fail("Unsupported directive 'using" + (name.empty() ? std::string() : " " + name) +
                 "': remove it; the solver is chosen when the model is solved (solver='scipy' or 'gurobi')",
             t.line);
    }
    if (w == "include")
        fail("Unsupported 'include': paste the included model text into this file", t.line);
    // A tuple type is recognised only once its own declaration has been parsed; used earlier, its
    // name falls through to the error below.
    if (w == "int" || w == "float" || w == "string" || w == "boolean" || tuple_type(std::string(w))) {
        parse_data_decl();
        return;
    }
    lex_.fail_at(t, kExpected + keyword_hint(std::string(w)));
}

// Expects the keyword to be consumed already. The body is skipped, not interpreted, and its line
// is kept for the warning in `parse()` or the error in `parse_item()`.
void ModelParser::parse_script(const Token& kw) {
    if (lex_.peek().kind == Tok::Ident) lex_.next();  // execute NAME { ... }
    if (!lex_.peek().punct("{")) lex_.fail_at(lex_.peek(), "expected '{'");
    // A block after the objective but before the constraints passes this test; `parse_item()`
    // refuses it when it meets the constraint block.
    if (!objective_.is_valid() && !seen_constraints_) {
        fail("Unsupported " + std::string(kw.text) +
                 " block before the objective: scripts that could change the data or the model are "
                 "not supported",
             kw.line);
    }
    lex_.skip_braced_block();
    if (!pending_script_line_) pending_script_line_ = kw.line;
}

// assert cond;  checked now when its values are known (inline, or from the
// data given); without the data it needs, it is left to the data's owner.
void ModelParser::parse_assert() {
    const long line = lex_.next().line;
    if (peek_word("forall") && lex_.peek(1).punct("("))
        fail("Unsupported 'assert forall': write the check as a count of the failing cases, "
             "assert sum(i in I: !(condition)) 1 == 0;",
             line);
    in_assert_ = true;
    Ex e = [&] {
        // Clears the flag when the lambda is left, whether `parse_expr()` returns or throws, so
        // the steps after it run with the flag off.
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{in_assert_};
        return parse_expr();
    }();
    expect(";");
    check_bool(e, line, "the assertion");
    // Must precede the evaluation, which has no value for a decision variable or an unbound loop
    // variable.
    if (!is_ground(e.node))
        fail("Unsupported assert over decision variables or loop variables: write it as a constraint", line);
    nb::object v;
    try {
        v = eval_top(e.node, "assert", line);
    } catch (const TextError& err) {
        // Recognises the error by how its message begins, so rewording the "Parameter '" message
        // where it is thrown would make a check without data fail here. With data given, the same
        // error is passed on.
        if (!has_data_ && err.message.rfind("Parameter '", 0) == 0) return;  // needs the data
        throw;
    }
    if (!truth(v)) fail("Assertion failed: the data or parameters do not satisfy the assert", line);
}

}  // namespace vantel::frontend::detail

namespace vantel::frontend {

// Each call builds its own parser, so symbols, labels and the evaluation and expansion budgets
// start afresh for each text. With None for `data`, declarations are not checked against data and
// `warn_model()` is not run.
nb::dict parse_model(std::string_view text, nb::handle data, nb::handle data_lines) {
    return detail::ModelParser(text, data, data_lines).parse();
}

}  // namespace vantel::frontend
