/*
 * Reads one JSON value by recursive descent and answers typed lookups on the result. parseJson
 * runs a Parser once over the input; its functions share one position, at_, which moves forward as
 * text is accepted, and hand the nesting depth down. A value that fails to parse ends the whole
 * parse, so the caller gets nothing rather than a half-filled value. The lookups give the same
 * empty answer for a missing member and for one of the wrong kind.
 */
#include "json_value.h"

#include <cctype>
#include <charconv>

namespace arm4dump {

// The pointer leads into this value's own map, so it holds only while this value lives and the
// member stays in it.
const JsonValue* JsonValue::member(const std::string& name) const {
    if (kind != Kind::object) return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nullptr : &found->second;
}

// The kind is tested because number is 0 in a value of another kind: a member holding the text "5"
// gives nothing, not 0.
std::optional<int64_t> JsonValue::numberAt(const std::string& name) const {
    const JsonValue* value = member(name);
    if (!value || value->kind != Kind::number) return std::nullopt;
    return value->number;
}

std::optional<std::string> JsonValue::textAt(const std::string& name) const {
    const JsonValue* value = member(name);
    if (!value || value->kind != Kind::text) return std::nullopt;
    return value->text;
}

namespace {

// Nesting beyond this is refused rather than followed down the stack.
constexpr int MAX_DEPTH = 32;

class Parser {
public:
    explicit Parser(std::string_view input) : in_(input) {}

    std::optional<JsonValue> document() {
        JsonValue value;
        if (!parseValue(value, 0)) return std::nullopt;
        skipSpace();
        // Anything but space after the value refuses the whole input: "{} x" stops at the x.
        if (at_ != in_.size()) return std::nullopt;
        return value;
    }

private:
    // The cast matters for bytes of 0x80 and above: std::isspace is undefined for negative values
    // other than EOF.
    void skipSpace() {
        while (at_ < in_.size() && std::isspace(static_cast<unsigned char>(in_[at_]))) ++at_;
    }

    // On a mismatch the character stays unread, but the space before it stays skipped.
    bool consume(char c) {
        skipSpace();
        if (at_ < in_.size() && in_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    bool literal(std::string_view word) {
        // substr shortens the piece near the end of the input, so a cut-off "tru" compares unequal
        // and nothing is read past the end.
        if (in_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    bool parseValue(JsonValue& value, int depth) {
        // The outermost value has depth 0, so values at depths 0 to 32 are read and one at depth
        // 33 fails the parse.
        if (depth > MAX_DEPTH) return false;
        skipSpace();
        if (at_ >= in_.size()) return false;
        char c = in_[at_];
        if (c == '{') return parseObject(value, depth);
        if (c == '[') return parseArray(value, depth);
        if (c == '"') {
            value.kind = JsonValue::Kind::text;
            return parseText(value.text);
        }
        // Kind::null is the default, so nothing is set here; this relies on callers passing a
        // fresh JsonValue.
        if (literal("null")) return true;
        for (bool truth : {true, false}) {
            if (literal(truth ? "true" : "false")) {
                value.kind = JsonValue::Kind::boolean;
                value.boolean = truth;
                return true;
            }
        }
        return parseNumber(value);
    }

    bool parseNumber(JsonValue& value) {
        const char* begin = in_.data() + at_;
        // Reads an optional minus and decimal digits, and reports an error when the number does
        // not fit int64_t. It stops at the first other character: "1.5" gives 1 and leaves ".5",
        // on which the caller then fails.
        auto [end, error] = std::from_chars(begin, in_.data() + in_.size(), value.number);
        if (error != std::errc() || end == begin) return false;
        at_ += static_cast<size_t>(end - begin);
        value.kind = JsonValue::Kind::number;
        return true;
    }

    bool parseText(std::string& out) {
        ++at_;  // the opening quote
        while (at_ < in_.size()) {
            char c = in_[at_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the last character has nothing to escape.
            if (at_ >= in_.size()) return false;
            char escaped = in_[at_++];
            switch (escaped) {
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned code = 0;
                    // Tested before the pointers are formed, so that from_chars gets no range
                    // beyond the input.
                    if (at_ + 4 > in_.size()) return false;
                    auto [end, error] = std::from_chars(in_.data() + at_, in_.data() + at_ + 4, code, 16);
                    // The end must be reached as well: for "00g1" from_chars succeeds after "00",
                    // and only this comparison refuses it.
                    if (error != std::errc() || end != in_.data() + at_ + 4) return false;
                    // As examples, 001f becomes the byte 0x1f, while 00e9 is not below 0x80 and
                    // becomes a question mark.
                    at_ += 4;
                    // The agent escapes control characters only.
                    out += code < 0x80 ? static_cast<char>(code) : '?';
                    break;
                }
                // A quote, a backslash and a slash stand for themselves.
                default:
                    out += escaped;
            }
        }
        // The input ended before the closing quote.
        return false;
    }

    bool parseArray(JsonValue& value, int depth) {
        ++at_;
        value.kind = JsonValue::Kind::array;
        // The empty array is settled first because the loop demands an element. For the same
        // reason "[1,]" is refused: after the comma, "]" is not a value.
        if (consume(']')) return true;
        do {
            JsonValue element;
            if (!parseValue(element, depth + 1)) return false;
            value.array.push_back(std::move(element));
        } while (consume(','));
        return consume(']');
    }

    bool parseObject(JsonValue& value, int depth) {
        ++at_;
        value.kind = JsonValue::Kind::object;
        if (consume('}')) return true;
        do {
            skipSpace();
            std::string name;
            // The position is tested before the character is read, and parseText expects to stand
            // on the opening quote, which it skips unseen.
            if (at_ >= in_.size() || in_[at_] != '"' || !parseText(name) || !consume(':')) return false;
            JsonValue member;
            if (!parseValue(member, depth + 1)) return false;
            // When a name occurs twice, the later value replaces the earlier one.
            value.object[name] = std::move(member);
        } while (consume(','));
        return consume('}');
    }

    // Only a view of the caller's text; the parsed values hold copies, so they may outlive it.
    std::string_view in_;
    size_t at_ = 0;
};

}  // namespace

std::optional<JsonValue> parseJson(std::string_view input) { return Parser(input).document(); }

}  // namespace arm4dump
