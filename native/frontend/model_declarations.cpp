// Model files, the declarations: tuple types, ranges, decision variables,
// dexprs, parameters and sets, with their dimensions and inline values.
#include "frontend/model_parser.hpp"
#include "frontend/spines.hpp"

namespace vantel::frontend::detail {

// Reads `tuple T { key int a; float b; };`. Each field is recorded twice: in s.fields, which
// parse_postfix and parse_set_init later search for names and types, and as a small dict in the
// node's "fields" list. Both keep the order of the source, and tuple literals are matched to
// fields by that order.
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
        // A field may have a tuple type declared earlier. T itself is declared at the end of this
        // method, so a field of type T inside T is not found here and is refused.
        if (!(ftype == "int" || ftype == "float" || ftype == "string" || ftype == "boolean" || tuple_type(ftype)))
            lex_.fail_at(ft, "expected a field type (int, float, string, boolean or a tuple type)");
        Token fname = expect_ident();
        expect(";");
        // Compared with the fields read so far, so the error points at the second use of the name.
        for (auto& f : s.fields)
            if (f.first == fname.text)
                fail("Duplicate field '" + f.first + "' in tuple type '" + std::string(name.text) + "'", fname.line);
        // Must come before the emplace_back below: size() is then the position of the field about
        // to be added. For `key int a; float b; key int c;` key_fields becomes {0, 2}.
        if (key) s.key_fields.push_back(s.fields.size());
        s.fields.emplace_back(std::string(fname.text), ftype);
        nb::dict f = new_dict();
        put(f, "name", new_str(fname.text));
        put(f, "type", new_str(ftype));
        append(fields, f);
    }
    // The semicolon after the closing brace is optional, so the result of accept is ignored.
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

// Reads `range R = ...;`, whose bounds come from the data, or `range R = 1..n;`. The two forms get
// different node kinds, and parse_dims relies on the kind to know whether the declaration has
// "start" and "end" to copy.
void ModelParser::parse_range_decl() {
    const long line = lex_.next().line;  // range
    Token name = expect_ident();
    expect("=");
    nb::object d;
    Symbol s;
    s.line = line;
    s.is_range = true;
    // The members of a range are integers, so code that looks at elem, such as the float test in
    // parse_name, treats a range like an int.
    s.elem = "int";
    if (accept("...")) {
        d = node(K::RangeDeclarationExternal);
        s.kind = K::RangeDeclarationExternal;
    } else {
        const long bl = lex_.line();
        // Bounds are read with parse_add, so they can be sums and products but not bare
        // comparisons or conditions, and the expression ends in front of `..`.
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
    // The three lists of the result run in parallel, one entry per dimension, with an empty
    // iterator name where none was written. `[I][J]` and `[I, J]` give the same result. Named
    // index variables are pushed onto scope_ and left there, so a caller that allows them must cut
    // scope_ back itself, as parse_dvar and parse_dexpr do.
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
            // A name directly followed by `]` or `,` stands for a whole range or set. Anything
            // else, such as `[n..m]` or `[n+1..m]`, starts with an expression and is read as a
            // pair of bounds in the other branch.
            if (first.kind == Tok::Ident && (after.punct("]") || after.punct(","))) {
                std::string nm(first.text);
                lex_.next();
                Symbol* s = find_symbol(nm);
                if (!s) {
                    // A name declared further down gets a message about the order of declarations;
                    // the spelling suggestion is for names without such a declaration.
                    if (const std::string later = after_its_use(nm); !later.empty())
                        fail("Undeclared symbol '" + nm + "' used as a dimension" + later, first);
                    fail("Undeclared symbol '" + nm + "' used as a dimension." + did_you_mean(nm, true), first);
                }
                if (s->is_range) {
                    nb::dict d = node(K::NamedRangeDimension);
                    put(d, "name", new_str(nm));
                    // An inline range has its bounds copied into the dimension, as separate nodes,
                    // so that changing one tree leaves the declaration alone. A range from the
                    // data has no bounds yet and is known by name.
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
                    // Set for the first dimension alone: `[S, R]` records S, while `[R, S]` leaves
                    // first_set as it was.
                    if (out.dimensions.size() == 0) out.first_set = nm;
                } else {
                    fail("Unsupported dimension '" + nm + "': a dimension must be a range or a set", first.line);
                }
                if (!iter.empty()) {
                    // The variable enters the scope after its own dimension has been read. In `[i
                    // in R, j in 1..i]` the bound of j can use i, but no dimension can use its own
                    // variable. Over a set of tuples the variable carries the tuple type's name,
                    // which field access needs.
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
                // The bounds are needed in the dimension and again in the iterator's range; copies
                // keep the two trees from sharing nodes.
                put(r, "start", deep_copy(a.node));
                put(r, "end", deep_copy(b.node));
                rng = r;
                if (!iter.empty()) scope_.push_back({iter, SType::Num, "", false});
            }
            out.dimensions.append(dim);
            out.iterator_names.push_back(iter);
            out.ranges.push_back(rng);
            // A comma stays inside the same brackets. After `]` the outer loop looks for a further
            // `[`.
            if (accept(",")) continue;
            expect("]");
            break;
        }
    }
    return out;
}

// Reads declarations such as `dvar float+ x[i in I] in 0..10;`. The order matters: dimensions
// first, since they bring the index variables into scope, then the bounds that may use them, then
// the scope is cut back before the variable is declared.
void ModelParser::parse_dvar() {
    const long line = lex_.next().line;  // dvar
    Token vt = expect_ident();
    std::string var_type(vt.text);
    if (var_type == "bool") var_type = "boolean";
    if (var_type == "int" || var_type == "float") {
        // The plus becomes part of the type's text, giving "float+" or "int+". A plus after
        // boolean is not accepted here and fails where the name is expected.
        if (accept("+")) var_type += "+";
    } else if (var_type != "boolean") {
        if (var_type == "interval" || var_type == "sequence")
            fail("Unsupported decision variable type '" + var_type + "'", vt.line);
        lex_.fail_at(vt, "expected a variable type (float, float+, int, int+ or boolean)");
    }
    Token name = expect_ident();
    // Remembers how many loop variables were in scope, so that the ones parse_dims adds can be
    // dropped again once the bounds are read.
    const size_t scope_mark = scope_.size();
    Dims dims = parse_dims(true, std::string(name.text));
    nb::object lo, hi;
    if (peek_word("in")) {
        const long bl = lex_.next().line;
        lo = parse_add().node;
        expect("..");
        hi = parse_add().node;
        // The variable being declared is not yet known at this point, so a bound naming it has
        // already failed as an undeclared symbol. This test is for variables declared earlier.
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
                const auto at = static_cast<size_t>(i);
                nb::dict it = new_dict();
                std::string nm = dims.iterator_names[at];
                if (nm.empty()) {
                    // A placeholder that no name of the model can be shadowed by.
                    nm = "__dim" + int_text(i + 1);
                    // A placeholder is taken if it equals a declared symbol, the variable's own
                    // name, which is not in symbols_ yet, or another index of this declaration.
                    // Underscores are added until it is free: `__dim1`, then `__dim1_`.
                    auto taken = [&](const std::string& c) {
                        if (symbols_.count(c) || c == std::string(name.text)) return true;
                        for (auto& other : dims.iterator_names)
                            if (other == c) return true;
                        return false;
                    };
                    while (taken(nm)) nm += "_";
                }
                put(it, "iterator", new_str(nm));
                put(it, "range", dims.ranges[at]);
                iters.append(it);
            }
            put(d, "iterators", iters);
        }
    }
    // lo is set only when `in` was read. Without declared bounds both keys are absent from the
    // node, rather than present with a default.
    if (lo.is_valid()) {
        put(d, "lower_bound", lo);
        put(d, "upper_bound", hi);
    }
    put(d, "lineno", line);
    Symbol s;
    // The kind is read back from the node, so the symbol and its declaration cannot disagree.
    s.kind = ast::kind(d);
    s.is_dvar = true;
    s.line = line;
    s.var_type = var_type;
    // Drops the plus: "float+" and "float" both give "float", "int+" gives "int". The sign
    // restriction survives in var_type.
    s.elem = var_type == "boolean" ? "boolean" : (var_type.rfind("float", 0) == 0 ? "float" : "int");
    // parse_name compares this count with the number of indices given at each use.
    s.ndims = static_cast<int>(dims.dimensions.size());
    s.decl = d;
    declare(std::string(name.text), std::move(s), name.line);
    add_decl(d);
}

// Reads `dexpr float cost[i in I] = ...;`. Besides the node, the symbol keeps the index names and
// the body with its type, because parse_name hands each use to expand_dexpr instead of building a
// reference to the name.
void ModelParser::parse_dexpr() {
    const long line = lex_.next().line;  // dexpr
    Token vt = expect_ident();
    std::string t(vt.text);
    if (t != "int" && t != "float" && t != "boolean") lex_.fail_at(vt, "expected int, float or boolean");
    // A plus after the type is accepted but not kept: `dexpr float+ c` is stored with the type
    // "float".
    accept("+");
    Token name = expect_ident();
    const size_t scope_mark = scope_.size();
    Dims dims = parse_dims(true, std::string(name.text));
    expect("=");
    // The body is read with the index variables in scope and before the name is declared, so a
    // dexpr cannot refer to itself.
    Ex body = parse_expr();
    expect(";");
    scope_.resize(scope_mark);
    Symbol s;
    s.is_dexpr = true;
    s.line = line;
    s.ndims = static_cast<int>(dims.dimensions.size());
    // Unlike a dvar, a dexpr gets no placeholder names. Every dimension must be named, so params
    // has one entry per dimension and the loop further down can pair params[i] with ranges[i].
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
    // An opening brace in front of the type is what marks a set. From there the declaration falls
    // into one of three groups: sets, arrays of tuples, and parameters of a basic type. Each group
    // picks its node kind, and the shared end of the method adds name and line and declares the
    // symbol.
    const long line = lex_.line();
    bool is_set = false;
    std::string elem;
    if (accept("{")) {
        is_set = true;
        Token et = expect_ident();
        elem = std::string(et.text);
        if (!(elem == "int" || elem == "float" || elem == "string" || elem == "boolean" || tuple_type(elem)))
            fail("Undeclared symbol '" + elem + "' used as a set element type" + after_its_use(elem), et);
        expect("}");
    } else {
        Token et = expect_ident();
        elem = std::string(et.text);
        // 'float+' and 'int+' are types of decision variables only: 'dvar' was left out.
        if ((elem == "float" || elem == "int") && lex_.peek().punct("+")) {
            const Token& after = lex_.peek(1);
            // The hint quotes the name the model used; where no name follows the plus, "x" stands
            // in.
            const std::string nm = after.kind == Tok::Ident ? std::string(after.text) : std::string("x");
            lex_.fail_at(lex_.peek(), "expected a name. Hint: '" + elem + "+' is the type of a decision variable: "
                                          "write 'dvar " + elem + "+ " + nm + ";' (a value from the data is '" +
                                          elem + " " + nm + " = ...;')");
        }
    }
    const bool tuple_elem = tuple_type(elem) != nullptr;
    Token name = expect_ident();
    const std::string nm(name.text);
    // Index variables are not allowed here, so parse_dims refuses `c[i in I]` and leaves scope_ as
    // it was.
    Dims dims = parse_dims(false, nm);
    const bool indexed = dims.dimensions.size() > 0;
    nb::object d;
    Symbol s;
    s.line = line;
    s.elem = elem;
    s.ndims = static_cast<int>(dims.dimensions.size());
    bool external_marker = false;
    bool has_init = false;
    // Two flags tell three forms apart: `int n;` sets neither, `int n = ...;` sets both, and `int
    // n = 3;` sets has_init alone.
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
            // The elements come back as a plain Python list of values. The symbol keeps that list,
            // and the tree gets either the list itself or, for tuples, one TupleLiteral node per
            // element.
            nb::object value = parse_set_init(nm, elem, tuple_elem);
            if (tuple_elem) {
                d = node(K::SetOfTuples);
                put(d, "tuple_type", new_str(elem));
                nb::list elements = new_list();
                for (nb::handle tup : value) {
                    nb::dict tl = node(K::TupleLiteral);
                    // PySequence_List returns a new reference, which owned takes over. Each tuple
                    // becomes a list inside the node, while s.value keeps the tuple.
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
        // The index set is the name of the first dimension: `T a[I]` gives "I". Bounds written in
        // place, as in `T a[1..3]`, have no name, and the entry stays None.
        put(d, "index_set", nb::none());
        if (PyObject* dn = item(first, "name")) put(d, "index_set", nb::handle(dn));
        put(d, "dimensions", dims.dimensions);
        s.is_param = true;
    } else {
        if (!(elem == "int" || elem == "float" || elem == "string" || elem == "boolean"))
            fail("Undeclared symbol '" + elem + "' used as a type" + after_its_use(elem), line);
        s.is_param = true;
        // A missing value and an explicit `...` get different node kinds, so later stages can tell
        // them apart even though neither holds a value.
        if (!has_init) {
            d = node(indexed ? K::ParameterExternalIndexed : K::ParameterExternal);
        } else if (external_marker) {
            d = node(indexed ? K::ParameterExternalExplicitIndexed : K::ParameterExternalExplicit);
        } else if (indexed) {
            d = node(K::ParameterInlineIndexed);
            const long vl = lex_.line();
            // The generic forms are recognised before any value is read, so the message can name
            // the construct instead of stopping at a token inside it.
            if (peek_word("all") && lex_.peek(1).punct("("))
                fail("Unsupported generic array initialiser 'all(...)' for '" + nm +
                         "': give the values in the data, or as a list [..] in the model",
                     vl);
            if (lex_.peek().punct("[") && lex_.first_element_holds("|"))
                fail("Unsupported generic array initialiser [... | ...] for '" + nm +
                         "': give the values in the data, or as a list [..] in the model",
                     vl);
            s.value = parse_array_init(nm, elem, s.ndims);
            // The nesting depth has been enforced while reading; this compares the lists with the
            // declared dimensions, starting at dimension 0.
            check_shape(s.value, dims.dimensions, 0, nm, vl);
            put(d, "value", s.value);
        } else {
            d = node(K::ParameterInline);
            const long vl = lex_.line();
            // While in_value_ is set, `div` and `mod` are allowed and function calls stay in the
            // tree unevaluated. eval_value then turns the whole expression into one value of the
            // declared type.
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
    // dims_left counts the list levels still to open. For a two-dimensional `[[1, 2], [3, 4]]` it
    // is 2 at the outer list, 1 at the inner ones and 0 at the numbers.
    if (dims_left > 0 && lex_.peek().punct("[")) {
        lex_.next();
        nb::list out = new_list();
        // The test for `]` comes before each element, so an empty list and a trailing comma as in
        // `[1, 2,]` are both accepted.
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
    // Reached by a value that sits too high, such as `[1, 2]` given for two dimensions: the error
    // points at the 1.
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
        // The size is accounted for before the loop starts, so the charge comes before any element
        // is built. `asSet(2..4)` gives 2, 3, 4, and with the lower bound above the upper one the
        // loop adds nothing.
        spend(span_size(l, h), owner, line);
        for (long long i = l; i <= h; ++i) out.append(nb::int_(i));
        return out;
    }
    if (lex_.peek().kind == Tok::Ident) {
        const Token t = lex_.peek();
        // The current token is a set's name, so an operator would be one token further on: `A
        // union B` is refused by the operator's name, and another identifier gets the general
        // message.
        refuse_set_operator(1, owner);
        lex_.fail_at(t, "expected '{', '...' or asSet(a..b)");
    }
    const long open_line = lex_.line();
    if (lex_.peek().punct("{") && lex_.first_element_holds("|"))
        fail("Unsupported set comprehension {... | ...} for '" + owner +
                 "': give the set in the data or list its elements",
             open_line);
    expect("{");
    // tt is null for sets of plain values and chooses between the two element forms below.
    Symbol* tt = tuple_elems ? tuple_type(elem) : nullptr;
    while (!lex_.peek().punct("}")) {
        const long line = lex_.line();
        if (tt) {
            expect("<");
            nb::list vals = new_list();
            size_t k = 0;
            while (!lex_.peek().punct(">")) {
                // Tested before the value is read, so tt->fields[k] below stays in range.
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
            // Too many values have been refused inside the loop, so a difference here means too
            // few: `<1>` for a type with two fields.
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
    // Duplicates are looked for after conform has been applied, so elements are compared as values
    // of the declared type and not as they were spelled.
    nb::object dup = first_duplicate(out);
    if (dup.is_valid()) fail("Duplicate element " + vantel::py_repr(dup) + " in the set '" + owner + "'", lex_.line());
    if (tt) check_tuple_keys(out, *tt, elem, owner, open_line, false);
    return out;
}

// union, inter, diff, symdiff after a set: refused by name.
void ModelParser::refuse_set_operator(size_t k, const std::string& owner) {
    // k is 0 when the set has been consumed and 1 when its name is still the current token.
    // Callers that know no owner pass an empty one, and the message leaves it out.
    const Token t = lex_.peek(k);
    if (t.kind != Tok::Ident || lex_.peek(k + 1).punct(":")) return;  // not a label of the next statement
    if (t.text == "union" || t.text == "inter" || t.text == "diff" || t.text == "symdiff")
        fail("Unsupported set operator '" + std::string(t.text) + "'" +
                 (owner.empty() ? std::string() : " in '" + owner + "'") +
                 ": give the resulting set in the data, or iterate over each set and filter",
             t.line);
}

}  // namespace vantel::frontend::detail
