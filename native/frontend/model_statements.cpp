// Model files, the objective and the constraints: constraint blocks,
// labelled and forall statements, and how a logical expression becomes
// constraint nodes.
#include "frontend/model_parser.hpp"
#include "frontend/spines.hpp"
#include "support/work.hpp"

namespace vantel::frontend::detail {

// Any type other than string, tuple or set passes the check below. objective_ is set last, once
// the closing semicolon has been read, and being set is what makes a second objective an error.
void ModelParser::parse_objective(bool maximize, long line) {
    if (objective_.is_valid()) fail("Unsupported second objective: a model has one objective", line);
    // Read before the expression is parsed, so a type error names the line where the expression
    // starts, not the one where it ends.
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
    // Set before the statements are read, so it already holds while they are parsed.
    seen_constraints_ = true;
    parse_statements(constraints_, "}");
    expect("}");
}

// The closing token is only peeked at here; the caller consumes it.
void ModelParser::parse_statements(nb::list out, const std::string& close) {
    Depth guard(*this, lex_.line());
    while (!lex_.peek().punct(close)) {
        // Without this test, text that ends before the closing token would never satisfy the loop
        // condition.
        if (lex_.peek().kind == Tok::End) lex_.fail_at(lex_.peek());
        vantel::work::tick();
        parse_statement(out);
    }
}

// Names the labelled constraint an error arose in as the generators name a
// refusal: the label, with the enclosing loop variables for an instance (ct[i]).
void ModelParser::name_constraint(TextError& err, const std::string& label) const {
    // A name the error already carries is kept, and without a label the error stays unnamed.
    if (!err.constraint.empty() || label.empty()) return;
    err.constraint = label;
    if (forall_vars_.empty()) return;
    err.constraint += '[';
    // Label ct inside loops over i and j gives ct[i,j].
    for (size_t i = 0; i < forall_vars_.size(); ++i) err.constraint += (i ? "," : "") + forall_vars_[i];
    err.constraint += ']';
}

// Runs after the header failed to parse, so it rewinds to just behind the opening parenthesis and
// finds the end of the header by counting parentheses alone. The lexer is left wherever the scan
// stops, which is harmless only because the caller rethrows. The result is empty when no label
// follows.
std::string ModelParser::label_after_header(const Lexer::State& header) {
    lex_.restore(header);
    try {
        for (;;) {
            // The count starts at 1 because the opening parenthesis is already consumed: for "i in
            // 1..(n+1))" it goes 1, 2, 1, 0.
            for (long depth = 1; depth > 0;) {
                const Token t = lex_.next();
                if (t.kind == Tok::End) return {};
                if (t.punct("(")) ++depth;
                else if (t.punct(")")) --depth;
            }
            // In "forall(i in I) forall(j in J) ct:" the label follows the last header, so each
            // further one is entered past its parenthesis and skipped the same way.
            if (!peek_word("forall") || !lex_.peek(1).punct("(")) break;
            lex_.next();
            lex_.next();
        }
        if (lex_.peek().kind == Tok::Ident && lex_.peek(1).punct(":")) return std::string(lex_.peek().text);
    } catch (TextError&) {
        // Text the lexer refuses further on: no label is read past it.
    }
    return {};
}

// Appends a varying number of nodes to out: none for a lone semicolon, one for a forall, two for a
// chained comparison.
void ModelParser::parse_statement(nb::list out) {
    if (accept(";")) return;
    const Token t = lex_.peek();
    std::string label;
    if (t.kind == Tok::Ident && lex_.peek(1).punct(":")) {
        label = std::string(t.text);
        lex_.next();
        lex_.next();
        // emplace keeps the line of the first use; a repeated label is recorded with both lines
        // instead of failing here. Inherited labels do not pass through this step, so a labelled
        // forall does not count its own label twice.
        auto [first, fresh] = labels_.emplace(label, t.line);
        if (!fresh) labels_twice_.push_back({label, {first->second, t.line}});
        if (lex_.peek().punct("{"))
            lex_.fail_at(lex_.peek(), "a label names one constraint, not a block. Hint: write the label inside the "
                                      "block, before its constraint: forall(i in I) { " + label + ": x[i] <= 1; }");
    }
    // `ct: forall(i in I) c;` names the rows of c after the loop variables.
    if (label.empty()) label = inherited_label_;
    const long line = t.line;  // the statement's first token, its label included
    if (peek_word("forall") && !lex_.peek(1).punct("("))
        lex_.fail_at(lex_.peek(1), "expected '(' after 'forall'. Hint: write the loops of a forall in parentheses, "
                                   "and its label before it or after them: forall(p in Plants) ctSupply: ...");
    if (peek_word("forall") && lex_.peek(1).punct("(")) {
        lex_.next();
        lex_.next();
        size_t pushed = 0;
        nb::object filter;
        // Saved just behind the opening parenthesis, the position label_after_header expects to
        // start from.
        const Lexer::State header = lex_.save();
        nb::list iters = [&] {
            try {
                return parse_iterators(pushed, filter);
            } catch (TextError& err) {
                // `forall(i in I: ...) ct: ...` names its rows after the header.
                name_constraint(err, label.empty() ? label_after_header(header) : label);
                throw;
            }
        }();
        expect(")");
        // Nested foralls add to the same list, so a constraint inside sees the loop variables from
        // the outermost to the innermost.
        for (nb::handle it : iters) forall_vars_.push_back(text_of(it["iterator"]));
        nb::dict f = node(K::ForallConstraint);
        put(f, "iterators", iters);
        if (filter.is_valid()) put(f, "index_constraint", filter);
        put(f, "lineno", line);
        nb::list inner = new_list();
        // The outer label is put back after the body, so it applies again to the statements that
        // follow this forall.
        const std::string outer_label = inherited_label_;
        inherited_label_ = label;
        if (accept("{")) {
            parse_statements(inner, "}");
            expect("}");
            put(f, "constraints", inner);
        } else {
            // parse_statements has its own guard for a braced body; a body without braces recurses
            // directly and needs one here.
            Depth guard(*this, line);
            parse_statement(inner);
            // A chained comparison as the body yields two nodes and a lone semicolon none, so both
            // cases are stored as a list.
            if (inner.size() == 1) put(f, "constraint", inner[0]);
            else put(f, "constraints", inner);
        }
        inherited_label_ = outer_label;
        // The two stacks are trimmed by separate counts: one name per iterator here, and for
        // scope_ the number parse_iterators reported.
        forall_vars_.resize(forall_vars_.size() - iters.size());
        scope_.resize(scope_.size() - pushed);
        out.append(f);
        return;
    }
    if (peek_word("if") && lex_.peek(1).punct("("))
        fail("Unsupported 'if' statement in constraints: use a forall filter or an implication (=>)", line);
    // Marks where this statement's nodes begin, so the label goes to them and not to earlier ones
    // in out.
    const size_t before = out.size();
    try {
        Ex e = parse_expr();
        // Tested before the semicolon is expected, so that "x = 3;" gets this hint.
        if (lex_.peek().punct("="))
            fail("Syntax error at or near token '=': '=' assigns and is no comparison; did you mean '=='? Hint: write "
                 "an equality constraint with '==' (x == 3), or use '<=' or '>='",
                 lex_.peek().line);
        expect(";");
        statement_nodes(e, line, out);
    } catch (TextError& err) {
        name_constraint(err, label);
        throw;
    }
    if (!label.empty()) {
        for (size_t i = before; i < out.size(); ++i) {
            nb::handle c = out[i];
            if (forall_vars_.empty()) {
                put(c, "label", new_str(label));
            } else {
                // Label ct inside loops over i and j gives the name ct with the iterators i and j;
                // both halves of a chained comparison get the same template.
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

// Arithmetic is a Binop too, so the kind alone does not decide; the operator does.
bool is_comparison(nb::handle n) {
    if (!is_kind(n, K::Binop)) return false;
    return ast::is_comparison(ast::op(n));
}

// Sets no line number; the callers add it.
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

// A comparison becomes a constraint, and a boolean variable b becomes b == 1. Anything else is
// returned as it came, with its parentheses.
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
    // Comes first because a chain holds its two comparisons as left and right: 1 <= x <= 5 yields
    // one constraint for each.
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
            // A side that stayed a plain expression is not given a line.
            if (is_kind(part, K::Constraint)) put(part, "lineno", line);
            put(c, side, part);
        }
        emit(c);
        return;
    }
    // Comparisons and implications have returned by now, so only the remaining forms need a
    // boolean type.
    if (e.type != SType::Bool)
        fail("Condition does not evaluate to boolean: a constraint must be a comparison or a logical "
             "expression, found " + std::string(type_word(e.type)),
             line);
    // Any other boolean expression is constrained to equal true, using n, which still has its
    // parentheses.
    nb::dict c = node(K::Constraint);
    put(c, "op", "==");
    put(c, "left", n);
    nb::dict t = node(K::BooleanLiteral);
    put(t, "value", nb::bool_(true));
    put(c, "right", t);
    emit(c);
}

}  // namespace vantel::frontend::detail
