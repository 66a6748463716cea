#pragma once
// Splits a source text into the tokens the expression parser reads. The
// lexer knows nothing of precedence or meaning; it only decides where each
// token starts and ends, and marks anything it cannot read as `invalid`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vek::rt::text {

enum class Tok : std::uint8_t {
    end,            ///< the text is exhausted
    invalid,        ///< a byte or sequence no token starts with; always a syntax error
    number,         ///< digits with an optional fraction and exponent, no sign
    name,           ///< an identifier: a symbol, or a function when `(` follows
    open,           ///< (
    close,          ///< )
    comma,          ///< ,
    plus,           ///< +
    minus,          ///< -
    times,          ///< *
    divide,         ///< /
    power,          ///< ** or ^
    less,           ///< <
    less_equal,     ///< <=
    greater,        ///< >
    greater_equal,  ///< >=
    equal,          ///< ==
    not_equal,      ///< !=
};

struct Token {
    Tok kind;
    std::string_view text;  ///< the token's bytes within the source
};

namespace lex {

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }
constexpr bool starts_name(char c) { return is_ascii_letter(c) || c == '_' || is_non_ascii(c); }
constexpr bool continues_name(char c) { return starts_name(c) || is_digit(c); }

/// Length of the well-formed UTF-8 sequence at `pos`, or 0 when it is malformed:
/// a stray continuation byte, a truncated sequence, an overlong form, a
/// surrogate or a code point past U+10FFFF.
constexpr std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
    auto byte = [&](std::size_t i) -> unsigned {
        return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0u;
    };
    auto continuation = [](unsigned b, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return b >= lo && b <= hi;
    };
    unsigned const lead = byte(0);
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(byte(1)) ? 2 : 0;
    // The second byte's range excludes overlong forms (E0, F0), surrogates
    // (ED) and code points past U+10FFFF (F4).
    unsigned lo = 0x80, hi = 0xBF;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
    bool const first_two = continuation(byte(1), lo, hi) && continuation(byte(2));
    if (lead >= 0xE0 && lead <= 0xEF) return first_two ? 3 : 0;
    if (lead >= 0xF0 && lead <= 0xF4) return first_two && continuation(byte(3)) ? 4 : 0;
    return 0;
}

}  // namespace lex

class Lexer {
public:
    explicit Lexer(std::string_view source) : source_(source) {}

    /// The next token, without consuming it.
    Token const& peek() {
        if (!ahead_) ahead_ = scan();
        return *ahead_;
    }

    /// The next token, consumed.
    Token take() {
        Token token = peek();
        ahead_.reset();
        return token;
    }

private:
    Token scan() {
        while (pos_ < source_.size() && lex::is_space(source_[pos_])) ++pos_;
        if (pos_ == source_.size()) return {Tok::end, {}};
        char const c = source_[pos_];
        if (lex::is_digit(c) || c == '.') return scan_number();
        if (lex::starts_name(c)) return scan_name();
        return scan_punctuation();
    }

    std::size_t skip_digits() {
        std::size_t const start = pos_;
        while (pos_ < source_.size() && lex::is_digit(source_[pos_])) ++pos_;
        return pos_ - start;
    }

    bool at(char c) const { return pos_ < source_.size() && source_[pos_] == c; }

    /// digits [ "." digits? ] exponent? | "." digits exponent?, where exponent
    /// is ("e" | "E") ("+" | "-")? digits. A lone ".", or an "e" without
    /// digits after it, is invalid rather than split into two tokens: either
    /// way the text could not parse.
    Token scan_number() {
        std::size_t const start = pos_;
        std::size_t digits = skip_digits();
        if (at('.')) {
            ++pos_;
            digits += skip_digits();
        }
        if (digits == 0) return finish(Tok::invalid, start);
        if (at('e') || at('E')) {
            ++pos_;
            if (at('+') || at('-')) ++pos_;
            if (skip_digits() == 0) return finish(Tok::invalid, start);
        }
        return finish(Tok::number, start);
    }

    Token scan_name() {
        std::size_t const start = pos_;
        while (pos_ < source_.size() && lex::continues_name(source_[pos_])) {
            std::size_t const length = lex::utf8_sequence_length(source_, pos_);
            if (length == 0) return finish(Tok::invalid, start);
            pos_ += length;
        }
        return finish(Tok::name, start);
    }

    Token scan_punctuation() {
        std::size_t const start = pos_;
        char const c = source_[pos_++];
        auto followed_by = [&](char next) {
            if (!at(next)) return false;
            ++pos_;
            return true;
        };
        switch (c) {
            case '(': return finish(Tok::open, start);
            case ')': return finish(Tok::close, start);
            case ',': return finish(Tok::comma, start);
            case '+': return finish(Tok::plus, start);
            case '-': return finish(Tok::minus, start);
            case '/': return finish(Tok::divide, start);
            case '^': return finish(Tok::power, start);
            case '*': return finish(followed_by('*') ? Tok::power : Tok::times, start);
            case '<': return finish(followed_by('=') ? Tok::less_equal : Tok::less, start);
            case '>': return finish(followed_by('=') ? Tok::greater_equal : Tok::greater, start);
            case '=': return finish(followed_by('=') ? Tok::equal : Tok::invalid, start);
            case '!': return finish(followed_by('=') ? Tok::not_equal : Tok::invalid, start);
            default: return finish(Tok::invalid, start);
        }
    }

    Token finish(Tok kind, std::size_t start) const {
        return {kind, source_.substr(start, pos_ - start)};
    }

    std::string_view source_;
    std::size_t pos_ = 0;
    std::optional<Token> ahead_;
};

}  // namespace vek::rt::text
