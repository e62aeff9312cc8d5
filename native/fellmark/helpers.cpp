// The helper functions a program defines for itself, ahead of the data
// section: checked reads of indexed data, comparisons as rows, the logical
// forms, names Gurobi can hold and the polish of an optimal point.
//
// They are Python, in src/vantel/_gurobi_helpers.py, embedded in this module
// when it is built. A program gets the helpers it names, with everything
// those name in turn, in the file's order, without their comments (the file
// explains them) and with one empty line around a def. A statement marked
// kWholeOnly goes, with its block, from a program without integer or binary
// columns, where it never runs; what only it names goes too. The limits among
// them are written from the tolerances header, so the program runs by the
// rules the generator was built with.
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

// The mark of a statement only a program with whole columns runs.
constexpr std::string_view kWholeOnly = "  # whole columns only";

// One top-level statement of the program's part: a def or a class with its
// body, or a one-line import or assignment. Its text and the items it names,
// as a program without whole columns carries it ([0]; empty where the whole
// statement is marked) and as one with them carries it ([1]).
struct Item {
    std::string name;
    std::vector<std::string_view> lines;  // as the file has them, comments and empty lines within
    bool is_def = false;  // a def or a class
    std::string text[2];
    std::vector<size_t> uses[2];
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
            {"_VANTEL_CHUNK", int_text(kColumnChunk)},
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

bool is_comment(std::string_view l) {
    size_t at = l.find_first_not_of(" \t");
    return at != std::string_view::npos && l[at] == '#';
}

size_t indentation(std::string_view l) { return l.find_first_not_of(' '); }

// The item's lines as a program carries them: no comment lines nor empty
// ones; without whole columns (whole false) no marked statement nor its
// block, with them the mark taken off.
std::string carried(const std::vector<std::string_view>& lines, bool whole) {
    std::string out;
    size_t dropping = std::string_view::npos;  // the indentation of the marked statement being left out
    for (std::string_view l : lines) {
        if (is_blank(l) || is_comment(l)) continue;
        if (dropping != std::string_view::npos) {
            if (indentation(l) > dropping) continue;
            dropping = std::string_view::npos;
        }
        if (l.ends_with(kWholeOnly)) {
            if (!whole) {
                dropping = indentation(l);
                continue;
            }
            l.remove_suffix(kWholeOnly.size());
        }
        if (!out.empty()) out += '\n';
        out += l;
    }
    return out;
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
    std::vector<std::string_view> held;
    bool comments = false;  // comment lines wait for their statement
    size_t blanks = 0;
    Item* open = nullptr;  // the def whose body is being read
    for (; i < lines.size(); ++i) {
        std::string_view l = lines[i];
        // Lines are read one by one: a string over several lines could hold what reads as a comment.
        if (l.find("\"\"\"") != std::string_view::npos || l.find("'''") != std::string_view::npos)
            bad_file("a triple-quoted string: " + std::string(l));
        if (is_blank(l)) {
            held.push_back(l);
            ++blanks;
            continue;
        }
        if (l[0] == ' ' || l[0] == '\t') {
            if (!open || comments) bad_file("an indented line outside a def: " + std::string(l));
            open->lines.insert(open->lines.end(), held.begin(), held.end());
            open->lines.push_back(l);
        } else if (l[0] == '#') {
            open = nullptr;
            if (comments && blanks) bad_file("a comment apart from any statement");
            comments = true;
        } else {
            if (comments && blanks) bad_file("a comment apart from any statement");
            Item item;
            item.name = defined_name(l);
            item.is_def = l.starts_with("def ") || l.starts_with("class ");
            item.lines.push_back(l);
            comments = false;
            if (!h.by_name.emplace(item.name, h.items.size()).second) bad_file("'" + item.name + "' defined twice");
            h.items.push_back(std::move(item));
            open = h.items.back().is_def ? &h.items.back() : nullptr;
        }
        held.clear();
        blanks = 0;
    }
    if (comments) bad_file("a comment apart from any statement");

    // A limit's value comes from this build, whatever the file writes.
    std::vector<std::string> limit_lines;
    const auto limit_values = limits();
    limit_lines.reserve(limit_values.size());  // the items' views stay on these
    for (auto& [name, value] : limit_values) {
        auto it = h.by_name.find(std::string(name));
        if (it == h.by_name.end()) bad_file("no limit " + std::string(name));
        limit_lines.push_back(std::string(name) + " = " + value);
        h.items[it->second].lines = {limit_lines.back()};
    }
    for (size_t k = 0; k < h.items.size(); ++k) {
        Item& item = h.items[k];
        for (int whole = 0; whole < 2; ++whole) {
            item.text[whole] = carried(item.lines, whole);
            each_name(item.text[whole], [&](std::string_view n) {
                auto it = h.by_name.find(std::string(n));
                if (it != h.by_name.end() && it->second != k) item.uses[whole].push_back(it->second);
            });
        }
        item.lines.clear();  // the views end with this function
    }
    return h;
}

const Helpers& helpers() {
    static const Helpers h = parse();
    return h;
}

}  // namespace

namespace {

// The items the program's lines name (by the helpers' prefixes), with everything those name in turn.
std::vector<char> reached(const Helpers& h, nb::handle lines, bool whole) {
    std::vector<char> wanted(h.items.size(), 0);
    std::vector<size_t> todo;
    auto want = [&](size_t k) {
        if (!wanted[k]) {
            wanted[k] = 1;
            todo.push_back(k);
        }
    };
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
        for (size_t u : h.items[k].uses[whole]) want(u);
    }
    return wanted;
}

}  // namespace

bool program_makes_binaries(nb::handle lines) {
    // The helpers' only column of their own is _vantel_binary's; with whole columns they reach at least as much.
    const Helpers& h = helpers();
    auto it = h.by_name.find("_vantel_binary");
    if (it == h.by_name.end()) bad_file("no helper _vantel_binary");
    return reached(h, lines, false)[it->second] != 0;
}

std::string program_helpers(nb::handle lines, bool whole) {
    const Helpers& h = helpers();
    std::vector<char> wanted = reached(h, lines, whole);
    std::string out;
    const Item* last = nullptr;
    for (size_t k = 0; k < h.items.size(); ++k) {
        const Item& item = h.items[k];
        if (!wanted[k] || item.text[whole].empty()) continue;
        // An empty line around a def.
        if (last && (item.is_def || last->is_def)) out += '\n';
        (out += item.text[whole]) += '\n';
        last = &item;
    }
    return out;
}

}  // namespace vantel::fellmark
