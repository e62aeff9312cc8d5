// The helper functions a program defines for itself, ahead of the data
// section: checked reads of indexed data, comparisons as rows, the logical
// forms, names Gurobi can hold and the polish of an optimal point.
//
// They are Python, in src/vantel/_gurobi_helpers.py, embedded in this module
// when it is built. A program gets the helpers it names, with everything
// those name in turn, in the file's order and spacing; the limits among them
// are written from the tolerances header, so the program runs by the rules
// the generator was built with.
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fellmark/fellmark.hpp"
#include "support/pytext.hpp"
#include "support/setelems.hpp"
#include "support/reading.hpp"
#include "support/tolerances.hpp"

namespace vantel::embedded {
std::string_view gurobi_helpers_py();
}

namespace vantel::fellmark {

namespace {

// The line of the file below which the program's part begins.
constexpr std::string_view kOpening = "# ---- program text";

// One top-level statement of the program's part: a def or a class with its
// body, or a one-line import or assignment, each with the comment lines right
// above it.
struct Item {
    std::string name;
    std::string text;
    size_t blank_before = 0;  // empty lines between it and the statement above
    bool is_def = false;  // a def or a class
    std::vector<size_t> uses;  // the items its text names
};

struct Helpers {
    std::vector<Item> items;
    std::unordered_map<std::string, size_t> by_name;
};

bool ident_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

bool is_blank(std::string_view l) { return l.find_first_not_of(" \t\r") == std::string_view::npos; }

[[noreturn]] void bad_file(const std::string& what) {
    throw std::logic_error("vantel/_gurobi_helpers.py as built into this module: " + what);
}

// The name a top-level statement defines.
std::string defined_name(std::string_view line) {
    std::string_view rest = line;
    bool def = rest.starts_with("def ");
    bool cls = rest.starts_with("class ");
    bool import = rest.starts_with("import ");
    if (def) rest.remove_prefix(4);
    if (cls) rest.remove_prefix(6);
    if (import) rest.remove_prefix(7);
    size_t n = 0;
    if (!rest.empty() && ident_start(rest[0]))
        while (n < rest.size() && ident_char(rest[n])) ++n;
    if (n == 0) bad_file("a statement it cannot name: " + std::string(line));
    std::string_view after = rest.substr(n);
    size_t more = after.find_first_not_of(' ');
    char next = more == std::string_view::npos ? '\0' : after[more];
    bool ok = def ? next == '(' : cls ? (next == '(' || next == ':') : import ? (next == '\0' || next == '#')
                                                                          : (next == '=' || next == ':');
    if (!ok) bad_file("a statement it cannot name: " + std::string(line));
    return std::string(rest.substr(0, n));
}

// The limits the program's part names, as this build writes them.
std::vector<std::pair<std::string_view, std::string>> limits() {
    return {{"_VANTEL_MAX_EXACT", "2 ** 53"},
            {"_VANTEL_SMALL_WHOLE", "2 ** 26"},
            {"_VANTEL_DOUBLE_MAX", float_repr(std::numeric_limits<double>::max())},
            {"_VANTEL_STRICT_MARGIN", float_repr(vantel::reading::kMargin)},
            {"_VANTEL_TRUTH_SPLIT", float_repr(tol::kTruthSplit)},
            {"_VANTEL_FEASIBILITY", float_repr(tol::kPrimalFeasibility)},
            {"_VANTEL_INFINITE", float_repr(tol::kInfiniteBound)},
            {"_VANTEL_LEAST_SCALED", float_repr(vantel::reading::kLeastScaled)},
            {"_VANTEL_LARGEST", float_repr(vantel::reading::kLargest)},
            {"_VANTEL_BIG_M", float_repr(kBigMLimit)},
            {"_VANTEL_PRESOLVE_COEF", float_repr(tol::kGurobiPresolveCoef)},
            // a whole row with a coefficient this large has a MIP's optimum confirmed with presolve the other way
            {"_VANTEL_WHOLE_DOUBT", float_repr(tol::kPresolveSpread)},
            {"_VANTEL_NAME_MAX", int_text(kNameMax)},
            {"_VANTEL_SHIFT_FROM", float_repr(tol::kShiftFrom)},
            {"_VANTEL_COST_LEAST", float_repr(tol::kCostLeast)},
            {"_VANTEL_COST_TOLD", float_repr(tol::kGurobiOptimality)}};
}

// Calls f(name) for each identifier of text that may name a helper, whole
// identifiers only (no part of a longer one).
template <class F>
void each_name(std::string_view text, F&& f) {
    size_t i = 0;
    while (i < text.size()) {
        if (!ident_start(text[i])) {
            ++i;
            continue;
        }
        size_t s = i;
        while (i < text.size() && ident_char(text[i])) ++i;
        f(text.substr(s, i - s));
    }
}

Helpers parse() {
    std::string_view file = embedded::gurobi_helpers_py();
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < file.size();) {
        size_t nl = file.find('\n', at);
        if (nl == std::string_view::npos) nl = file.size();
        lines.push_back(file.substr(at, nl - at));
        at = nl + 1;
    }
    size_t i = 0;
    while (i < lines.size() && lines[i] != kOpening) ++i;
    if (i == lines.size()) bad_file("no line '" + std::string(kOpening) + "'");
    ++i;

    Helpers h;
    std::vector<std::string_view> comments, held;
    size_t blanks = 0, comment_blanks = 0;
    Item* open = nullptr;  // the def whose body is being read
    for (; i < lines.size(); ++i) {
        std::string_view l = lines[i];
        if (is_blank(l)) {
            held.push_back(l);
            ++blanks;
            continue;
        }
        if (l[0] == ' ' || l[0] == '\t') {
            if (!open || !comments.empty()) bad_file("an indented line outside a def: " + std::string(l));
            for (std::string_view b : held) (open->text += '\n') += b;
            (open->text += '\n') += l;
        } else if (l[0] == '#') {
            open = nullptr;
            if (!comments.empty() && blanks) bad_file("a comment apart from any statement");
            if (comments.empty()) comment_blanks = blanks;
            comments.push_back(l);
        } else {
            if (!comments.empty() && blanks) bad_file("a comment apart from any statement");
            Item item;
            item.name = defined_name(l);
            item.is_def = l.starts_with("def ") || l.starts_with("class ");
            item.blank_before = comments.empty() ? blanks : comment_blanks;
            for (std::string_view c : comments) (item.text += c) += '\n';
            item.text += l;
            comments.clear();
            if (!h.by_name.emplace(item.name, h.items.size()).second) bad_file("'" + item.name + "' defined twice");
            h.items.push_back(std::move(item));
            open = h.items.back().is_def ? &h.items.back() : nullptr;
        }
        held.clear();
        blanks = 0;
    }
    if (!comments.empty()) bad_file("a comment apart from any statement");

    // A limit's value comes from this build, whatever the file writes.
    for (auto& [name, value] : limits()) {
        auto it = h.by_name.find(std::string(name));
        if (it == h.by_name.end()) bad_file("no limit " + std::string(name));
        std::string& text = h.items[it->second].text;
        text.resize(text.rfind('\n') + 1);  // npos + 1 == 0: no comment above
        text += std::string(name) + " = " + value;
    }
    for (size_t k = 0; k < h.items.size(); ++k) {
        Item& item = h.items[k];
        each_name(item.text, [&](std::string_view n) {
            auto it = h.by_name.find(std::string(n));
            if (it != h.by_name.end() && it->second != k) item.uses.push_back(it->second);
        });
    }
    return h;
}

const Helpers& helpers() {
    static const Helpers h = parse();
    return h;
}

}  // namespace

std::string program_helpers(nb::handle lines) {
    const Helpers& h = helpers();
    std::vector<char> wanted(h.items.size(), 0);
    std::vector<size_t> todo;
    auto want = [&](size_t k) {
        if (!wanted[k]) {
            wanted[k] = 1;
            todo.push_back(k);
        }
    };
    // The program names a helper by its prefix; each such name is looked up.
    for (nb::handle line : lines) {
        std::string_view text = str_view(line);
        for (std::string_view prefix :
             {std::string_view("_vantel_"), std::string_view("_VANTEL_"), std::string_view("_Vantel")}) {
            for (size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
                if (at > 0 && ident_char(text[at - 1])) continue;
                size_t end = at;
                while (end < text.size() && ident_char(text[end])) ++end;
                auto it = h.by_name.find(std::string(text.substr(at, end - at)));
                if (it != h.by_name.end()) want(it->second);
            }
        }
    }
    while (!todo.empty()) {
        size_t k = todo.back();
        todo.pop_back();
        for (size_t u : h.items[k].uses) want(u);
    }
    std::string out;
    const Item* last = nullptr;
    for (size_t k = 0; k < h.items.size(); ++k) {
        if (!wanted[k]) continue;
        const Item& item = h.items[k];
        if (last) {
            // Two empty lines around a def, as the file has them.
            size_t gap = item.blank_before;
            if ((item.is_def || last->is_def) && gap < 2) gap = 2;
            out.append(gap, '\n');
        }
        (out += item.text) += '\n';
        last = &item;
    }
    return out;
}

}  // namespace vantel::fellmark
