// Model files, expressions: one level per binding strength (implication,
// conditional, the binary logical operators, comparison, sums, products,
// unary operators), then names, aggregates, iterators and function calls.
#include "frontend/model_parser.hpp"
#include "frontend/spines.hpp"

namespace vantel::frontend::detail {

// Entry point for a full expression, starting at the weakest operator. Brackets, function
// arguments and filters come back here, so the nesting of a model's expressions passes through
// this guard. Places that must stop before a comparison sign or `..` call parse_add instead.
Ex ModelParser::parse_expr() {
    Depth guard(*this, lex_.line());
    return parse_implies();
}

// The right side calls this method again, which makes the operator right-associative: `a => b =>
// c` is a => (b => c). Both sides must be conditions, and they are checked once both have been
// read.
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

// Both branches are read at this same level, so `a ? x : b ? y : z` groups as a ? x : (b ? y : z).
// An implication binds more weakly: `a ? b : c => d` has the whole conditional as its left side,
// unless the branch is put in parentheses.
Ex ModelParser::parse_cond() {
    Ex c = parse_logical(0);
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
    // Branches of the same type keep it. Two different number-like types become Num on the next
    // line, and any other mixture stays Unknown, which later checks let pass.
    Ex out{n, a.type == b.type ? a.type : SType::Unknown};
    if (numeric_like(a.type) && numeric_like(b.type)) out.type = a.type == b.type ? a.type : SType::Num;
    out.is_float = a.is_float || b.is_float;
    // With two different tuple types the result is still a tuple but has no type name, and
    // parse_postfix then refuses field access on it.
    if (a.type == SType::Tuple && b.type == SType::Tuple && a.tuple == b.tuple) out.tuple = a.tuple;
    if (out.type == SType::Bool) put(n, "sem_type", "boolean");
    return out;
}

namespace {

// The binary logical operators, weakest first: each level's operands are
// parsed at the next level, the last level's as comparisons. Both are
// left-associative and written as a symbol or a word.
struct LogicalOperator {
    const char* symbol;
    const char* word;
    K kind;
    const char* operand;  // how an operand is named in a type error
};
constexpr LogicalOperator kLogicalLevels[] = {
    {"||", "or", K::Or, "an operand of '||'"},
    {"&&", "and", K::And, "an operand of '&&'"},
};
// Taken from the table's size, so the last-level test in parse_logical follows when a row is
// added.
constexpr size_t kLogicalLevelCount = sizeof kLogicalLevels / sizeof kLogicalLevels[0];

}  // namespace

// Reads one row of the table. For `a || b && c`, level 0 takes a from level 1, sees `||`, and asks
// level 1 again, which returns b && c as one operand.
Ex ModelParser::parse_logical(size_t level) {
    const LogicalOperator& op = kLogicalLevels[level];
    // The last level reads comparisons itself: no frame of its own per level
    // of a deeply nested expression.
    const bool last = level + 1 == kLogicalLevelCount;
    Ex l = last ? parse_cmp() : parse_logical(level + 1);
    ChainHold hold;
    while (lex_.peek().punct(op.symbol) || peek_word(op.word)) {
        // The operator is one token in either spelling, so a single next() consumes `||` as well
        // as `or`.
        const long line = lex_.next().line;
        Ex r = last ? parse_cmp() : parse_logical(level + 1);
        check_bool(l, line, op.operand);
        check_bool(r, line, op.operand);
        nb::dict n = node(op.kind);
        put(n, "left", l.node);
        put(n, "right", r.node);
        put(n, "sem_type", "boolean");
        // The result becomes the left operand of the next turn, so `a || b || c` is built as (a ||
        // b) || c and a long chain grows deep on its left side.
        l = {n, SType::Bool};
        hold.step(l.node);
    }
    return l;
}

bool cmp_token(const Token& t) {
    return t.punct("==") || t.punct("!=") || t.punct("<=") || t.punct(">=") || t.punct("<") || t.punct(">");
}

// Reads a sum, optionally followed by one or two comparisons. Without a comparison sign the
// operand is returned unchanged, with its own type, which is how plain arithmetic passes through
// the logical levels.
Ex ModelParser::parse_cmp() {
    Ex l = parse_add();
    // `in` is not a comparison sign, so without this test `e in S` would end the expression and
    // fail later with a less helpful message. It is repeated after the right operand for the same
    // reason.
    refuse_membership();
    if (!cmp_token(lex_.peek())) return l;
    auto compare = [&](const Ex& a, const Token& op, const Ex& b) {
        bool mismatch = false;
        // An Unknown side matches everything. Number-like types may be mixed with each other;
        // otherwise the types must be equal, and tuples must also have the same type name.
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
    // In `0 <= x <= 10` the x belongs to both comparisons. The second one gets a copy, so no node
    // has two parents in the tree.
    Ex mid{deep_copy(r.node), r.type, r.is_float, r.tuple};
    nb::dict second = compare(mid, op2, r2);
    if (cmp_token(lex_.peek())) lex_.fail_at(lex_.peek(), "expected at most two comparisons in a row (lo <= e <= hi)");
    nb::dict n = node(K::And);
    put(n, "left", first);
    put(n, "right", second);
    put(n, "sem_type", "boolean");
    Ex out{n, SType::Bool};
    // Marks a double comparison written without parentheses; parse_primary clears the flag when it
    // wraps an expression in them.
    out.chain = true;
    return out;
}

// `e in S`, `e not in S` as a condition: refused by name.
void ModelParser::refuse_membership() {
    const Token& t = lex_.peek();
    // `not in` is two tokens, so `not` alone is no match and the method returns without consuming
    // anything.
    const bool in = t.is("in");
    if (!in && !(t.is("not") && lex_.peek(1).is("in"))) return;
    fail(std::string("Unsupported set membership test '") + (in ? "in" : "not in") +
             "': iterate over the set itself (sum(i in S) ..., forall(i in S) ...), or test a 0/1 parameter "
             "indexed by the elements",
         t.line);
}

// Builds the node for a binary operation without checking types; parse_add and parse_mul do that
// first. A quotient counts as float even for two integers, so `4 / 2` is float while `4 * 2` is
// not.
Ex arith(const char* op, Ex l, Ex r) {
    nb::dict n = node(K::Binop);
    put(n, "op", op);
    put(n, "left", l.node);
    put(n, "right", r.node);
    Ex out{n, SType::Num};
    out.is_float = l.is_float || r.is_float || std::string(op) == "/";
    return out;
}

// Reads products joined by plus and minus, grouped from the left: `10 - 3 - 2` is (10 - 3) - 2.
// Ranges and tuple elements are read from this level because it stops at `..`, `,`, `<` and `>`.
Ex ModelParser::parse_add() {
    Ex l = parse_mul();
    ChainHold hold;
    while (lex_.peek().punct("+") || lex_.peek().punct("-")) {
        Token op = lex_.next();
        Ex r = parse_mul();
        // Both sides are checked at each operator. An Unknown type is let through, since nothing
        // is known against it.
        for (const Ex* e : {&l, &r})
            if (!numeric_like(e->type) && e->type != SType::Unknown)
                fail("Type mismatch in arithmetic: '" + std::string(op.text) + "' applied to " + type_word(e->type),
                     op.line);
        l = arith(op.punct("+") ? "+" : "-", l, r);
        hold.step(l.node);
    }
    return l;
}

// Works like parse_add, one level tighter. It is also the level at which parse_aggregate reads the
// body of a sum.
Ex ModelParser::parse_mul() {
    Ex l = parse_unary();
    // In `A union B` the name A is read as a factor and the operator is the next token, so this is
    // the first place where it can be refused by name. The same test follows each later factor.
    refuse_set_operator(0, "");
    ChainHold hold;
    while (lex_.peek().punct("*") || lex_.peek().punct("/") || lex_.peek().punct("%") || peek_word("div") ||
           peek_word("mod")) {
        Token op = lex_.next();
        std::string o(op.text);
        // `%` is treated as `mod` from here on, so it falls under the same restriction. The type
        // error below still quotes the operator as it was typed.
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
        // arith marks the result as float when an operand is; for these two operators the mark is
        // taken back.
        if (o == "mod" || o == "div") l.is_float = false;
        hold.step(l.node);
    }
    return l;
}

// The prefix operators bind tighter than every binary one: `-a * b` is (-a) * b, and `!a == b` is
// (!a) == b, so negating a comparison needs parentheses.
Ex ModelParser::parse_unary() {
    const Token t = lex_.peek();
    if (t.punct("-")) {
        lex_.next();
        const Token& nx = lex_.peek();
        if (nx.kind == Tok::Int || nx.kind == Tok::Float) {
            // -3 is the number -3; -3[..] or -3.f cannot follow, so fold here.
            Token num = lex_.next();
            nb::dict n = node(K::Number);
            // The sign is passed on with the literal, so number and sign are converted together
            // and no unary node is made.
            put(n, "value", number_value(num, true));
            if (nb::object exact = spelled(num, true); exact.is_valid()) put(n, "exact", exact);
            return {n, SType::Num, num.kind == Tok::Float};
        }
        Depth guard(*this, t.line);
        Ex v = parse_unary();
        if (!numeric_like(v.type) && v.type != SType::Unknown)
            fail("Type mismatch in arithmetic: unary '-' applied to " + std::string(type_word(v.type)), t.line);
        // An operand that is already a Number is folded: `- -3` gives 3, and so does the minus in
        // front of a call that parse_funcall has reduced to its value. A number in parentheses is
        // a Paren node, so `-(3)` becomes a Uminus.
        if (is_kind(v.node, K::Number)) {
            // -infinity, -maxint: constants fold like literals.
            nb::dict n = node(K::Number);
            put(n, "value", owned(PyNumber_Negative(nb::handle(v.node["value"]).ptr())));
            // The number spelled, negated as well.
            nb::object exact = dict_get(v.node, "exact");
            // "exact" is either a Python integer, negated as a number, or text, where the sign is
            // switched: "0.1" becomes "-0.1", and "-0.1" becomes "0.1". If there is none, the new
            // node has none either.
            if (exact.is_valid() && PyLong_Check(exact.ptr())) put(n, "exact", owned(PyNumber_Negative(exact.ptr())));
            else if (exact.is_valid() && PyUnicode_Check(exact.ptr())) {
                const std::string text(str_view(exact));
                put(n, "exact", new_str(text[0] == '-' ? text.substr(1) : "-" + text));
            }
            return {n, SType::Num, v.is_float};
        }
        nb::dict n = node(K::Uminus);
        put(n, "value", v.node);
        return {n, SType::Num, v.is_float};
    }
    // A unary plus leaves no node behind; the operand is returned as it is.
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

// Each turn makes the previous result the base of the next field access, and the field's type
// becomes the type to check against. In `a.b.c` the type of b must therefore be a tuple type that
// has a field c.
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
        // Three cases: a tuple of known type has its field looked up, an Unknown base accepts any
        // field and the result stays unresolved, and everything else is refused, including a tuple
        // literal, which has no type name.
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
                fail("Undeclared symbol '" + field + "': tuple type '" + e.tuple + "' has no such field" +
                         (tt ? field_hint(field, tt->fields) : std::string()),
                     f);
        } else if (e.type != SType::Unknown) {
            fail("Type mismatch in arithmetic: field access '." + field + "' on " + type_word(e.type), f.line);
        }
        // The node records the type for later stages: the tuple type's name for a tuple field,
        // "boolean" for a condition, and nothing for the rest.
        if (out.type == SType::Tuple) put(n, "sem_type", new_str(out.tuple));
        if (out.type == SType::Bool) put(n, "sem_type", "boolean");
        e = out;
    }
    return e;
}

// Decides by the first token. Literals and brackets come first; then the identifiers with a fixed
// meaning are tested before the lookup in parse_name, so a declaration cannot change what they
// stand for.
Ex ModelParser::parse_primary() {
    const Token t = lex_.peek();
    if (t.kind == Tok::Int || t.kind == Tok::Float) {
        lex_.next();
        nb::dict n = node(K::Number);
        put(n, "value", number_value(t, false));
        if (nb::object exact = spelled(t, false); exact.is_valid()) put(n, "exact", exact);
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
        // Parentheses stay in the tree as a node of their own. The type, float mark and tuple name
        // of the inner expression carry over, so `(t).f` is checked just like `t.f`.
        nb::dict n = node(K::Paren);
        put(n, "expression", inner.node);
        if (inner.type == SType::Bool) put(n, "sem_type", "boolean");
        Ex out = inner;
        out.node = n;
        out.chain = false;
        return out;
    }
    // Where an operand is expected, `<` opens a tuple. Its elements are read with parse_add, which
    // does not consume `>`; with parse_expr the closing sign would be taken for a comparison.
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
    // These two words are refused only in front of an opening parenthesis. Otherwise they go on as
    // names, and parse_name has a hint for a bare forall.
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
        // infinity is a float and maxint an integer, 2147483647 or 2^31 - 1. Both are Number
        // nodes, so a minus in front of them is folded by parse_unary.
        nb::dict n = node(K::Number);
        if (w == "infinity") put(n, "value", nb::float_(HUGE_VAL));
        else put(n, "value", nb::int_(2147483647));
        return {n, SType::Num, w == "infinity"};
    }
    // Without a parenthesis the three words go on to parse_name, where min and max are ordinary
    // names and sum gets a hint.
    if ((w == "sum" || w == "min" || w == "max") && lex_.peek().punct("(")) return parse_aggregate(t);
    if (lex_.peek().punct("(")) return parse_funcall(t);
    return parse_name(t);
}

// sum(i in I: f) e;  min(i in I) e;  min(a, b, ...)
Ex ModelParser::parse_aggregate(const Token& kw) {
    Depth guard(*this, kw.line);
    expect("(");
    // min and max have two forms, told apart by the first two tokens: a name followed by `in`
    // starts a loop, as in `min(i in I) c[i]`, and anything else is a list of values, as in
    // `min(a, b, 3)`. A sum is always read as a loop.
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
    // The loop variables are put in scope here and stay there while the body is read; pushed says
    // how many to remove afterwards.
    nb::list iters = parse_iterators(pushed, filter);
    expect(")");
    // The body ends at the first plus or minus: `sum(i in I) a[i] * b + c` is the sum of the
    // products, plus c once. Parentheses are needed to bring c inside.
    Ex body = parse_mul();
    scope_.resize(scope_.size() - pushed);
    if (!numeric_like(body.type) && body.type != SType::Unknown)
        fail("Type mismatch in arithmetic: " + std::string(kw.text) + " over " + type_word(body.type), kw.line);
    nb::dict n = node(kw.text == "sum" ? K::Sum : kw.text == "min" ? K::MinAgg : K::MaxAgg);
    put(n, "iterators", iters);
    put(n, "expression", body.node);
    if (filter.is_valid()) put(n, "index_constraint", filter);
    // A min or max that involves decision variables, and every sum, skips this block and stays a
    // loop node.
    if (kw.text != "sum" && !mentions_dvar(n, kw.line)) {
        // The back ends take no min or max over loops: one over values is
        // their number, known once the data are.
        if (!is_ground(n) && !in_value_ && !in_assert_)
            fail("Unsupported " + std::string(kw.text) + "(...) over values that depend on an enclosing loop's "
                     "variable: it is taken over values known when the model is read. Hint: give the values in the "
                     "data (a parameter indexed by that loop variable)",
                 kw.line);
        // With the data at hand the loop is replaced by its value, so `min(i in I) c[i]` over the
        // values 4, 2 and 7 becomes the number 2. Without data the node is kept.
        if (has_data_ && is_ground(n)) {
            // One past the evaluation's budget is left to the back ends, which bound the work of its loops.
            const long long steps = eval_steps_;
            try {
                nb::dict number = node(K::Number);
                put(number, "value", eval_top(n, std::string(kw.text) + "(...)", kw.line));
                return {number, SType::Num, body.is_float};
            } catch (const TextError& e) {
                // Only the error about size is absorbed; others are passed on. The step count is
                // put back, so the abandoned attempt is not charged to later evaluations, and the
                // loop node is returned below.
                if (e.message.rfind("Unsupported size", 0) != 0) throw;
                eval_steps_ = steps;
            }
        }
    }
    return {n, SType::Num, body.is_float};
}

// i in I, j in 1..n, k in Succ[i], a, b in S : filter
nb::list ModelParser::parse_iterators(size_t& pushed, nb::object& filter) {
    // Fills one list of iterators, adds their variables to scope_, and counts them in pushed for
    // the caller to remove. Since the scope grows from left to right, a range may use the
    // variables before it, as in `i in I, j in 1..i`.
    nb::list iters = new_list();
    std::vector<Token> pending;
    while (true) {
        if (lex_.peek().punct("<"))
            fail("Unsupported tuple pattern in an iterator: write 'a in Set' and use the fields as a.field",
                 lex_.line());
        Token v = expect_ident();
        if (v.text == "ordered" && lex_.peek().kind == Tok::Ident)
            fail("Unsupported 'ordered' iterators: write 'i in I, j in I: i < j'", v.line);
        // In `a, b in S` the names wait in pending until the range they share has been read.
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
            // Names sharing a range each get a node of their own: the last one takes the original
            // and the others take copies.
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
            // Tested with the variables of this iterator already in scope, so a filter can use
            // them and those to its left, but not the ones that follow.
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

// Returns the range node and reports through the reference arguments what the loop variable will
// be. For ranges only type is set; tuple and is_float keep the caller's initial values, which for
// parse_iterators are empty and false.
nb::object ModelParser::parse_iterator_range(SType& type, std::string& tuple, bool& is_float) {
    const Token t = lex_.peek();
    // A loop variable hides a declared symbol of the same name. It cannot be a range or set by
    // itself, so it goes on to be read as part of a bound, as in `i..n`.
    if (t.kind == Tok::Ident && !find_loop(std::string(t.text))) {
        std::string nm(t.text);
        Symbol* s = find_symbol(nm);
        const Token after = lex_.peek(1);
        // A name followed by `..` or one of these operators is the beginning of a lower bound, as
        // in `n+1..m`, even though it is a declared symbol. The whole is then read as two bounds
        // at the end of the method.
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
            // An element of an array of sets, as in `k in Succ[i]`. The index list must match the
            // declared number of dimensions, and the variable takes the element type of the sets.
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
        // For an unknown name standing alone the message can speak of an iteration range. In front
        // of `..` or `(` it is left to parse_add, which reports it as part of an expression.
        if (!s && !after.punct("..") && !after.punct("(")) {
            if (const std::string later = after_its_use(nm); !later.empty())
                fail("Undeclared symbol '" + nm + "' used as an iteration range" + later, t);
            fail("Undeclared symbol '" + nm + "' used as an iteration range." + did_you_mean(nm, true), t);
        }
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
    // The indices are collected flat: `x[i][j]` and `x[i, j]` both give two entries. Callers
    // compare the length with the declared number of dimensions.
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

// Looks a name up from the inside out: loop variables first, then declared symbols. A dexpr is
// replaced by its expansion, while the other symbols become a Name or, with indices, an
// IndexedName.
Ex ModelParser::parse_name(const Token& id) {
    const std::string nm(id.text);
    // parse_primary has already handled a sum or forall followed by a parenthesis, so here the
    // parenthesis is absent. A model that declares a symbol or loop variable with this name gets
    // ordinary treatment.
    if ((nm == "sum" || nm == "forall") && !find_loop(nm) && !find_symbol(nm))
        lex_.fail_at(lex_.peek(), "expected '(' after '" + nm + "'. Hint: write the loops of " + nm +
                                      " in parentheses: " + nm + "(p in Plants) ...");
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
    // The name of a tuple type is not a value, so using it in an expression is reported like an
    // unknown name.
    if (!s || s->is_tuple_type) {
        if (const long later = declared_later(nm))
            fail("Undeclared symbol '" + nm + "' at line " + int_text(id.line) + ": it is declared at line " +
                     int_text(later) + ", after its use. Hint: move the declaration of '" + nm +
                     "' above its first use (a model is read from top to bottom)",
                 id);
        const std::string close = did_you_mean(nm, false);
        fail("Undeclared symbol '" + nm + "'" + (close.empty() ? "" : "." + close), id);
    }
    if (s->is_dexpr) {
        std::vector<Ex> args;
        // Without brackets the argument list is empty, which is the normal case for a dexpr
        // without dimensions.
        if (lex_.peek().punct("[")) args = parse_index_list();
        return expand_dexpr(*s, args, id.line);
    }
    SType type = SType::Unknown;
    // A set used by name has the type Set, which differs from the type of its elements. The other
    // symbols take the type of their elements, also when they are arrays, because an index
    // follows.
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
    // A variable or parameter with dimensions cannot be used as a whole; `x` alone is refused
    // where `x[i]` is meant.
    if (s->ndims > 0 && (s->is_dvar || s->is_param))
        fail("Wrong number of indices for '" + nm + "': 0 given, " + int_text(s->ndims) + " declared", id.line);
    nb::dict n = node(K::Name);
    put(n, "value", new_str(nm));
    if (boolean_var) put(n, "sem_type", "boolean");
    Ex out{n, type, flt};
    return out;
}

// Accepts a fixed list of functions and then picks one of three outcomes: a list node for minl and
// maxl, an unevaluated call inside parameter values and for sqrt over loop variables, or the
// computed number when the argument is known.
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
            if (lex_.peek().punct("["))
                fail("Unsupported argument of card(): an element of an array of sets (card(" + std::string(sn.text) +
                         "[...])); count its elements with sum(e in " + std::string(sn.text) + "[...]) 1",
                     sn.line);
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
    // Returned before the test for a single argument, since these two take a list.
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
    // Inside a parameter value the complete expression is evaluated by the caller, so the call can
    // stay as it is.
    if (in_value_) return {n, t, nm == "sqrt"};
    // Outside parameter values only sqrt stays a call; a ground call is
    // folded into its value now.
    if (is_ground(args)) {
        std::string where = nm + "()";
        nb::object v = eval_top(n, where, id.line);
        nb::dict num = node(K::Number);
        put(num, "value", v);
        // Whether the result is float is read from the computed value itself and not assumed from
        // the function.
        return {num, SType::Num, PyFloat_Check(v.ptr()) != 0};
    }
    if (nm != "sqrt")
        fail("Unsupported function '" + nm + "' over decision variables or loop variables: precompute its values "
             "in the data or in a parameter",
             id.line);
    // What is left is sqrt of an expression with loop variables, for example `sqrt(i)` inside a
    // sum: it has no single value yet, so the call is kept and marked as float.
    return {n, t, true};
}

}  // namespace vantel::frontend::detail
