#include "support/redact.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/pytext.hpp"

namespace vantel::redact {

namespace {

// --- folding ---------------------------------------------------------------------

// Letters that read as Latin ones (Cyrillic and Greek), compared as those.
constexpr std::pair<char32_t, char32_t> kLookalikes[] = {
    {U'\u0410', 'a'}, {U'\u0430', 'a'}, {U'\u0412', 'b'}, {U'\u0415', 'e'}, {U'\u0435', 'e'}, {U'\u0401', 'e'},
    {U'\u0451', 'e'}, {U'\u041A', 'k'}, {U'\u043A', 'k'}, {U'\u041C', 'm'}, {U'\u041D', 'h'}, {U'\u04BA', 'h'},
    {U'\u04BB', 'h'}, {U'\u041E', 'o'}, {U'\u043E', 'o'}, {U'\u0420', 'p'}, {U'\u0440', 'p'}, {U'\u0421', 'c'},
    {U'\u0441', 'c'}, {U'\u0422', 't'}, {U'\u0423', 'y'}, {U'\u0443', 'y'}, {U'\u0425', 'x'}, {U'\u0445', 'x'},
    {U'\u0405', 's'}, {U'\u0455', 's'}, {U'\u0406', 'i'}, {U'\u0456', 'i'}, {U'\u0408', 'j'}, {U'\u0458', 'j'},
    {U'\u0501', 'd'}, {U'\u051B', 'q'}, {U'\u051D', 'w'}, {U'\u04CF', 'l'}, {U'\u0391', 'a'}, {U'\u03B1', 'a'},
    {U'\u0392', 'b'}, {U'\u0395', 'e'}, {U'\u0396', 'z'}, {U'\u0397', 'h'}, {U'\u0399', 'i'}, {U'\u03B9', 'i'},
    {U'\u039A', 'k'}, {U'\u03BA', 'k'}, {U'\u039C', 'm'}, {U'\u039D', 'n'}, {U'\u03BD', 'v'}, {U'\u039F', 'o'},
    {U'\u03BF', 'o'}, {U'\u03A1', 'p'}, {U'\u03C1', 'p'}, {U'\u03A4', 't'}, {U'\u03A5', 'y'}, {U'\u03C5', 'u'},
    {U'\u03A7', 'x'}, {U'\u03C7', 'x'}, {U'\u03F2', 'c'}, {U'\u03F3', 'j'}, {U'\u0131', 'i'}, {U'\u0261', 'g'},
    {U'\u0251', 'a'},
};

// A character as compared, without its compatibility form: a letter or digit
// in lower case (a look-alike as the Latin letter), nothing for the others.
void fold_plain(Py_UCS4 c, std::u32string& out) {
    if (c < 128) {
        if (c >= 'A' && c <= 'Z') out.push_back(c + 32);
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
        return;
    }
    for (auto [from, to] : kLookalikes)
        if (from == c) return out.push_back(to);
    if (!Py_UNICODE_ISALNUM(c)) return;
    const Py_UCS4 lower = Py_UNICODE_TOLOWER(c);
    for (auto [from, to] : kLookalikes)
        if (from == lower) return out.push_back(to);
    out.push_back(lower);
}

// The characters whose fold is not their plain one (a compatibility form
// under NFKC: fullwidth, mathematical, circled letters and digits, ligatures;
// a look-alike), with what they fold to. Made once, from the interpreter's
// own Unicode tables, and read without the GIL afterwards.
const std::unordered_map<char32_t, std::u32string>* special = nullptr;

const std::unordered_map<char32_t, std::u32string>& special_folds() {
    if (special) return *special;
    auto table = std::make_unique<std::unordered_map<char32_t, std::u32string>>();
    for (auto [from, to] : kLookalikes) (*table)[from] = std::u32string(1, to);
    // Every character up to the end of the second plane but the large blocks
    // that NFKC leaves alone (CJK and Hangul syllables, surrogates, private
    // use), one per line: no compatibility form holds a line break, and a
    // line break composes with nothing, so the lines come back one for one.
    std::vector<char32_t> chars;
    std::u32string joined;
    for (char32_t c = 0x80; c < 0x30000; ++c) {
        if ((c >= 0x3400 && c < 0xA000) || (c >= 0xAC00 && c < 0xF900) || (c >= 0x20000 && c < 0x2F800)) continue;
        chars.push_back(c);
        joined.push_back(c);
        joined.push_back('\n');
    }
    nb::object text = nb::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, joined.data(),
                                                          static_cast<Py_ssize_t>(joined.size())));
    if (!text.is_valid()) throw nb::python_error();
    nb::object lines = nb::module_::import_("unicodedata").attr("normalize")("NFKC", text).attr("split")("\n");
    if (static_cast<size_t>(nb::len(lines)) != chars.size() + 1) {
        PyErr_SetString(PyExc_RuntimeError, "the compatibility forms of the redaction could not be read");
        throw nb::python_error();
    }
    std::u32string plain, compatible;
    for (size_t i = 0; i < chars.size(); ++i) {
        nb::handle line = nb::handle(PyList_GET_ITEM(lines.ptr(), static_cast<Py_ssize_t>(i)));
        const Py_ssize_t n = PyUnicode_GET_LENGTH(line.ptr());
        if (n == 1 && PyUnicode_READ_CHAR(line.ptr(), 0) == chars[i]) continue;
        plain.clear();
        compatible.clear();
        fold_plain(chars[i], plain);
        for (Py_ssize_t k = 0; k < n; ++k) fold_plain(PyUnicode_READ_CHAR(line.ptr(), k), compatible);
        if (compatible != plain && !table->count(chars[i])) (*table)[chars[i]] = compatible;
    }
    special = table.release();  // for the life of the process
    return *special;
}

// One character folded: NFKC's compatibility form, letters and digits kept,
// in lower case, look-alikes as the Latin letters they resemble.
inline void fold(Py_UCS4 c, const std::unordered_map<char32_t, std::u32string>& folds, std::u32string& out) {
    if (c >= 128) {
        auto found = folds.find(static_cast<char32_t>(c));
        if (found != folds.end()) {
            out.append(found->second);
            return;
        }
    }
    fold_plain(c, out);
}

// --- escapes ---------------------------------------------------------------------

inline int hex_digit(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

struct Text {
    int kind;
    const void* data;
    Py_ssize_t n;
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
    // The number of `digits` hex digits from i, or -1.
    long hex(Py_ssize_t i, int digits) const {
        if (i + digits > n) return -1;
        long v = 0;
        for (int k = 0; k < digits; ++k) {
            const int d = hex_digit(at(i + k));
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    }
};

// A byte written as `%41` or `\x41` at i (`unit` characters, the byte's hex
// digits at its end), or -1.
inline long escaped_byte(const Text& t, Py_ssize_t i, int unit) {
    if (unit == 3) return t.at(i) == '%' ? t.hex(i + 1, 2) : -1;
    return (i + 1 < t.n && t.at(i) == '\\' && t.at(i + 1) == 'x') ? t.hex(i + 2, 2) : -1;
}

// An escape at i decoded: its length in characters (0 when there is none)
// and the character in `c`. Bytes (`%41`, `\x41`, a UTF-8 sequence of
// them), `\u0041` (a surrogate pair too) and `\U00000041`: an echo partly
// escaped is compared as the text it stands for.
Py_ssize_t escape(const Text& t, Py_ssize_t i, Py_UCS4& c) {
    const Py_UCS4 first = t.at(i);
    if (first == '%' || first == '\\') {
        const int unit = first == '%' ? 3 : 4;
        const long lead = escaped_byte(t, i, unit);
        if (lead >= 0) {
            int more = lead < 0x80 ? 0 : lead >= 0xC2 && lead < 0xE0 ? 1 : lead >= 0xE0 && lead < 0xF0 ? 2
                                                       : lead >= 0xF0 && lead < 0xF5 ? 3 : -1;
            if (more < 0) return 0;
            Py_UCS4 value = static_cast<Py_UCS4>(more == 0 ? lead : lead & (0x3F >> more));
            for (int k = 1; k <= more; ++k) {
                const long next = escaped_byte(t, i + k * unit, unit);
                if (next < 0x80 || next >= 0xC0) return 0;
                value = (value << 6) | static_cast<Py_UCS4>(next & 0x3F);
            }
            const Py_UCS4 least[] = {0, 0x80, 0x800, 0x10000};
            if (value < least[more] || value > 0x10FFFF || (value >= 0xD800 && value < 0xE000)) return 0;
            c = value;
            return unit * (more + 1);
        }
    }
    if (first != '\\' || i + 1 >= t.n) return 0;
    if (t.at(i + 1) == 'u') {
        const long unit = t.hex(i + 2, 4);
        if (unit < 0) return 0;
        if (unit >= 0xD800 && unit < 0xDC00 && i + 7 < t.n && t.at(i + 6) == '\\' && t.at(i + 7) == 'u') {
            const long low = t.hex(i + 8, 4);
            if (low >= 0xDC00 && low < 0xE000) {
                c = static_cast<Py_UCS4>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                return 12;
            }
        }
        c = static_cast<Py_UCS4>(unit);
        return 6;
    }
    if (t.at(i + 1) == 'U') {
        const long value = t.hex(i + 2, 8);
        if (value < 0 || value > 0x10FFFF) return 0;
        c = static_cast<Py_UCS4>(value);
        return 10;
    }
    return 0;
}

// Calls `emit(c, first, last)` for each folded character of the text, in
// order: `first` to `last` is where it stands (an escape from its first
// letter or digit, so that what introduces it stays).
template <class Emit>
void scan(const Text& t, const std::unordered_map<char32_t, std::u32string>& folds, Emit&& emit) {
    std::u32string out;
    for (Py_ssize_t i = 0; i < t.n;) {
        Py_UCS4 c = t.at(i);
        Py_ssize_t first = i, last = i;
        if (c == '%' || c == '\\') {
            Py_UCS4 decoded;
            const Py_ssize_t length = escape(t, i, decoded);
            if (length > 0) {
                c = decoded;
                first = i + 1;
                last = i + length - 1;
            }
        }
        out.clear();
        fold(c, folds, out);
        for (char32_t f : out) emit(static_cast<Py_UCS4>(f), first, last);
        i = last + 1;
    }
}

// Polynomial hashes over the folded characters, modulo 2^64, so that the
// hash of the last L characters moves on by one character in O(1).
constexpr uint64_t kBase = 0x100000001B3ULL;

uint64_t power(uint64_t base, long n) {
    uint64_t out = 1;
    for (long i = 0; i < n; ++i) out *= base;
    return out;
}

// A slot of the filter for the hash of a piece of length `length`.
inline size_t filter_slot(uint64_t hash, size_t length) {
    uint64_t x = (hash ^ (static_cast<uint64_t>(length) * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
    return static_cast<size_t>(x >> 44);  // 20 bits
}

// The pieces of one length: their exact texts, for the rare hash that
// passes the filter, and whether each counts on its own (see Matcher).
struct Length {
    size_t length;
    uint64_t drop;  // kBase^length: what the character leaving the piece weighed
    std::unordered_map<std::u32string, bool> pieces;
};

// A piece counts on its own (strong) or only where it overlaps a piece that
// counts, directly or through other such pieces (weak): a piece of digits
// alone or letters alone, shorter than its class asks, is weak, so that the
// rest of an echo is found with it but a word or a list of numbers alone
// never is.
class Matcher {
public:
    void add(const std::u32string& piece, bool strong) {
        auto found = std::find_if(lengths_.begin(), lengths_.end(), [&](const Length& l) { return l.length == piece.size(); });
        if (found == lengths_.end()) {
            lengths_.push_back(Length{piece.size(), power(kBase, static_cast<long>(piece.size())), {}});
            found = lengths_.end() - 1;
        }
        auto [at, fresh] = found->pieces.emplace(piece, strong);
        if (!fresh) at->second = at->second || strong;
        if (strong) any_strong_ = true;
        uint64_t hash = 0;
        for (char32_t c : piece) hash = hash * kBase + c;
        const size_t slot = filter_slot(hash, piece.size());
        filter_[slot / 64] |= uint64_t{1} << (slot % 64);
    }

    bool empty() const { return !any_strong_; }

    // The runs [first, last] of the text (character indices) that hold a
    // piece that counts, merged where they touch, in order.
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> runs(const Text& t) const {
        std::vector<std::pair<Py_ssize_t, Py_ssize_t>> out;
        auto keep = [&out](Py_ssize_t start, Py_ssize_t last) {
            while (!out.empty() && start <= out.back().second + 1) {
                start = std::min(start, out.back().first);
                out.pop_back();
            }
            out.emplace_back(start, last);
        };
        // Weak pieces not yet overlapped by one that counts, joined where
        // they overlap: [begin, end) in folded characters, from `first` in the text.
        struct Weak {
            size_t begin, end;
            Py_ssize_t first;
        };
        std::vector<Weak> weak;
        size_t counted_end = 0;  // the end of the last piece that counts, in folded characters
        // The last kRing folded characters and where each begins in the text.
        constexpr size_t kRing = 128;
        static_assert(kRing > static_cast<size_t>(kMaxWindow));
        std::array<Py_UCS4, kRing> codes{};
        std::array<Py_ssize_t, kRing> where{};
        std::vector<uint64_t> hashes(lengths_.size(), 0);
        size_t seen = 0;
        std::u32string piece;
        scan(t, *folds_, [&](Py_UCS4 c, Py_ssize_t first, Py_ssize_t last) {
            codes[seen % kRing] = c;
            where[seen % kRing] = first;
            ++seen;
            // No piece found from here on overlaps a weak run that ended this far back.
            while (!weak.empty() && weak.front().end + static_cast<size_t>(kMaxWindow) <= seen) weak.erase(weak.begin());
            for (size_t k = 0; k < lengths_.size(); ++k) {
                const Length& l = lengths_[k];
                uint64_t h = hashes[k] * kBase + c;
                if (seen > l.length) h -= static_cast<uint64_t>(codes[(seen - 1 - l.length) % kRing]) * l.drop;
                hashes[k] = h;
                if (seen < l.length) continue;
                const size_t slot = filter_slot(h, l.length);
                if (!(filter_[slot / 64] >> (slot % 64) & 1)) continue;
                piece.clear();
                for (size_t j = seen - l.length; j < seen; ++j) piece.push_back(static_cast<char32_t>(codes[j % kRing]));
                const auto found = l.pieces.find(piece);
                if (found == l.pieces.end()) continue;
                const size_t begin = seen - l.length;
                Py_ssize_t start = where[begin % kRing];
                if (found->second || begin < counted_end) {
                    // It counts, and so do the weak runs it overlaps.
                    while (!weak.empty() && weak.back().end > begin) {
                        start = std::min(start, weak.back().first);
                        weak.pop_back();
                    }
                    keep(start, last);
                    counted_end = std::max(counted_end, seen);
                    continue;
                }
                if (!weak.empty() && weak.back().end > begin) {
                    weak.back().begin = std::min(weak.back().begin, begin);
                    weak.back().first = std::min(weak.back().first, start);
                    weak.back().end = std::max(weak.back().end, seen);
                } else {
                    weak.push_back(Weak{begin, seen, start});
                }
            }
        });
        return out;
    }

private:
    const std::unordered_map<char32_t, std::u32string>* folds_ = &special_folds();
    std::vector<Length> lengths_;
    bool any_strong_ = false;
    std::vector<uint64_t> filter_ = std::vector<uint64_t>((size_t{1} << 20) / 64, 0);
};

inline Text text_of(nb::handle text) {
    return Text{PyUnicode_KIND(text.ptr()), PyUnicode_DATA(text.ptr()), PyUnicode_GET_LENGTH(text.ptr())};
}

std::u32string folded(nb::handle text) {
    std::u32string out;
    scan(text_of(text), special_folds(), [&](Py_UCS4 c, Py_ssize_t, Py_ssize_t) { out.push_back(c); });
    return out;
}

// A piece of digits alone, or of letters alone, is common in ordinary text
// (a list of numbers, a word of the user's: `451, 964, 387` folds to
// 451964387, `password` is a piece of `password123`), where a piece that
// mixes both is not: such a piece counts from this many characters.
constexpr size_t kDigitsAlone = 16;
constexpr size_t kLettersAlone = 24;

inline bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// 1 when the n characters of f from i are all digits, 2 when none is, 0 when they mix.
int of_one_class(const std::u32string& f, size_t i, size_t n) {
    const bool digit = is_digit(f[i]);
    for (size_t k = i + 1; k < i + n; ++k)
        if (is_digit(f[k]) != digit) return 0;
    return digit ? 1 : 2;
}


Matcher matcher_of(nb::handle forms) {
    Matcher m;
    for (nb::handle entry : forms) {
        if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3 ||
            !PyUnicode_Check(PyTuple_GET_ITEM(entry.ptr(), 0)) || !PyLong_Check(PyTuple_GET_ITEM(entry.ptr(), 1))) {
            PyErr_SetString(PyExc_TypeError, "a form is a tuple (text, window, whole)");
            throw nb::python_error();
        }
        const long window = PyLong_AsLong(PyTuple_GET_ITEM(entry.ptr(), 1));
        if (window == -1 && PyErr_Occurred()) throw nb::python_error();
        if (window < 1 || window > kMaxWindow) {
            PyErr_Format(PyExc_ValueError, "a form's window must be 1 to %ld characters, got %ld", kMaxWindow, window);
            throw nb::python_error();
        }
        const int whole = PyObject_IsTrue(PyTuple_GET_ITEM(entry.ptr(), 2));
        if (whole < 0) throw nb::python_error();
        const std::u32string form = folded(PyTuple_GET_ITEM(entry.ptr(), 0));
        if (form.empty()) continue;
        const std::u32string reversed(form.rbegin(), form.rend());
        const size_t w = static_cast<size_t>(window);
        for (const std::u32string& f : {form, reversed}) {
            if (f.size() >= w) {
                for (size_t i = 0; i + w <= f.size(); ++i) {
                    const int one_class = of_one_class(f, i, w);
                    if (one_class == 0) {
                        m.add(f.substr(i, w), true);
                        continue;
                    }
                    // Digits alone, or letters alone: weak, and strong only where the class runs on long enough.
                    m.add(f.substr(i, w), false);
                    const size_t n = std::max(w, one_class == 1 ? kDigitsAlone : kLettersAlone);
                    if (i + n <= f.size() && of_one_class(f, i, n) == one_class) m.add(f.substr(i, n), true);
                }
            } else if (whole) {
                m.add(f, true);  // the whole form, not a piece of it
            }
        }
    }
    return m;
}

// Texts from this many characters on (all of a list together) are read
// without the GIL.
constexpr Py_ssize_t kUnlockedFrom = 1 << 16;

using Runs = std::vector<std::pair<Py_ssize_t, Py_ssize_t>>;

nb::object replaced(nb::handle text, const Runs& runs) {
    nb::list parts;
    nb::str stars("***");
    Py_ssize_t at = 0;
    for (auto [first, last] : runs) {
        PyObject* part = PyUnicode_Substring(text.ptr(), at, first);
        if (!part) throw nb::python_error();
        parts.append(nb::steal(part));
        parts.append(stars);
        at = last + 1;
    }
    PyObject* tail = PyUnicode_Substring(text.ptr(), at, PyUnicode_GET_LENGTH(text.ptr()));
    if (!tail) throw nb::python_error();
    parts.append(nb::steal(tail));
    PyObject* joined = PyUnicode_Join(nb::str("").ptr(), parts.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

}  // namespace

namespace {

// The runs `also` gives for each text ([start, end) pairs, end past the
// run), checked, as [first, last] runs; empty when `also` is None.
std::vector<Runs> given_runs(nb::handle also, const std::vector<Text>& views) {
    std::vector<Runs> out(views.size());
    if (also.is_none()) return out;
    if (!PyList_Check(also.ptr())) throw nb::type_error("also must be a list (one list of runs for each text)");
    nb::object lists = nb::steal(PyList_GetSlice(also.ptr(), 0, PyList_GET_SIZE(also.ptr())));
    if (!lists.is_valid()) throw nb::python_error();
    if (static_cast<size_t>(PyList_GET_SIZE(lists.ptr())) != views.size())
        throw nb::value_error("also must give one list of runs for each text");
    for (size_t i = 0; i < views.size(); ++i) {
        nb::handle runs = PyList_GET_ITEM(lists.ptr(), static_cast<Py_ssize_t>(i));
        if (!PyList_Check(runs.ptr())) throw nb::type_error("also holds a list of (start, end) runs for each text");
        nb::object items = nb::steal(PySequence_List(runs.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        for (nb::handle run : items) {
            if (!PyTuple_Check(run.ptr()) || PyTuple_GET_SIZE(run.ptr()) != 2)
                throw nb::type_error("a run is a tuple (start, end)");
            const Py_ssize_t start = PyLong_AsSsize_t(PyTuple_GET_ITEM(run.ptr(), 0));
            if (start == -1 && PyErr_Occurred()) throw nb::python_error();
            const Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(run.ptr(), 1));
            if (end == -1 && PyErr_Occurred()) throw nb::python_error();
            if (start < 0 || end <= start || end > views[i].n)
                throw nb::value_error("a run must lie inside its text and hold a character");
            out[i].emplace_back(start, end - 1);
        }
    }
    return out;
}

// `a` and `b` (each in order, not touching) as one list of runs in order,
// merged where they touch.
Runs merged(const Runs& a, const Runs& b) {
    Runs all(a);
    all.insert(all.end(), b.begin(), b.end());
    std::sort(all.begin(), all.end());
    Runs out;
    for (auto [first, last] : all) {
        if (!out.empty() && first <= out.back().second + 1) out.back().second = std::max(out.back().second, last);
        else out.emplace_back(first, last);
    }
    return out;
}

}  // namespace

nb::list redact_texts(nb::handle texts, nb::handle forms, nb::handle also) {
    // A snapshot: nothing below runs Python code, but the list is the caller's.
    nb::list items = str_list_snapshot(texts);
    const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
    std::vector<Text> views;
    views.reserve(static_cast<size_t>(count));
    Py_ssize_t total = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::handle item = PyList_GET_ITEM(items.ptr(), i);
        views.push_back(text_of(item));
        total += views.back().n;
    }
    const Matcher m = matcher_of(forms);
    std::vector<Runs> found = given_runs(also, views);
    // The runs of the texts that hold any: one pass over all of them, the
    // texts immutable and held by the snapshot, so that other threads (the
    // server's event loop among them) run meanwhile.
    auto find = [&] {
        for (Py_ssize_t i = 0; i < count; ++i) {
            Runs runs = m.runs(views[static_cast<size_t>(i)]);
            if (!runs.empty()) found[static_cast<size_t>(i)] = merged(found[static_cast<size_t>(i)], runs);
        }
    };
    if (!m.empty()) {
        if (total < kUnlockedFrom) {
            find();
        } else {
            nb::gil_scoped_release unlocked;
            find();
        }
    }
    if (std::all_of(found.begin(), found.end(), [](const Runs& r) { return r.empty(); }))
        return nb::borrow<nb::list>(items);
    nb::object out = nb::steal(PySequence_List(items.ptr()));
    if (!out.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (found[static_cast<size_t>(i)].empty()) continue;
        nb::object one = replaced(PyList_GET_ITEM(items.ptr(), i), found[static_cast<size_t>(i)]);
        if (PyList_SetItem(out.ptr(), i, one.release().ptr()) < 0) throw nb::python_error();
    }
    return nb::borrow<nb::list>(out);
}

nb::str folded_text(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "text must be a str, got %.200s", Py_TYPE(text.ptr())->tp_name);
        throw nb::python_error();
    }
    const std::u32string out = folded(text);
    PyObject* made = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    if (!made) throw nb::python_error();
    return nb::steal<nb::str>(made);
}

}  // namespace vantel::redact
