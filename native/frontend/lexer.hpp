// Tokens of model (.mod) and data (.dat) text, produced on demand.
//
// One pass over the characters, a small look-ahead ring: lexing is linear
// in the input, whatever the parser asks for.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vantel::frontend {

// An error in the user's text, turned into SemanticError(message, line)
// at the module boundary.
struct TextError {
    std::string message;
    long line;
    bool in_data = false;  // the line is the .dat file's, not the model's
    long column = 0;       // of the line, counted in characters from 1; 0 when not known
    std::string constraint{};  // the labelled constraint it arose in (ct[i]); empty when none
};

enum class Tok : uint8_t { End, Ident, Int, Float, String, Punct };

// Punctuation (at most three characters) packed into one integer, so that
// the parser's many token tests are single comparisons.
constexpr uint32_t pack_punct(std::string_view p) {
    uint32_t code = 0;
    for (size_t i = 0; i < p.size() && i < 3; ++i) code |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return code;
}

struct Token {
    Tok kind = Tok::End;
    std::string_view text;  // source text (strings: without quotes, escapes not applied)
    long line = 1;
    bool escaped = false;   // string literal holds backslash escapes
    size_t start = 0;       // offset of its first character (a string's opening quote)
    size_t end = 0;         // offset just past the token
    uint32_t code = 0;      // pack_punct(text) for punctuation
    bool is(std::string_view p) const { return (kind == Tok::Punct || kind == Tok::Ident) && text == p; }
    bool punct(std::string_view p) const { return kind == Tok::Punct && code == pack_punct(p); }
};

class Lexer {
public:
    // dat: data-file mode (its own error texts).
    Lexer(std::string_view src, bool dat) : src_(src), dat_(dat) {
        // Editors on some systems start UTF-8 files with a byte-order mark.
        if (src_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    }

    // k < kLookahead
    const Token& peek(size_t k = 0) {
        while (count_ <= k) {
            ring_[(head_ + count_) % kLookahead] = scan();
            ++count_;
        }
        return ring_[(head_ + k) % kLookahead];
    }
    Token next() {
        Token t = peek();
        head_ = (head_ + 1) % kLookahead;
        --count_;
        return t;
    }
    long line() { return peek().line; }

    // A saved position, for a look-ahead over more than the ring holds.
    struct State {
        size_t pos;
        long line;
        Token ring[4];
        size_t head, count;
    };
    State save() const {
        State s{pos_, line_, {}, head_, count_};
        for (size_t i = 0; i < kLookahead; ++i) s.ring[i] = ring_[i];
        return s;
    }
    void restore(const State& s) {
        pos_ = s.pos;
        line_ = s.line;
        head_ = s.head;
        count_ = s.count;
        for (size_t i = 0; i < kLookahead; ++i) ring_[i] = s.ring[i];
    }
    // True when the first element of the bracket that the next token opens
    // ('[', '{' or '(') holds `p` directly, outside inner brackets (the '|'
    // of a comprehension). Reads ahead to the end of that element, no
    // further, and comes back.
    bool first_element_holds(std::string_view p);

    // Skips a brace-delimited script block whose '{' is the next token,
    // without tokenizing its contents (scripts are not OPL).
    void skip_braced_block();

    // A syntax error at t; `detail` says what was expected there.
    [[noreturn]] void fail_at(const Token& t, std::string_view detail = {}) const;
    // The column (characters from 1) of t's first character on its line.
    long column_of(const Token& t) const;
    std::string describe(const Token& t) const;

private:
    Token scan();
    void skip_space_and_comments();
    [[noreturn]] void illegal(char c, long line) const;
    long column_at(size_t offset) const;

    std::string_view src_;
    size_t pos_ = 0;
    long line_ = 1;
    bool dat_;
    static constexpr size_t kLookahead = 4;
    static_assert(kLookahead == sizeof(State::ring) / sizeof(Token));
    Token ring_[kLookahead];
    size_t head_ = 0, count_ = 0;
};

// Python's string-literal text of a token's value (escapes applied).
std::string unescape(const Token& t);

}  // namespace vantel::frontend
