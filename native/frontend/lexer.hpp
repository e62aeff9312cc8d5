// Tokens of model (.mod) and data (.dat) text, produced on demand.
//
// One pass over the characters, a small look-ahead queue: lexing is linear
// in the input, whatever the parser asks for.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace vantel::frontend {

// An error in the user's text, turned into SemanticError(message, line)
// at the module boundary.
struct TextError {
    std::string message;
    long line;
};

enum class Tok : uint8_t { End, Ident, Int, Float, String, Punct };

struct Token {
    Tok kind = Tok::End;
    std::string_view text;  // source text (strings: without quotes, escapes not applied)
    long line = 1;
    bool escaped = false;   // string literal holds backslash escapes
    size_t end = 0;         // offset just past the token
    bool is(std::string_view p) const { return (kind == Tok::Punct || kind == Tok::Ident) && text == p; }
    bool punct(std::string_view p) const { return kind == Tok::Punct && text == p; }
};

class Lexer {
public:
    // dat: data-file mode (its own error texts).
    Lexer(std::string_view src, bool dat) : src_(src), dat_(dat) {}

    const Token& peek(size_t k = 0) {
        while (queue_.size() <= k) queue_.push_back(scan());
        return queue_[k];
    }
    Token next() {
        Token t = peek();
        queue_.pop_front();
        return t;
    }
    long line() { return peek().line; }

    // Skips a brace-delimited script block whose '{' is the next token,
    // without tokenizing its contents (scripts are not OPL).
    void skip_braced_block();

    [[noreturn]] void fail_at(const Token& t) const;
    std::string describe(const Token& t) const;

private:
    Token scan();
    void skip_space_and_comments();
    [[noreturn]] void illegal(char c, long line) const;

    std::string_view src_;
    size_t pos_ = 0;
    long line_ = 1;
    bool dat_;
    std::deque<Token> queue_;
};

// Python's string-literal text of a token's value (escapes applied).
std::string unescape(const Token& t);

}  // namespace vantel::frontend
