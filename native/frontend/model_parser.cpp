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

namespace vantel::frontend::detail {

// ======================================================================
// Items
// ======================================================================

nb::dict ModelParser::parse() {
    has_data_ = data_.is_valid();
    while (lex_.peek().kind != Tok::End) parse_item();
    check_data_names();
    if (decls_.size() == 0 && !objective_.is_valid() && constraints_.size() == 0)
        fail("Empty model: the model text has no declarations, no objective and no constraints. Hint: check "
             "that the right file was given and that it holds the model (dvar declarations, an objective "
             "and a subject to { ... } block)",
             lex_.peek().line);
    if (pending_script_line_) {
        PyLogger log = PyLogger::get("vantel.frontend");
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

void ModelParser::parse_item() {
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
    if (w == "int" || w == "float" || w == "string" || w == "boolean" || tuple_type(std::string(w))) {
        parse_data_decl();
        return;
    }
    lex_.fail_at(t, "expected a declaration, an objective or a constraint block");
}

void ModelParser::parse_script(const Token& kw) {
    if (lex_.peek().kind == Tok::Ident) lex_.next();  // execute NAME { ... }
    if (!lex_.peek().punct("{")) lex_.fail_at(lex_.peek(), "expected '{'");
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
    Ex e = parse_expr();
    expect(";");
    check_bool(e, line, "the assertion");
    if (!is_ground(e.node))
        fail("Unsupported assert over decision variables or loop variables: write it as a constraint", line);
    nb::object v;
    try {
        v = eval_top(e.node, "assert", line);
    } catch (const TextError& err) {
        if (!has_data_ && err.message.rfind("Parameter '", 0) == 0) return;  // needs the data
        throw;
    }
    if (!truth(v)) fail("Assertion failed: the data or parameters do not satisfy the assert", line);
}

void ModelParser::parse_tuple_decl() {
    const long line = lex_.next().line;  // tuple
    Token name = expect_ident();
    expect("{");
    nb::list fields = new_list();
    Symbol s;
    while (!accept("}")) {
        const bool key = peek_word("key");
        if (key) lex_.next();
        Token ft = expect_ident();
        std::string ftype(ft.text);
        if (!(ftype == "int" || ftype == "float" || ftype == "string" || ftype == "boolean" || tuple_type(ftype)))
            lex_.fail_at(ft, "expected a field type (int, float, string, boolean or a tuple type)");
        Token fname = expect_ident();
        expect(";");
        for (auto& f : s.fields)
            if (f.first == fname.text)
                fail("Duplicate field '" + f.first + "' in tuple type '" + std::string(name.text) + "'", fname.line);
        if (key) s.key_fields.push_back(s.fields.size());
        s.fields.emplace_back(std::string(fname.text), ftype);
        nb::dict f = new_dict();
        put(f, "name", new_str(fname.text));
        put(f, "type", new_str(ftype));
        append(fields, f);
    }
    accept(";");
    nb::dict d = node(K::TupleType);
    put(d, "name", new_str(name.text));
    put(d, "fields", fields);
    put(d, "lineno", line);
    s.kind = K::TupleType;
    s.is_tuple_type = true;
    s.line = line;
    s.decl = d;
    declare(std::string(name.text), std::move(s), name.line);
    add_decl(d);
}

void ModelParser::parse_range_decl() {
    const long line = lex_.next().line;  // range
    Token name = expect_ident();
    expect("=");
    nb::object d;
    Symbol s;
    s.line = line;
    s.is_range = true;
    s.elem = "int";
    if (accept("...")) {
        d = node(K::RangeDeclarationExternal);
        s.kind = K::RangeDeclarationExternal;
    } else {
        const long bl = lex_.line();
        Ex a = parse_add();
        check_range_bound(a, bl);
        expect("..");
        Ex b = parse_add();
        check_range_bound(b, bl);
        d = node(K::RangeDeclarationInline);
        put(d, "start", a.node);
        put(d, "end", b.node);
        s.kind = K::RangeDeclarationInline;
    }
    expect(";");
    put(d, "name", new_str(name.text));
    put(d, "lineno", line);
    s.decl = d;
    declare(std::string(name.text), std::move(s), name.line);
    add_decl(d);
}

// Dimensions of a declaration: [1..n], [R], [S], and in dvar/dexpr
// declarations also [i in R].
ModelParser::Dims ModelParser::parse_dims(bool allow_iterators, const std::string& owner) {
    Dims out;
    while (lex_.peek().punct("[")) {
        lex_.next();
        while (true) {
            const Token t = lex_.peek();
            std::string iter;
            if (!allow_iterators && t.kind == Tok::Ident && lex_.peek(1).is("in"))
                fail("Unsupported index binding in the declaration of '" + owner + "' (" + owner + "[" +
                         std::string(t.text) + " in ...]): parameter values computed per index are not "
                         "supported; give the values in the data, or as a list [..] in the model",
                     t.line);
            if (allow_iterators && t.kind == Tok::Ident && lex_.peek(1).is("in")) {
                iter = std::string(t.text);
                lex_.next();
                lex_.next();
            }
            const Token first = lex_.peek();
            nb::object dim;
            nb::object rng;
            const Token after = lex_.peek(1);
            if (first.kind == Tok::Ident && (after.punct("]") || after.punct(","))) {
                std::string nm(first.text);
                lex_.next();
                Symbol* s = find_symbol(nm);
                if (!s) fail("Undeclared symbol '" + nm + "' used as a dimension." + did_you_mean(nm, true), first.line);
                if (s->is_range) {
                    nb::dict d = node(K::NamedRangeDimension);
                    put(d, "name", new_str(nm));
                    if (s->kind == K::RangeDeclarationInline) {
                        put(d, "start", deep_copy(s->decl["start"]));
                        put(d, "end", deep_copy(s->decl["end"]));
                    }
                    dim = d;
                    nb::dict r = node(K::NamedRange);
                    put(r, "name", new_str(nm));
                    rng = r;
                } else if (s->is_set && !s->is_set_array) {
                    nb::dict d = node(K::NamedSetDimension);
                    put(d, "name", new_str(nm));
                    dim = d;
                    nb::dict r = node(K::NamedSet);
                    put(r, "name", new_str(nm));
                    rng = r;
                    if (out.dimensions.size() == 0) out.first_set = nm;
                } else {
                    fail("Unsupported dimension '" + nm + "': a dimension must be a range or a set", first.line);
                }
                if (!iter.empty()) {
                    SType st = s->is_range ? SType::Num : type_of_elem(s->elem, tuple_type(s->elem) != nullptr);
                    scope_.push_back({iter, st, tuple_type(s->elem) ? s->elem : "", s->elem == "float"});
                }
            } else {
                const long bl = first.line;
                Ex a = parse_add();
                check_range_bound(a, bl);
                expect("..");
                Ex b = parse_add();
                check_range_bound(b, bl);
                nb::dict d = node(K::RangeIndex);
                put(d, "start", a.node);
                put(d, "end", b.node);
                dim = d;
                nb::dict r = node(K::RangeSpecifier);
                put(r, "start", deep_copy(a.node));
                put(r, "end", deep_copy(b.node));
                rng = r;
                if (!iter.empty()) scope_.push_back({iter, SType::Num, "", false});
            }
            out.dimensions.append(dim);
            out.iterator_names.push_back(iter);
            out.ranges.push_back(rng);
            if (accept(",")) continue;
            expect("]");
            break;
        }
    }
    return out;
}

void ModelParser::parse_dvar() {
    const long line = lex_.next().line;  // dvar
    Token vt = expect_ident();
    std::string var_type(vt.text);
    if (var_type == "bool") var_type = "boolean";
    if (var_type == "int" || var_type == "float") {
        if (accept("+")) var_type += "+";
    } else if (var_type != "boolean") {
        if (var_type == "interval" || var_type == "sequence")
            fail("Unsupported decision variable type '" + var_type + "'", vt.line);
        lex_.fail_at(vt, "expected a variable type (float, float+, int, int+ or boolean)");
    }
    Token name = expect_ident();
    const size_t scope_mark = scope_.size();
    Dims dims = parse_dims(true, std::string(name.text));
    nb::object lo, hi;
    if (peek_word("in")) {
        const long bl = lex_.next().line;
        lo = parse_add().node;
        expect("..");
        hi = parse_add().node;
        if (mentions_dvar(lo, bl) || mentions_dvar(hi, bl))
            fail("Unsupported bound of '" + std::string(name.text) + "': declared bounds cannot depend on decision "
                 "variables; write a constraint instead",
                 bl);
        for (nb::handle b : {nb::handle(lo), nb::handle(hi)}) check_bound_value(b, std::string(name.text), bl);
    }
    expect(";");
    scope_.resize(scope_mark);
    nb::dict d = node(dims.dimensions.size() ? K::DvarIndexed : K::Dvar);
    put(d, "name", new_str(name.text));
    put(d, "var_type", new_str(var_type));
    if (dims.dimensions.size()) {
        put(d, "dimensions", dims.dimensions);
        // Loop variables are bound by position: positions before the last
        // named one get placeholder names that no model can use.
        int last = -1;
        for (size_t i = 0; i < dims.iterator_names.size(); ++i)
            if (!dims.iterator_names[i].empty()) last = static_cast<int>(i);
        if (last >= 0) {
            nb::list iters = new_list();
            for (int i = 0; i <= last; ++i) {
                nb::dict it = new_dict();
                std::string nm = dims.iterator_names[i];
                if (nm.empty()) {
                    // A placeholder that no name of the model can be shadowed by.
                    nm = "__dim" + int_text(i + 1);
                    auto taken = [&](const std::string& c) {
                        if (symbols_.count(c) || c == std::string(name.text)) return true;
                        for (auto& other : dims.iterator_names)
                            if (other == c) return true;
                        return false;
                    };
                    while (taken(nm)) nm += "_";
                }
                put(it, "iterator", new_str(nm));
                put(it, "range", dims.ranges[i]);
                iters.append(it);
            }
            put(d, "iterators", iters);
        }
    }
    if (lo.is_valid()) {
        put(d, "lower_bound", lo);
        put(d, "upper_bound", hi);
    }
    put(d, "lineno", line);
    Symbol s;
    s.kind = ast::kind(d);
    s.is_dvar = true;
    s.var_type = var_type;
    s.elem = var_type == "boolean" ? "boolean" : (var_type.rfind("float", 0) == 0 ? "float" : "int");
    s.ndims = static_cast<int>(dims.dimensions.size());
    s.decl = d;
    declare(std::string(name.text), std::move(s), name.line);
    add_decl(d);
}

void ModelParser::parse_dexpr() {
    const long line = lex_.next().line;  // dexpr
    Token vt = expect_ident();
    std::string t(vt.text);
    if (t != "int" && t != "float" && t != "boolean") lex_.fail_at(vt, "expected int, float or boolean");
    accept("+");
    Token name = expect_ident();
    const size_t scope_mark = scope_.size();
    Dims dims = parse_dims(true, std::string(name.text));
    expect("=");
    Ex body = parse_expr();
    expect(";");
    scope_.resize(scope_mark);
    Symbol s;
    s.is_dexpr = true;
    s.ndims = static_cast<int>(dims.dimensions.size());
    for (size_t i = 0; i < dims.iterator_names.size(); ++i) {
        if (dims.iterator_names[i].empty())
            fail("Unsupported dexpr '" + std::string(name.text) +
                     "': every dimension of an indexed dexpr needs an index variable (i in R)",
                 name.line);
        s.params.push_back(dims.iterator_names[i]);
    }
    nb::dict d = node(s.ndims ? K::DexprIndexed : K::Dexpr);
    put(d, "name", new_str(name.text));
    put(d, "expression", body.node);
    if (s.ndims) {
        put(d, "dimensions", dims.dimensions);
        nb::list iters = new_list();
        for (size_t i = 0; i < s.params.size(); ++i) {
            nb::dict it = new_dict();
            put(it, "iterator", new_str(s.params[i]));
            put(it, "range", dims.ranges[i]);
            iters.append(it);
        }
        put(d, "iterators", iters);
    }
    put(d, "lineno", line);
    s.kind = ast::kind(d);
    s.body = body.node;
    s.body_type = body.type;
    s.body_tuple = body.tuple;
    s.elem = t;
    s.decl = d;
    declare(std::string(name.text), std::move(s), name.line);
    add_decl(d);
}

// int n = 3;  float c[I] = [...];  {string} S = ...;  T arr[I] = ...;  ...
void ModelParser::parse_data_decl() {
    const long line = lex_.line();
    bool is_set = false;
    std::string elem;
    if (accept("{")) {
        is_set = true;
        Token et = expect_ident();
        elem = std::string(et.text);
        if (!(elem == "int" || elem == "float" || elem == "string" || elem == "boolean" || tuple_type(elem)))
            fail("Undeclared symbol '" + elem + "' used as a set element type", et.line);
        expect("}");
    } else {
        Token et = expect_ident();
        elem = std::string(et.text);
    }
    const bool tuple_elem = tuple_type(elem) != nullptr;
    Token name = expect_ident();
    const std::string nm(name.text);
    Dims dims = parse_dims(false, nm);
    const bool indexed = dims.dimensions.size() > 0;
    nb::object d;
    Symbol s;
    s.line = line;
    s.elem = elem;
    s.ndims = static_cast<int>(dims.dimensions.size());
    bool external_marker = false;
    bool has_init = false;
    if (accept("=")) {
        has_init = true;
        if (accept("...")) external_marker = true;
    }

    if (is_set) {
        s.is_set = true;
        if (indexed) {
            // An array of sets: its values come from the data.
            if (has_init && !external_marker)
                fail("Unsupported inline value for the array of sets '" + nm + "': give it in the data", name.line);
            d = node(K::SetOfTuplesArrayExternal);
            if (tuple_elem) put(d, "tuple_type", new_str(elem));
            put(d, "element_type", new_str(elem));
            put(d, "dimensions", dims.dimensions);
            s.is_set_array = true;
        } else if (!has_init || external_marker) {
            d = node(tuple_elem ? K::SetOfTuplesExternal : K::TypedSetExternal);
            if (tuple_elem) put(d, "tuple_type", new_str(elem));
            else put(d, "element_type", new_str(elem));
        } else {
            nb::object value = parse_set_init(nm, elem, tuple_elem);
            if (tuple_elem) {
                d = node(K::SetOfTuples);
                put(d, "tuple_type", new_str(elem));
                nb::list elements = new_list();
                for (nb::handle tup : value) {
                    nb::dict tl = node(K::TupleLiteral);
                    put(tl, "elements", owned(PySequence_List(tup.ptr())));
                    elements.append(tl);
                }
                put(d, "elements", elements);
            } else {
                d = node(K::TypedSet);
                put(d, "element_type", new_str(elem));
                put(d, "value", value);
            }
            s.value = value;
        }
    } else if (tuple_elem) {
        if (!indexed)
            fail("Unsupported tuple parameter '" + nm + "': declare a set of tuples or a tuple array", name.line);
        if (has_init && !external_marker)
            fail("Unsupported inline value for the tuple array '" + nm + "': give it in the data", name.line);
        d = node(K::TupleArrayExternal);
        put(d, "tuple_type", new_str(elem));
        nb::handle first = dims.dimensions[0];
        put(d, "index_set", nb::none());
        if (PyObject* dn = item(first, "name")) put(d, "index_set", nb::handle(dn));
        put(d, "dimensions", dims.dimensions);
        s.is_param = true;
    } else {
        if (!(elem == "int" || elem == "float" || elem == "string" || elem == "boolean"))
            fail("Undeclared symbol '" + elem + "' used as a type", line);
        s.is_param = true;
        if (!has_init) {
            d = node(indexed ? K::ParameterExternalIndexed : K::ParameterExternal);
        } else if (external_marker) {
            d = node(indexed ? K::ParameterExternalExplicitIndexed : K::ParameterExternalExplicit);
        } else if (indexed) {
            d = node(K::ParameterInlineIndexed);
            const long vl = lex_.line();
            if (peek_word("all") && lex_.peek(1).punct("("))
                fail("Unsupported generic array initialiser 'all(...)' for '" + nm +
                         "': give the values in the data, or as a list [..] in the model",
                     vl);
            if (lex_.peek().punct("[") && lex_.first_element_holds("|"))
                fail("Unsupported generic array initialiser [... | ...] for '" + nm +
                         "': give the values in the data, or as a list [..] in the model",
                     vl);
            s.value = parse_array_init(nm, elem, s.ndims);
            check_shape(s.value, dims.dimensions, 0, nm, vl);
            put(d, "value", s.value);
        } else {
            d = node(K::ParameterInline);
            const long vl = lex_.line();
            in_value_ = true;
            Ex e = parse_expr();
            in_value_ = false;
            s.value = eval_value(e, nm, elem, vl);
            put(d, "value", s.value);
        }
        if (indexed) put(d, "dimensions", dims.dimensions);
        put(d, "param_type", new_str(elem));
    }
    expect(";");
    s.kind = ast::kind(d);
    put(d, "name", new_str(nm));
    put(d, "lineno", line);
    s.decl = d;
    declare(nm, std::move(s), name.line);
    add_decl(d);
}

// [1, 2, [3]]: nested lists of ground values, one level per dimension.
nb::object ModelParser::parse_array_init(const std::string& owner, const std::string& elem, int dims_left) {
    Depth guard(*this, lex_.line());
    if (dims_left > 0 && lex_.peek().punct("[")) {
        lex_.next();
        nb::list out = new_list();
        while (!lex_.peek().punct("]")) {
            out.append(parse_array_init(owner, elem, dims_left - 1));
            if (!accept(",")) break;
        }
        expect("]");
        return out;
    }
    if (dims_left > 0 && lex_.peek().punct("#["))
        fail("Unsupported keyed array value for '" + owner + "' in the model: give it in the data", lex_.line());
    const long line = lex_.line();
    if (dims_left > 0) lex_.fail_at(lex_.peek(), "expected '[' (one list level per dimension)");
    in_value_ = true;
    Ex e = parse_add();
    in_value_ = false;
    return eval_value(e, owner, elem, line);
}

// {1, 2, 3}, {<1, "a">, ...}, asSet(1..n): a list of ground values.
nb::object ModelParser::parse_set_init(const std::string& owner, const std::string& elem, bool tuple_elems) {
    nb::list out = new_list();
    if (peek_word("asSet") && lex_.peek(1).punct("(")) {
        const long line = lex_.line();
        lex_.next();
        lex_.next();
        in_value_ = true;
        Ex a = parse_add();
        expect("..");
        Ex b = parse_add();
        in_value_ = false;
        expect(")");
        nb::object lo = eval_value(a, owner, "int", line), hi = eval_value(b, owner, "int", line);
        long long l = 0, h = 0;
        if (!small_int(lo, l) || !small_int(hi, h)) fail("Unsupported size: asSet bounds of '" + owner + "' are too large", line);
        spend(span_size(l, h), owner, line);
        for (long long i = l; i <= h; ++i) out.append(nb::int_(i));
        return out;
    }
    if (lex_.peek().kind == Tok::Ident) {
        const Token t = lex_.peek();
        refuse_set_operator(1, owner);
        lex_.fail_at(t, "expected '{', '...' or asSet(a..b)");
    }
    const long open_line = lex_.line();
    if (lex_.peek().punct("{") && lex_.first_element_holds("|"))
        fail("Unsupported set comprehension {... | ...} for '" + owner +
                 "': give the set in the data or list its elements",
             open_line);
    expect("{");
    Symbol* tt = tuple_elems ? tuple_type(elem) : nullptr;
    while (!lex_.peek().punct("}")) {
        const long line = lex_.line();
        if (tt) {
            expect("<");
            nb::list vals = new_list();
            size_t k = 0;
            while (!lex_.peek().punct(">")) {
                if (k >= tt->fields.size())
                    fail("Type mismatch in comparison: tuple for '" + owner + "' has more fields than type '" +
                             elem + "'",
                         line);
                in_value_ = true;
                Ex e = parse_add();
                in_value_ = false;
                append(vals, conform(eval_top(e.node, owner, line), tt->fields[k].second, owner, line, false,
                                     {false, &tt->fields[k].first, &elem}));
                ++k;
                if (!accept(",")) break;
            }
            expect(">");
            if (k != tt->fields.size())
                fail("Type mismatch in comparison: tuple for '" + owner + "' has " + int_text(k) +
                         " fields, type '" + elem + "' has " + int_text(tt->fields.size()),
                     line);
            append(out, owned(PyList_AsTuple(vals.ptr())));
        } else {
            in_value_ = true;
            Ex e = parse_add();
            in_value_ = false;
            append(out, conform(eval_top(e.node, owner, line), elem, owner, line, false, {true}));
        }
        if (!accept(",")) break;
    }
    expect("}");
    refuse_set_operator(0, owner);
    nb::object dup = first_duplicate(out);
    if (dup.is_valid()) fail("Duplicate element " + vantel::py_repr(dup) + " in the set '" + owner + "'", lex_.line());
    if (tt) check_tuple_keys(out, *tt, elem, owner, open_line, false);
    return out;
}

// union, inter, diff, symdiff after a set: refused by name.
void ModelParser::refuse_set_operator(size_t k, const std::string& owner) {
    const Token t = lex_.peek(k);
    if (t.kind != Tok::Ident || lex_.peek(k + 1).punct(":")) return;  // not a label of the next statement
    if (t.text == "union" || t.text == "inter" || t.text == "diff" || t.text == "symdiff")
        fail("Unsupported set operator '" + std::string(t.text) + "'" +
                 (owner.empty() ? std::string() : " in '" + owner + "'") +
                 ": give the resulting set in the data, or iterate over each set and filter",
             t.line);
}

void ModelParser::parse_objective(bool maximize, long line) {
    if (objective_.is_valid()) fail("Unsupported second objective: a model has one objective", line);
    const long expr_line = lex_.line();
    Ex e = parse_expr();
    if (e.type == SType::Str || e.type == SType::Tuple || e.type == SType::Set)
        fail("Type mismatch in arithmetic: the objective is " + std::string(type_word(e.type)), expr_line);
    expect(";");
    nb::dict obj = node(maximize ? K::Maximize : K::Minimize);
    put(obj, "expression", e.node);
    put(obj, "lineno", line);
    objective_ = obj;
}

void ModelParser::parse_constraint_block() {
    Token kw = lex_.next();
    if (kw.text == "subject") {
        Token to = expect_ident();
        if (to.text != "to") lex_.fail_at(to, "expected 'subject to'");
    }
    expect("{");
    seen_constraints_ = true;
    parse_statements(constraints_, "}");
    expect("}");
}

// ======================================================================
// Statements
// ======================================================================

void ModelParser::parse_statements(nb::list out, const std::string& close) {
    Depth guard(*this, lex_.line());
    while (!lex_.peek().punct(close)) {
        if (lex_.peek().kind == Tok::End) lex_.fail_at(lex_.peek());
        parse_statement(out);
    }
}

void ModelParser::parse_statement(nb::list out) {
    if (accept(";")) return;
    const Token t = lex_.peek();
    std::string label;
    if (t.kind == Tok::Ident && lex_.peek(1).punct(":")) {
        label = std::string(t.text);
        lex_.next();
        lex_.next();
    }
    // `ct: forall(i in I) c;` names the rows of c after the loop variables.
    if (label.empty()) label = inherited_label_;
    const long line = t.line;  // the statement's first token, its label included
    if (peek_word("forall") && lex_.peek(1).punct("(")) {
        lex_.next();
        lex_.next();
        size_t pushed = 0;
        nb::object filter;
        nb::list iters = parse_iterators(pushed, filter);
        expect(")");
        for (nb::handle it : iters) forall_vars_.push_back(text_of(it["iterator"]));
        nb::dict f = node(K::ForallConstraint);
        put(f, "iterators", iters);
        if (filter.is_valid()) put(f, "index_constraint", filter);
        put(f, "lineno", line);
        nb::list inner = new_list();
        const std::string outer_label = inherited_label_;
        inherited_label_ = label;
        if (accept("{")) {
            parse_statements(inner, "}");
            expect("}");
            put(f, "constraints", inner);
        } else {
            Depth guard(*this, line);
            parse_statement(inner);
            if (inner.size() == 1) put(f, "constraint", inner[0]);
            else put(f, "constraints", inner);
        }
        inherited_label_ = outer_label;
        forall_vars_.resize(forall_vars_.size() - iters.size());
        scope_.resize(scope_.size() - pushed);
        out.append(f);
        return;
    }
    if (peek_word("if") && lex_.peek(1).punct("("))
        fail("Unsupported 'if' statement in constraints: use a forall filter or an implication (=>)", line);
    Ex e = parse_expr();
    if (lex_.peek().punct("="))
        fail("Syntax error at or near token '=': '=' assigns and is no comparison; did you mean '=='? Hint: write an "
             "equality constraint with '==' (x == 3), or use '<=' or '>='",
             lex_.peek().line);
    expect(";");
    const size_t before = out.size();
    statement_nodes(e, line, out);
    if (!label.empty()) {
        for (size_t i = before; i < out.size(); ++i) {
            nb::handle c = out[i];
            if (forall_vars_.empty()) {
                put(c, "label", new_str(label));
            } else {
                nb::dict tpl = new_dict();
                put(tpl, "name", new_str(label));
                nb::list names = new_list();
                for (auto& v : forall_vars_) names.append(new_str(v));
                put(tpl, "iterators", names);
                put(c, "label_template", tpl);
            }
        }
    }
}

nb::object strip_parens(nb::object n) {
    while (is_kind(n, K::Paren)) n = n["expression"];
    return n;
}

bool is_comparison(nb::handle n) {
    if (!is_kind(n, K::Binop)) return false;
    return ast::is_comparison(ast::op(n));
}

nb::dict comparison_to_constraint(nb::handle n) {
    nb::dict c = node(K::Constraint);
    put(c, "op", n["op"]);
    put(c, "left", n["left"]);
    put(c, "right", n["right"]);
    return c;
}

bool is_bool_var(nb::handle n) {
    if (!(is_kind(n, K::Name) || is_kind(n, K::IndexedName))) return false;
    PyObject* st = item(n, "sem_type");
    return st && PyUnicode_Check(st) && PyUnicode_CompareWithASCIIString(st, "boolean") == 0;
}

nb::object ModelParser::implication_side(nb::object n, SType) {
    nb::object inner = strip_parens(n);
    if (is_comparison(inner)) return comparison_to_constraint(inner);
    if (is_bool_var(inner)) {
        nb::dict c = node(K::Constraint);
        put(c, "op", "==");
        put(c, "left", inner);
        nb::dict one = node(K::Number);
        put(one, "value", nb::int_(1));
        put(c, "right", one);
        return c;
    }
    return n;
}

void ModelParser::statement_nodes(const Ex& e, long line, nb::list out) {
    // Every constraint node carries the line of its statement: errors found
    // while it is lowered name that line.
    auto emit = [&](nb::handle c) {
        put(c, "lineno", line);
        append(out, c);
    };
    nb::object n = e.node;
    if (e.chain) {
        emit(comparison_to_constraint(n["left"]));
        emit(comparison_to_constraint(n["right"]));
        return;
    }
    nb::object inner = strip_parens(n);
    if (is_comparison(inner)) {
        emit(comparison_to_constraint(inner));
        return;
    }
    if (is_kind(inner, K::Implies)) {
        nb::dict c = node(K::ImplicationConstraint);
        for (auto [side, from] : {std::pair{"antecedent", "left"}, std::pair{"consequent", "right"}}) {
            nb::object part = implication_side(inner[from], SType::Bool);
            if (is_kind(part, K::Constraint)) put(part, "lineno", line);
            put(c, side, part);
        }
        emit(c);
        return;
    }
    if (e.type != SType::Bool)
        fail("Condition does not evaluate to boolean: a constraint must be a comparison or a logical "
             "expression, found " + std::string(type_word(e.type)),
             line);
    nb::dict c = node(K::Constraint);
    put(c, "op", "==");
    put(c, "left", n);
    nb::dict t = node(K::BooleanLiteral);
    put(t, "value", nb::bool_(true));
    put(c, "right", t);
    emit(c);
}

// ======================================================================
// Expressions
// ======================================================================

Ex ModelParser::parse_expr() {
    Depth guard(*this, lex_.line());
    return parse_implies();
}

Ex ModelParser::parse_implies() {
    Ex l = parse_cond();
    if (!lex_.peek().punct("=>")) return l;
    const long line = lex_.next().line;
    Depth guard(*this, line);
    Ex r = parse_implies();
    check_bool(l, line, "the left side of '=>'");
    check_bool(r, line, "the right side of '=>'");
    nb::dict n = node(K::Implies);
    put(n, "left", l.node);
    put(n, "right", r.node);
    put(n, "sem_type", "boolean");
    return {n, SType::Bool};
}

Ex ModelParser::parse_cond() {
    Ex c = parse_or();
    if (!lex_.peek().punct("?")) return c;
    const long line = lex_.next().line;
    Depth guard(*this, line);
    check_bool(c, line, "the condition of '?'");
    Ex a = parse_cond();
    expect(":");
    Ex b = parse_cond();
    nb::dict n = node(K::Conditional);
    put(n, "condition", c.node);
    put(n, "then", a.node);
    put(n, "else", b.node);
    Ex out{n, a.type == b.type ? a.type : SType::Unknown};
    if (numeric_like(a.type) && numeric_like(b.type)) out.type = a.type == b.type ? a.type : SType::Num;
    out.is_float = a.is_float || b.is_float;
    if (a.type == SType::Tuple && b.type == SType::Tuple && a.tuple == b.tuple) out.tuple = a.tuple;
    if (out.type == SType::Bool) put(n, "sem_type", "boolean");
    return out;
}

Ex ModelParser::parse_or() {
    Ex l = parse_and();
    ChainHold hold;
    while (lex_.peek().punct("||") || peek_word("or")) {
        const long line = lex_.next().line;
        Ex r = parse_and();
        check_bool(l, line, "an operand of '||'");
        check_bool(r, line, "an operand of '||'");
        nb::dict n = node(K::Or);
        put(n, "left", l.node);
        put(n, "right", r.node);
        put(n, "sem_type", "boolean");
        l = {n, SType::Bool};
        hold.step(l.node);
    }
    return l;
}

Ex ModelParser::parse_and() {
    Ex l = parse_cmp();
    ChainHold hold;
    while (lex_.peek().punct("&&") || peek_word("and")) {
        const long line = lex_.next().line;
        Ex r = parse_cmp();
        check_bool(l, line, "an operand of '&&'");
        check_bool(r, line, "an operand of '&&'");
        nb::dict n = node(K::And);
        put(n, "left", l.node);
        put(n, "right", r.node);
        put(n, "sem_type", "boolean");
        l = {n, SType::Bool};
        hold.step(l.node);
    }
    return l;
}

bool cmp_token(const Token& t) {
    return t.punct("==") || t.punct("!=") || t.punct("<=") || t.punct(">=") || t.punct("<") || t.punct(">");
}

Ex ModelParser::parse_cmp() {
    Ex l = parse_add();
    refuse_membership();
    if (!cmp_token(lex_.peek())) return l;
    auto compare = [&](const Ex& a, const Token& op, const Ex& b) {
        bool mismatch = false;
        if (a.type != SType::Unknown && b.type != SType::Unknown) {
            if (numeric_like(a.type)) mismatch = !numeric_like(b.type);
            else mismatch = a.type != b.type || (a.type == SType::Tuple && a.tuple != b.tuple);
        }
        if (mismatch)
            fail("Type mismatch in comparison: " + std::string(type_word(a.type)) + " compared with " +
                     type_word(b.type),
                 op.line);
        nb::dict n = node(K::Binop);
        put(n, "op", new_str(op.text));
        put(n, "left", a.node);
        put(n, "right", b.node);
        put(n, "sem_type", "boolean");
        return n;
    };
    Token op = lex_.next();
    Ex r = parse_add();
    refuse_membership();
    nb::dict first = compare(l, op, r);
    if (!cmp_token(lex_.peek())) return {first, SType::Bool};
    // lo <= e <= hi: two comparisons sharing the middle operand.
    Token op2 = lex_.next();
    Ex r2 = parse_add();
    Ex mid{deep_copy(r.node), r.type, r.is_float, r.tuple};
    nb::dict second = compare(mid, op2, r2);
    if (cmp_token(lex_.peek())) lex_.fail_at(lex_.peek(), "expected at most two comparisons in a row (lo <= e <= hi)");
    nb::dict n = node(K::And);
    put(n, "left", first);
    put(n, "right", second);
    put(n, "sem_type", "boolean");
    Ex out{n, SType::Bool};
    out.chain = true;
    return out;
}

// `e in S`, `e not in S` as a condition: refused by name.
void ModelParser::refuse_membership() {
    const Token& t = lex_.peek();
    const bool in = t.is("in");
    if (!in && !(t.is("not") && lex_.peek(1).is("in"))) return;
    fail(std::string("Unsupported set membership test '") + (in ? "in" : "not in") +
             "': iterate over the set itself (sum(i in S) ..., forall(i in S) ...), or test a 0/1 parameter "
             "indexed by the elements",
         t.line);
}

Ex arith(const char* op, Ex l, Ex r) {
    nb::dict n = node(K::Binop);
    put(n, "op", op);
    put(n, "left", l.node);
    put(n, "right", r.node);
    Ex out{n, SType::Num};
    out.is_float = l.is_float || r.is_float || std::string(op) == "/";
    return out;
}

Ex ModelParser::parse_add() {
    Ex l = parse_mul();
    ChainHold hold;
    while (lex_.peek().punct("+") || lex_.peek().punct("-")) {
        Token op = lex_.next();
        Ex r = parse_mul();
        for (const Ex* e : {&l, &r})
            if (!numeric_like(e->type) && e->type != SType::Unknown)
                fail("Type mismatch in arithmetic: '" + std::string(op.text) + "' applied to " + type_word(e->type),
                     op.line);
        l = arith(op.punct("+") ? "+" : "-", l, r);
        hold.step(l.node);
    }
    return l;
}

Ex ModelParser::parse_mul() {
    Ex l = parse_unary();
    refuse_set_operator(0, "");
    ChainHold hold;
    while (lex_.peek().punct("*") || lex_.peek().punct("/") || lex_.peek().punct("%") || peek_word("div") ||
           peek_word("mod")) {
        Token op = lex_.next();
        std::string o(op.text);
        if (o == "%") o = "mod";
        if ((o == "mod" || o == "div") && !in_value_)
            fail("Unsupported operator '" + o + "' outside parameter values: precompute the value in the data or a parameter",
                 op.line);
        Ex r = parse_unary();
        refuse_set_operator(0, "");
        for (const Ex* e : {&l, &r})
            if (!numeric_like(e->type) && e->type != SType::Unknown)
                fail("Type mismatch in arithmetic: '" + std::string(op.text) + "' applied to " + type_word(e->type),
                     op.line);
        l = arith(o == "mod" ? "mod" : o == "div" ? "div" : o.c_str(), l, r);
        if (o == "mod" || o == "div") l.is_float = false;
        hold.step(l.node);
    }
    return l;
}

Ex ModelParser::parse_unary() {
    const Token t = lex_.peek();
    if (t.punct("-")) {
        lex_.next();
        const Token& nx = lex_.peek();
        if (nx.kind == Tok::Int || nx.kind == Tok::Float) {
            // -3 is the number -3; -3[..] or -3.f cannot follow, so fold here.
            Token num = lex_.next();
            nb::dict n = node(K::Number);
            put(n, "value", number_value(num, true));
            return {n, SType::Num, num.kind == Tok::Float};
        }
        Depth guard(*this, t.line);
        Ex v = parse_unary();
        if (!numeric_like(v.type) && v.type != SType::Unknown)
            fail("Type mismatch in arithmetic: unary '-' applied to " + std::string(type_word(v.type)), t.line);
        if (is_kind(v.node, K::Number)) {
            // -infinity, -maxint: constants fold like literals.
            nb::dict n = node(K::Number);
            put(n, "value", owned(PyNumber_Negative(nb::handle(v.node["value"]).ptr())));
            return {n, SType::Num, v.is_float};
        }
        nb::dict n = node(K::Uminus);
        put(n, "value", v.node);
        return {n, SType::Num, v.is_float};
    }
    if (t.punct("+")) {
        lex_.next();
        Depth guard(*this, t.line);
        return parse_unary();
    }
    if (t.punct("!") || (t.kind == Tok::Ident && t.text == "not")) {
        lex_.next();
        Depth guard(*this, t.line);
        Ex v = parse_unary();
        check_bool(v, t.line, "the operand of '!'");
        nb::dict n = node(K::Not);
        put(n, "value", v.node);
        put(n, "sem_type", "boolean");
        return {n, SType::Bool};
    }
    return parse_postfix();
}

Ex ModelParser::parse_postfix() {
    Ex e = parse_primary();
    while (lex_.peek().punct(".")) {
        lex_.next();
        Token f = expect_ident();
        std::string field(f.text);
        nb::dict n = node(K::FieldAccess);
        put(n, "base", e.node);
        put(n, "field", new_str(field));
        Ex out{n};
        if (e.type == SType::Tuple && !e.tuple.empty()) {
            Symbol* tt = tuple_type(e.tuple);
            bool found = false;
            if (tt) {
                for (const auto& [fname, ft] : tt->fields) {
                    if (fname == field) {
                        found = true;
                        out.type = type_of_elem(ft, tuple_type(ft) != nullptr);
                        out.is_float = ft == "float";
                        if (out.type == SType::Tuple) out.tuple = ft;
                    }
                }
            }
            if (!found)
                fail("Undeclared symbol '" + field + "': tuple type '" + e.tuple + "' has no such field", f.line);
        } else if (e.type != SType::Unknown) {
            fail("Type mismatch in arithmetic: field access '." + field + "' on " + type_word(e.type), f.line);
        }
        if (out.type == SType::Tuple) put(n, "sem_type", new_str(out.tuple));
        if (out.type == SType::Bool) put(n, "sem_type", "boolean");
        e = out;
    }
    return e;
}

Ex ModelParser::parse_primary() {
    const Token t = lex_.peek();
    if (t.kind == Tok::Int || t.kind == Tok::Float) {
        lex_.next();
        nb::dict n = node(K::Number);
        put(n, "value", number_value(t, false));
        return {n, SType::Num, t.kind == Tok::Float};
    }
    if (t.kind == Tok::String) {
        lex_.next();
        nb::dict n = node(K::StringLiteral);
        put(n, "value", new_str(unescape(t)));
        return {n, SType::Str};
    }
    if (t.punct("(")) {
        lex_.next();
        Ex inner = parse_expr();
        expect(")");
        nb::dict n = node(K::Paren);
        put(n, "expression", inner.node);
        if (inner.type == SType::Bool) put(n, "sem_type", "boolean");
        Ex out = inner;
        out.node = n;
        out.chain = false;
        return out;
    }
    if (t.punct("<")) {
        lex_.next();
        Depth guard(*this, t.line);
        nb::list elems = new_list();
        while (!lex_.peek().punct(">")) {
            elems.append(parse_add().node);
            if (!accept(",")) break;
        }
        expect(">");
        nb::dict n = node(K::TupleLiteral);
        put(n, "elements", elems);
        return {n, SType::Tuple};
    }
    if (t.punct("{"))
        fail("Unsupported set written in place: declare the set and use its name", t.line);
    if (t.kind != Tok::Ident) lex_.fail_at(t, "expected a number, a name or '('");
    lex_.next();
    const std::string_view w = t.text;
    if (lex_.peek().punct("(")) {
        if (w == "forall")
            fail("Unsupported 'forall' inside an expression: a forall starts a constraint statement "
                 "(forall(i in I) ...;); inside expressions use sum or min/max",
                 t.line);
        if (w == "all")
            fail("Unsupported generic array 'all(...)': give the values in the data, or as a list [..] in "
                 "the model",
                 t.line);
    }
    if (w == "true" || w == "false") {
        nb::dict n = node(K::BooleanLiteral);
        put(n, "value", nb::bool_(w == "true"));
        return {n, SType::Bool};
    }
    if (w == "infinity" || w == "maxint") {
        nb::dict n = node(K::Number);
        if (w == "infinity") put(n, "value", nb::float_(HUGE_VAL));
        else put(n, "value", nb::int_(2147483647));
        return {n, SType::Num, w == "infinity"};
    }
    if ((w == "sum" || w == "min" || w == "max") && lex_.peek().punct("(")) return parse_aggregate(t);
    if (lex_.peek().punct("(")) return parse_funcall(t);
    return parse_name(t);
}

// sum(i in I: f) e;  min(i in I) e;  min(a, b, ...)
Ex ModelParser::parse_aggregate(const Token& kw) {
    Depth guard(*this, kw.line);
    expect("(");
    if (kw.text != "sum" && !(lex_.peek().kind == Tok::Ident && lex_.peek(1).is("in"))) {
        // min/max over a list of values
        nb::list args = new_list();
        SType type = SType::Unknown;
        bool flt = false;
        while (!lex_.peek().punct(")")) {
            Ex a = parse_expr();
            if (!numeric_like(a.type) && a.type != SType::Unknown)
                fail("Type mismatch in arithmetic: " + std::string(kw.text) + "() of " + type_word(a.type), kw.line);
            type = SType::Num;
            flt = flt || a.is_float;
            args.append(a.node);
            if (!accept(",")) break;
        }
        expect(")");
        if (args.size() == 0)
            fail("Syntax error at or near token ')': expected the arguments of " + std::string(kw.text) + "()", kw.line);
        nb::dict n = node(kw.text == "min" ? K::Minl : K::Maxl);
        put(n, "args", args);
        return {n, type, flt};
    }
    size_t pushed = 0;
    nb::object filter;
    nb::list iters = parse_iterators(pushed, filter);
    expect(")");
    Ex body = parse_mul();
    scope_.resize(scope_.size() - pushed);
    if (!numeric_like(body.type) && body.type != SType::Unknown)
        fail("Type mismatch in arithmetic: " + std::string(kw.text) + " over " + type_word(body.type), kw.line);
    nb::dict n = node(kw.text == "sum" ? K::Sum : kw.text == "min" ? K::MinAgg : K::MaxAgg);
    put(n, "iterators", iters);
    put(n, "expression", body.node);
    if (filter.is_valid()) put(n, "index_constraint", filter);
    return {n, SType::Num, body.is_float};
}

// i in I, j in 1..n, k in Succ[i], a, b in S : filter
nb::list ModelParser::parse_iterators(size_t& pushed, nb::object& filter) {
    nb::list iters = new_list();
    std::vector<Token> pending;
    while (true) {
        if (lex_.peek().punct("<"))
            fail("Unsupported tuple pattern in an iterator: write 'a in Set' and use the fields as a.field",
                 lex_.line());
        Token v = expect_ident();
        if (v.text == "ordered" && lex_.peek().kind == Tok::Ident)
            fail("Unsupported 'ordered' iterators: write 'i in I, j in I: i < j'", v.line);
        if (lex_.peek().punct(",")) {
            lex_.next();
            pending.push_back(v);
            continue;
        }
        const Token in = lex_.next();
        if (!in.is("in")) lex_.fail_at(in, "expected 'in'");
        pending.push_back(v);
        SType type = SType::Unknown;
        std::string tuple;
        bool flt = false;
        nb::object rng = parse_iterator_range(type, tuple, flt);
        for (size_t k = 0; k < pending.size(); ++k) {
            nb::dict it = new_dict();
            put(it, "iterator", new_str(pending[k].text));
            put(it, "range", k + 1 == pending.size() ? rng : deep_copy(rng));
            iters.append(it);
            scope_.push_back({std::string(pending[k].text), type, tuple, flt});
            ++pushed;
        }
        pending.clear();
        if (lex_.peek().punct(":")) {
            // Filters may follow any iterator; several are joined with `and`.
            const long line = lex_.next().line;
            Ex f = parse_expr();
            check_bool(f, line, "the filter");
            if (mentions_dvar(f.node, line))
                fail("Unsupported filter over decision variables: a filter selects index values from the data; "
                     "use a constraint or an implication (=>) instead",
                     line);
            if (filter.is_valid()) {
                nb::dict both = node(K::And);
                put(both, "left", filter);
                put(both, "right", f.node);
                put(both, "sem_type", "boolean");
                filter = both;
            } else {
                filter = f.node;
            }
        }
        if (lex_.peek().punct(",")) {
            lex_.next();
            continue;
        }
        break;
    }
    return iters;
}

nb::object ModelParser::parse_iterator_range(SType& type, std::string& tuple, bool& is_float) {
    const Token t = lex_.peek();
    if (t.kind == Tok::Ident && !find_loop(std::string(t.text))) {
        std::string nm(t.text);
        Symbol* s = find_symbol(nm);
        const Token after = lex_.peek(1);
        if (s && !after.punct("..") && !after.punct("+") && !after.punct("-") && !after.punct("*")) {
            refuse_set_operator(1, "");
            if (s->is_range && !after.punct("[")) {
                lex_.next();
                nb::dict r = node(K::NamedRange);
                put(r, "name", new_str(nm));
                type = SType::Num;
                return r;
            }
            if (s->is_set && !s->is_set_array && !after.punct("[")) {
                lex_.next();
                nb::dict r = node(K::NamedSet);
                put(r, "name", new_str(nm));
                type = type_of_elem(s->elem, tuple_type(s->elem) != nullptr);
                if (type == SType::Tuple) tuple = s->elem;
                is_float = s->elem == "float";
                return r;
            }
            if (s->is_set_array && after.punct("[")) {
                lex_.next();
                std::vector<Ex> idx = parse_index_list();
                if (static_cast<int>(idx.size()) != s->ndims)
                    fail("Wrong number of indices for '" + nm + "': " + int_text(idx.size()) +
                             " given, " + int_text(s->ndims) + " declared",
                         t.line);
                nb::list dims = new_list();
                for (auto& e : idx) dims.append(to_index(e, t.line));
                nb::dict r = node(K::IndexedSet);
                put(r, "name", new_str(nm));
                put(r, "dimensions", dims);
                type = type_of_elem(s->elem, tuple_type(s->elem) != nullptr);
                if (type == SType::Tuple) tuple = s->elem;
                is_float = s->elem == "float";
                return r;
            }
        }
        if (!s && !after.punct("..") && !after.punct("("))
            fail("Undeclared symbol '" + nm + "' used as an iteration range." + did_you_mean(nm, true), t.line);
    }
    const long line = t.line;
    if (t.punct("{"))
        fail("Unsupported iteration over a set written in place: declare the set and iterate over its name", line);
    Ex a = parse_add();
    if (!lex_.peek().punct("..")) {
        if (a.type == SType::Set) lex_.fail_at(lex_.peek(), "expected '..'");
        fail("Unsupported iteration range: iterate over a range (a..b), a declared range or a set", line);
    }
    lex_.next();
    check_range_bound(a, line);
    Ex b = parse_add();
    check_range_bound(b, line);
    nb::dict r = node(K::RangeSpecifier);
    put(r, "start", a.node);
    put(r, "end", b.node);
    type = SType::Num;
    return r;
}

// [e][f] or [e, f]
std::vector<Ex> ModelParser::parse_index_list() {
    std::vector<Ex> out;
    while (lex_.peek().punct("[")) {
        lex_.next();
        while (true) {
            out.push_back(parse_expr());
            if (!accept(",")) break;
        }
        expect("]");
    }
    return out;
}

Ex ModelParser::parse_name(const Token& id) {
    const std::string nm(id.text);
    if (const LoopVar* lv = find_loop(nm)) {
        if (lex_.peek().punct("["))
            fail("Unsupported index expression type: loop variable '" + nm + "' cannot be indexed", id.line);
        nb::dict n = node(K::Name);
        put(n, "value", new_str(nm));
        if (lv->type == SType::Tuple && !lv->tuple.empty()) put(n, "sem_type", new_str(lv->tuple));
        Ex out{n, lv->type, lv->is_float, lv->tuple};
        return out;
    }
    Symbol* s = find_symbol(nm);
    if (!s || s->is_tuple_type) {
        const std::string close = did_you_mean(nm, false);
        fail("Undeclared symbol '" + nm + "'" + (close.empty() ? "" : "." + close), id.line);
    }
    if (s->is_dexpr) {
        std::vector<Ex> args;
        if (lex_.peek().punct("[")) args = parse_index_list();
        return expand_dexpr(*s, args, id.line);
    }
    SType type = SType::Unknown;
    if (s->is_set) type = SType::Set;
    else if (s->is_range) type = SType::Num;
    else type = type_of_elem(s->elem, tuple_type(s->elem) != nullptr);
    const bool flt = s->elem == "float";
    const bool boolean_var = s->is_dvar && s->var_type == "boolean";
    if (lex_.peek().punct("[")) {
        std::vector<Ex> idx = parse_index_list();
        if (s->ndims == 0 && !s->is_set_array)
            fail("Unsupported index expression type: '" + nm + "' is not an array", id.line);
        if (static_cast<int>(idx.size()) != s->ndims)
            fail("Wrong number of indices for '" + nm + "': " + int_text(idx.size()) + " given, " +
                     int_text(s->ndims) + " declared",
                 id.line);
        nb::list dims = new_list();
        for (auto& e : idx) dims.append(to_index(e, id.line));
        nb::dict n = node(K::IndexedName);
        put(n, "name", new_str(nm));
        put(n, "dimensions", dims);
        if (boolean_var) put(n, "sem_type", "boolean");
        if (s->is_set_array) type = SType::Set;
        Ex out{n, type, flt};
        if (type == SType::Tuple) {
            out.tuple = s->elem;
            put(n, "sem_type", new_str(s->elem));
        }
        return out;
    }
    if (s->ndims > 0 && (s->is_dvar || s->is_param))
        fail("Wrong number of indices for '" + nm + "': 0 given, " + int_text(s->ndims) + " declared", id.line);
    nb::dict n = node(K::Name);
    put(n, "value", new_str(nm));
    if (boolean_var) put(n, "sem_type", "boolean");
    Ex out{n, type, flt};
    return out;
}

Ex ModelParser::parse_funcall(const Token& id) {
    const std::string nm(id.text);
    static const char* const kValueOnly[] = {"abs", "floor", "ceil", "round", "card", "minl", "maxl", "trunc"};
    bool value_only = false;
    for (const char* f : kValueOnly)
        if (nm == f) value_only = true;
    if (nm == "minl" || nm == "maxl") value_only = false;  // lists of values are tree nodes
    if (nm != "sqrt" && nm != "minl" && nm != "maxl" && !value_only) fail("Unsupported function '" + nm + "'", id.line);
    Depth guard(*this, id.line);
    expect("(");
    nb::list args = new_list();
    SType t = SType::Num;
    while (!lex_.peek().punct(")")) {
        // card(S) takes a set name.
        if (nm == "card" && lex_.peek().kind == Tok::Ident) {
            Token sn = lex_.next();
            Symbol* s = find_symbol(std::string(sn.text));
            if (!s) fail("Undeclared symbol '" + std::string(sn.text) + "'", sn.line);
            nb::dict n = node(K::Name);
            put(n, "value", new_str(sn.text));
            append(args, n);
            refuse_set_operator(0, "");
        } else {
            Ex a = parse_expr();
            if (!numeric_like(a.type) && a.type != SType::Unknown)
                fail("Type mismatch in arithmetic: " + nm + "() of " + type_word(a.type), id.line);
            args.append(a.node);
        }
        if (!accept(",")) break;
    }
    expect(")");
    if (nm == "minl" || nm == "maxl") {
        nb::dict n = node(nm == "minl" ? K::Minl : K::Maxl);
        put(n, "args", args);
        return {n, t};
    }
    if (args.size() != 1) fail("Unsupported function '" + nm + "' with " + int_text(args.size()) + " arguments", id.line);
    nb::dict n = node(K::Funcall);
    put(n, "name", new_str(nm));
    put(n, "args", args);
    if (nm == "sqrt" && mentions_dvar(args, id.line))
        fail("Unsupported function 'sqrt' over decision variables: sqrt of a variable is not linear; only "
             "linear and mixed-integer models are supported",
             id.line);
    if (in_value_) return {n, t, nm == "sqrt"};
    // Outside parameter values only sqrt stays a call; a ground call is
    // folded into its value now.
    if (is_ground(args)) {
        std::string where = nm + "()";
        nb::object v = eval_top(n, where, id.line);
        nb::dict num = node(K::Number);
        put(num, "value", v);
        return {num, SType::Num, PyFloat_Check(v.ptr()) != 0};
    }
    if (nm != "sqrt")
        fail("Unsupported function '" + nm + "' over decision variables or loop variables: precompute its values "
             "in the data or in a parameter",
             id.line);
    return {n, t, true};
}

}  // namespace vantel::frontend::detail

namespace vantel::frontend {

nb::dict parse_model(std::string_view text, nb::handle data, nb::handle data_lines) {
    return detail::ModelParser(text, data, data_lines).parse();
}

}  // namespace vantel::frontend
