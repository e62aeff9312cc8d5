/*
 * Turns model or data text into tokens on demand: peek and next pull from scan, which skips blanks
 * and comments and then reads one token at pos_. Tokens scanned ahead wait in the ring while pos_
 * and line_ already stand past them, so code that jumps in the text has to reset the ring together
 * with both. Token texts are views into the source or the punctuation table, so the source must
 * outlive them. Errors leave as TextError, worded for a model or a data file by dat_; unescape is
 * applied later, to string tokens only.
 */
#include "frontend/lexer.hpp"

#include <algorithm>

namespace vantel::frontend {

namespace {
// Plain ASCII ranges instead of isalpha, whose answer depends on the locale and which is undefined
// for negative char values, as UTF-8 bytes can be.
bool ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Longest match first.
constexpr std::string_view kPuncts[] = {
    "...", "..", "<=", ">=", "==", "!=", "&&", "||", "=>", "#[", "]#",
    "+", "-", "*", "/", "%", "<", ">", "=", "!", "(", ")", "[", "]", "{", "}", "|",
    ",", ";", ":", "?", ".",
};
// Doubles as the "no entry" mark in PunctStarts: a scan loop that starts here runs zero times.
constexpr size_t kNoPunct = sizeof kPuncts / sizeof kPuncts[0];

// Where the search for a punctuation starting with a character begins: the
// first entry that starts with it (or kNoPunct), so that the common ',' and
// ';' are not compared with every entry before them.
struct PunctStarts {
    uint8_t at[256];
    constexpr PunctStarts() : at() {
        for (size_t c = 0; c < 256; ++c) {
            at[c] = static_cast<uint8_t>(kNoPunct);
            for (size_t i = 0; i < kNoPunct; ++i)
                if (static_cast<unsigned char>(kPuncts[i][0]) == c) {
                    // Only the first entry is kept, and the search walks on from there. With this
                    // table '<' starts at 2 ("<="), passes the others and reaches "<" at 16, while
                    // ',' starts directly at 27. A reordered table must keep longer entries ahead
                    // of their prefixes.
                    at[c] = static_cast<uint8_t>(i);
                    break;
                }
        }
    }
};
constexpr PunctStarts kPunctStarts;
}  // namespace

// Leaves pos_ on the first character of a token or at the end of the text. A "//" comment stops
// before its newline, so that the newline branch counts the line.
void Lexer::skip_space_and_comments() {
    const size_t n = src_.size();
    while (pos_ < n) {
        char c = src_[pos_];
        if (c == '\n') {
            ++line_;
            ++pos_;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++pos_;
        } else if (c == '/' && pos_ + 1 < n && src_[pos_ + 1] == '/') {
            while (pos_ < n && src_[pos_] != '\n') ++pos_;
        } else if (c == '/' && pos_ + 1 < n && src_[pos_ + 1] == '*') {
            // Taken before pos_ moves: an unterminated comment is reported where it opens, not at
            // the end of the text where it is noticed.
            const long opened = line_;
            const long opened_column = column_at(pos_);
            pos_ += 2;
            while (true) {
                if (pos_ + 1 >= n) {
                    pos_ = n;
                    throw TextError{dat_ ? "Syntax error in .dat file at end of file: unterminated comment"
                                         : "Syntax error at end of file: unterminated comment",
                                    opened, false, opened_column};
                }
                if (src_[pos_] == '*' && src_[pos_ + 1] == '/') {
                    pos_ += 2;
                    break;
                }
                if (src_[pos_] == '\n') ++line_;
                ++pos_;
            }
        } else {
            break;
        }
    }
}

namespace {

// The character a UTF-8 sequence at `at` spells, or 0 when it spells none.
char32_t utf8_at(std::string_view src, size_t at) {
    const auto u = static_cast<unsigned char>(src[at]);
    const size_t n = u >= 0xf0 && u < 0xf8 ? 4 : u >= 0xe0 ? 3 : u >= 0xc2 && u < 0xe0 ? 2 : 0;
    if (n == 0 || at + n > src.size()) return 0;
    // The shift leaves the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07
    // for four. E2 80 9C gives 2, then 0x80, then 0x201C.
    char32_t cp = u & (0x7f >> n);
    for (size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(src[at + i]);
        if ((b & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    return cp;
}

}  // namespace

// Reads the whole character and its column at pos_, so it must be called while pos_ still stands
// on c.
void Lexer::illegal(char c, long line) const {
    std::string shown, hint;
    unsigned char u = static_cast<unsigned char>(c);
    static const char* hex = "0123456789abcdef";
    if (u >= 0x20 && u < 0x7f) {
        shown = std::string("'") + c + "'";
    } else if (const char32_t cp = u >= 0x80 ? utf8_at(src_, pos_) : 0) {
        // A character past ASCII is named as written, with its code point.
        static const char* upper = "0123456789ABCDEF";
        std::string code;
        // Four hex digits up to U+FFFF, six above: 0x201C is taken at shifts 12, 8, 4 and 0 as
        // "201C".
        for (int shift = cp > 0xffff ? 20 : 12; shift >= 0; shift -= 4) code += upper[(cp >> shift) & 15];
        const size_t n = u >= 0xf0 ? 4 : u >= 0xe0 ? 3 : 2;
        shown = "'" + std::string(src_.substr(pos_, n)) + "' (U+" + code + ")";
        if (cp == 0x201c || cp == 0x201d || cp == 0x201e || cp == 0x2018 || cp == 0x2019 || cp == 0x00ab ||
            cp == 0x00bb) {
            shown = "the curly quote " + shown;
            hint = " Hint: write texts between straight double quotes (\"a\"), as a plain text editor types them; "
                   "a word processor or a chat window often turns them into curly ones.";
        } else {
            hint = " Hint: names and numbers are written in plain ASCII; other characters may stand only inside "
                   "texts between double quotes (\"...\").";
        }
    } else {
        shown = std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
    }
    // The hint begins with a space, so the full stop closes the sentence before it; without a hint
    // the message gets none.
    if (!hint.empty()) hint = "." + hint;
    if (dat_) throw TextError{"Illegal character in .dat file: " + shown + hint, line, false, column_at(pos_)};
    throw TextError{(hint.empty() ? "Syntax error at or near token " : "Syntax error at ") + shown +
                        ": illegal character" + hint,
                    line, false, column_at(pos_)};
}

// Finds the line start by searching back from the offset, so no column has to be tracked while
// scanning. In "ab\ncd" offset 4 has its line start at 3 and gives column 2.
long Lexer::column_at(size_t offset) const {
    offset = std::min(offset, src_.size());
    size_t line_start = 0;
    if (offset > 0) {
        // Starts one before the offset: a newline standing at the offset itself still belongs to
        // the line it ends.
        const size_t newline = src_.rfind('\n', offset - 1);
        if (newline != std::string_view::npos) line_start = newline + 1;
    }
    long column = 1;
    // Characters, not bytes: a UTF-8 continuation byte starts none.
    for (size_t i = line_start; i < offset; ++i)
        if ((static_cast<unsigned char>(src_[i]) & 0xC0) != 0x80) ++column;
    return column;
}

long Lexer::column_of(const Token& t) const {
    return column_at(t.kind == Tok::End ? t.end : t.start);
}

Token Lexer::scan() {
    skip_space_and_comments();
    Token t;
    // Set after the blanks are skipped, so a token carries the line it starts on, even a string
    // continued over several lines.
    t.line = line_;
    const size_t n = src_.size();
    if (pos_ >= n) {
        t.kind = Tok::End;
        t.start = t.end = pos_;
        return t;
    }
    const size_t start = pos_;
    t.start = start;
    char c = src_[pos_];
    if (ident_start(c)) {
        while (pos_ < n && ident_char(src_[pos_])) ++pos_;
        t.kind = Tok::Ident;
    } else if (digit(c) || (c == '.' && pos_ + 1 < n && digit(src_[pos_ + 1]) &&
                            !(pos_ > 0 && src_[pos_ - 1] == '.'))) {
        // A leading dot counts as a number only with a digit after it and no dot before it: ".5"
        // is one Float, but "....5" reads as "...", "." and 5.
        bool is_float = false;
        while (pos_ < n && digit(src_[pos_])) ++pos_;
        // "1..5" is 1, "..", 5: a dot followed by a dot ends the number.
        if (pos_ < n && src_[pos_] == '.' && !(pos_ + 1 < n && src_[pos_ + 1] == '.')) {
            is_float = true;
            ++pos_;
            while (pos_ < n && digit(src_[pos_])) ++pos_;
        }
        if (pos_ < n && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
            // Looks ahead with p and moves pos_ only once an exponent digit is found. "1e-3" is a
            // Float; in "2e" pos_ stays on the 'e', and the name check below rejects the whole
            // "2e".
            size_t p = pos_ + 1;
            if (p < n && (src_[p] == '+' || src_[p] == '-')) ++p;
            if (p < n && digit(src_[p])) {
                is_float = true;
                pos_ = p;
                while (pos_ < n && digit(src_[pos_])) ++pos_;
            }
        }
        if (pos_ < n && ident_start(src_[pos_])) {
            // "12abc": not a number followed by a name.
            while (pos_ < n && ident_char(src_[pos_])) ++pos_;
            // The kind must be set here: a new token is End, which fail_at would report as the end
            // of the file.
            t.kind = Tok::Punct;
            t.text = src_.substr(start, pos_ - start);
            t.end = pos_;
            fail_at(t);
        }
        t.kind = is_float ? Tok::Float : Tok::Int;
    } else if (c == '"') {
        ++pos_;
        while (true) {
            if (pos_ >= n || src_[pos_] == '\n') {
                throw TextError{dat_ ? "Syntax error in .dat file at end of file: unterminated string"
                                     : "Syntax error at end of file: unterminated string",
                                line_, false, column_at(start)};
            }
            char d = src_[pos_];
            if (d == '\\') {
                t.escaped = true;
                if (pos_ + 1 < n && src_[pos_ + 1] == '\n') ++line_;
                // Skips the escaped character unseen, so \" does not close the string. This can
                // step past the end of the text, which the >= test at the top of the loop catches.
                pos_ += 2;
                continue;
            }
            if (d == '"') break;
            ++pos_;
        }
        t.kind = Tok::String;
        // The text excludes the quotes while start and end include them, hence the separate
        // return: the shared tail below would take the quotes in.
        t.text = src_.substr(start + 1, pos_ - start - 1);
        ++pos_;
        t.end = pos_;
        return t;
    } else {
        const size_t avail = n - pos_;
        for (size_t i = kPunctStarts.at[static_cast<unsigned char>(c)]; i < kNoPunct; ++i) {
            const std::string_view p = kPuncts[i];
            if (p[0] != c || p.size() > avail) continue;
            if (p.size() > 1 && src_[pos_ + 1] != p[1]) continue;
            if (p.size() > 2 && src_[pos_ + 2] != p[2]) continue;
            pos_ += p.size();
            t.kind = Tok::Punct;
            t.text = p;
            // Lets Token::punct compare integers: "<=" packs to 0x3d3c, first character in the
            // lowest byte.
            t.code = pack_punct(p);
            t.end = pos_;
            return t;
        }
        illegal(c, line_);
    }
    t.text = src_.substr(start, pos_ - start);
    t.end = pos_;
    return t;
}

// Counts braces by hand on the raw characters, because script text may hold characters that scan
// would refuse. Afterwards the next token is the one after the matching '}'.
void Lexer::skip_braced_block() {
    const Token open = peek();
    // Drops everything scanned ahead and goes back to just past the '{' with that token's line;
    // tokens left in the ring would otherwise come out again after the block.
    count_ = 0;
    pos_ = open.end;
    line_ = open.line;
    int depth = 1;
    const size_t n = src_.size();
    while (depth > 0) {
        if (pos_ >= n) throw TextError{"Syntax error at end of file", line_};
        char c = src_[pos_];
        if (c == '/' && pos_ + 1 < n && (src_[pos_ + 1] == '/' || src_[pos_ + 1] == '*')) {
            // Braces inside comments must not change the depth, and this call also counts the
            // lines they span.
            skip_space_and_comments();
            continue;
        }
        if (c == '"' || c == '\'') {
            ++pos_;
            while (pos_ < n && src_[pos_] != c && src_[pos_] != '\n') {
                if (src_[pos_] == '\\') ++pos_;
                ++pos_;
            }
            ++pos_;
            continue;
        }
        if (c == '\n') ++line_;
        if (c == '{') ++depth;
        if (c == '}') --depth;
        ++pos_;
    }
}

// For "{<i,j> | i in r}" and "|", the '<' opens a tuple, its comma does not end the element, '>'
// closes it and the '|' is found. For "{1, 2}" the first comma ends the search. Only punctuation
// can match p.
bool Lexer::first_element_holds(std::string_view p) {
    const State start = save();
    bool found = false;
    try {
        next();  // the opening bracket
        long depth = 1;
        long tuples = 0;      // open '<' of tuple literals: their commas separate fields
        bool element = true;  // the next token starts an element or a field
        while (depth > 0) {
            const Token t = next();
            if (t.kind == Tok::End) break;
            const bool starts = element;
            element = false;
            if (t.kind != Tok::Punct) continue;
            if (t.punct("[") || t.punct("{") || t.punct("(") || t.punct("#[")) {
                ++depth;
            } else if (t.punct("]") || t.punct("}") || t.punct(")") || t.punct("]#")) {
                --depth;
            } else if (depth == 1 && starts && t.punct("<")) {
                // Only a '<' at the start of an element or field opens a tuple; after an operand,
                // as in "a < b", it is a comparison and must not hide the next comma.
                ++tuples;
                element = true;
            } else if (depth == 1 && tuples > 0 && t.punct(">")) {
                --tuples;
            } else if (depth == 1 && t.punct(",")) {
                if (tuples == 0) break;  // the first element ends here: a long list is not read twice
                element = true;
            } else if (depth == 1 && t.text == p) {
                found = true;
                break;
            }
        }
    } catch (const TextError&) {
        // Errors in the text are reported where the parser meets them.
    }
    // Stands after the catch so that the position and the ring are put back on every outcome, a
    // lexing error included.
    restore(start);
    return found;
}

std::string Lexer::describe(const Token& t) const {
    if (t.kind == Tok::String) return "'\"" + std::string(t.text) + "\"'";
    return "'" + std::string(t.text) + "'";
}

// At the end of the text there is no token to show, so the detail is left out there.
void Lexer::fail_at(const Token& t, std::string_view detail) const {
    if (t.kind == Tok::End) {
        throw TextError{dat_ ? "Syntax error in .dat file at end of file" : "Syntax error at end of file", t.line,
                        false, column_of(t)};
    }
    std::string msg = (dat_ ? "Syntax error in .dat file at or near token " : "Syntax error at or near token ") +
                      describe(t);
    // Model syntax errors always say what went wrong: that picks the syntax hint.
    if (!detail.empty()) msg += ": " + std::string(detail);
    else if (!dat_) msg += ": not expected here";
    throw TextError{msg, t.line, false, column_of(t)};
}

// Expects a token from scan, whose escaped flag saves the character loop for plain strings.
std::string unescape(const Token& t) {
    if (!t.escaped) return std::string(t.text);
    std::string out;
    out.reserve(t.text.size());
    for (size_t i = 0; i < t.text.size(); ++i) {
        char c = t.text[i];
        if (c != '\\' || i + 1 >= t.text.size()) {
            out += c;
            continue;
        }
        // Consumes the escaped character together with its backslash, so a doubled backslash
        // followed by n gives a backslash and an n, not a newline.
        char d = t.text[++i];
        switch (d) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\n': break;  // line continuation
            default: out += d; break;
        }
    }
    return out;
}

}  // namespace vantel::frontend
