/*
 * Parses JSON strictly and rewrites it as compact ASCII, and offers small helpers for text in that
 * form. A parser walks its text once with a single shared position; each method starts at the
 * first character of its construct, appends the rewritten form to `out` and returns false on the
 * first error, which fails the whole parse. Only the outermost object has its members collected,
 * each value being cut out of the rewritten text. Parsing, quoting and cutting text to length
 * share one lenient UTF-8 reader, so they agree on what a character is.
 */
#include "hookhelper/JsonText.h"

#include "shared/Utf8Writer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

namespace JsonText {
namespace {

// Deeper input is refused rather than risking the stack on a hostile payload.
constexpr int kMaxDepth = 512;
constexpr char32_t kReplacement = 0xFFFD;

// Goes through unsigned char because a plain char may be signed, and bytes from 0x80 up would then
// compare as negative.
unsigned char byteAt(std::string_view text, std::size_t at)
{
    return static_cast<unsigned char>(text[at]);
}

// The character of lenient UTF-8 that starts at `at`; `at` moves past it.
char32_t nextCharacter(std::string_view text, std::size_t& at)
{
    // `at` must be inside the text. On malformed input it moves past this byte only, so the bytes
    // after it are read afresh: E2 82 41 gives two replacement characters and then "A".
    const unsigned char lead = byteAt(text, at++);
    if (lead < 0x80)
        return lead;
    int length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 1, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 2, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 3, value = lead & 0x07, minimum = 0x10000;
    } else {
        return kReplacement;
    }
    std::size_t end = at;
    for (int n = 0; n < length; ++n, ++end) {
        if (end >= text.size() || (byteAt(text, end) & 0xC0) != 0x80)
            return kReplacement;
        value = (value << 6) | (byteAt(text, end) & 0x3F);
    }
    // Refuses overlong forms, values beyond Unicode and encoded surrogates. C0 80, for instance,
    // decodes to 0, below the minimum of 0x80 for two bytes.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return kReplacement;
    at = end;
    return value;
}

void appendUnitEscape(std::string& out, unsigned unit)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(unit >> shift) & 0xF];
}

void appendEscaped(std::string& out, char32_t c)
{
    if (c < 0x10000) {
        appendUnitEscape(out, unsigned(c));
        return;
    }
    c -= 0x10000;
    appendUnitEscape(out, unsigned(0xD800 + (c >> 10)));
    appendUnitEscape(out, unsigned(0xDC00 + (c & 0x3FF)));
}

// Whether a JSON number reads as a double, as the app reads every number: not when it is
// beyond a double's range or a non-zero number that comes out as 0.
bool readsAsDouble(std::string_view literal)
{
    const double value = std::strtod(std::string(literal).c_str(), nullptr);
    if (std::isinf(value))
        return false;
    const std::string_view mantissa = literal.substr(0, literal.find_first_of("eE"));
    // A result of 0 is right only if the digits before the exponent are all zeros: "0e5" passes,
    // while "1e-400" has underflowed and does not.
    return value != 0.0 || mantissa.find_first_of("123456789") == std::string_view::npos;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Recursive descent over the text that writes each value back as compact ASCII JSON.
class Parser {
public:
    // Serves one document or one string, since position and member counts are never reset. The
    // text is only viewed and must outlive the parser; the results are copies.
    explicit Parser(std::string_view text, const Kept& kept = {}) : m_text(text), m_kept(kept) {}

    Document document()
    {
        Document result;
        skipBlanks();
        std::string scratch;
        // An outermost object bypasses value() so that its members can be collected; nested
        // objects pass no list and are only rewritten.
        const bool isObject = peek() == '{';
        if (!(isObject ? object(scratch, 0, &result.members) : value(scratch, 0)))
            return {};
        skipBlanks();
        // Anything but blanks after the value fails the document, and members gathered so far are
        // thrown away with it.
        if (m_at != m_text.size())
            return {};
        result.kind = isObject ? Document::Kind::Object : Document::Kind::OtherValue;
        result.droppedMembers = m_droppedMembers;
        return result;
    }

    // Accepts a single string literal and nothing around it, not even blanks. On failure `decoded`
    // may hold the part already read.
    bool wholeString(std::string& decoded)
    {
        std::string scratch;
        return peek() == '"' && string(scratch, &decoded) && m_at == m_text.size();
    }

private:
    // The end of the text reads as '\0', which matches no JSON token, so callers can test a
    // character without a bounds check.
    char peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }

    void skipBlanks()
    {
        while (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n')
            ++m_at;
    }

    bool value(std::string& out, int depth)
    {
        if (depth > kMaxDepth)
            return false;
        skipBlanks();
        switch (peek()) {
        case '{':
            return object(out, depth, nullptr);
        case '[':
            return array(out, depth);
        case '"':
            return string(out, nullptr);
        case 't':
            return literal(out, "true");
        case 'f':
            return literal(out, "false");
        case 'n':
            return literal(out, "null");
        // Any other character lands here too; number() refuses it for lack of a digit.
        default:
            return number(out);
        }
    }

    bool object(std::string& out, int depth, std::vector<Member>* members)
    {
        ++m_at;
        out += '{';
        skipBlanks();
        if (peek() == '}') {
            ++m_at;
            out += '}';
            return true;
        }
        for (;;) {
            skipBlanks();
            std::string key;
            if (peek() != '"' || !string(out, &key))
                return false;
            skipBlanks();
            if (peek() != ':')
                return false;
            ++m_at;
            out += ':';
            // value() writes no blanks, so from here to the end of `out` is exactly the member's
            // compact value.
            const std::size_t valueStart = out.size();
            if (!value(out, depth + 1))
                return false;
            if (members)
                addMember(*members, std::move(key), out.substr(valueStart));
            skipBlanks();
            if (peek() == ',') {
                ++m_at;
                out += ',';
                continue;
            }
            if (peek() != '}')
                return false;
            ++m_at;
            out += '}';
            return true;
        }
    }

    // Keeps needed members regardless of the limit and others up to `m_kept.others`. With a limit
    // of 1 and "id" needed, {"a":1,"b":2,"id":3} keeps a and id and counts one dropped.
    void addMember(std::vector<Member>& members, std::string key, std::string value)
    {
        // Enters the index the member would get if it were appended. A repeated key then
        // overwrites the earlier value in its old place, so the last value wins and uses up no
        // further room.
        const auto [known, added] = m_memberAt.try_emplace(key, members.size());
        if (!added) {
            members[known->second].value = std::move(value);
            return;
        }
        if (std::ranges::find(m_kept.needed, key) == m_kept.needed.end()) {
            if (m_otherMembers == m_kept.others) {
                // The entry must go again: its index would otherwise point past the list or to a
                // member added later. A dropped key that repeats is therefore counted each time.
                m_memberAt.erase(known);
                ++m_droppedMembers;
                return;
            }
            ++m_otherMembers;
        }
        members.push_back({std::move(key), std::move(value)});
    }

    bool array(std::string& out, int depth)
    {
        ++m_at;
        out += '[';
        skipBlanks();
        if (peek() == ']') {
            ++m_at;
            out += ']';
            return true;
        }
        for (;;) {
            if (!value(out, depth + 1))
                return false;
            skipBlanks();
            if (peek() == ',') {
                ++m_at;
                out += ',';
                continue;
            }
            if (peek() != ']')
                return false;
            ++m_at;
            out += ']';
            return true;
        }
    }

    // Writes the literal to `out` and, when asked, its plain text to `decoded`. Simple escapes
    // stay as they were written, so equal texts can differ in `out`; compare the decoded form.
    bool string(std::string& out, std::string* decoded)
    {
        ++m_at;
        out += '"';
        while (m_at < m_text.size()) {
            const unsigned char c = byteAt(m_text, m_at);
            if (c == '"') {
                ++m_at;
                out += '"';
                return true;
            }
            if (c == '\\') {
                if (!escape(out, decoded))
                    return false;
            } else if (c < 0x20) {
                // Raw control characters are not allowed inside a JSON string; they have to come
                // as escapes.
                return false;
            } else if (c < 0x80) {
                ++m_at;
                out += char(c);
                if (decoded)
                    *decoded += char(c);
            } else {
                const char32_t character = nextCharacter(m_text, m_at);
                appendEscaped(out, character);
                if (decoded)
                    Utf8Writer::append(*decoded, character);
            }
        }
        return false;
    }

    bool escape(std::string& out, std::string* decoded)
    {
        ++m_at;
        const char kind = peek();
        static constexpr std::string_view kSimple = "\"\\/bfnrt";
        static constexpr std::string_view kMeaning = "\"\\/\b\f\n\r\t";
        // Both tables are matched by position: 'n' is at index 5 of the first, where the second
        // holds the line feed.
        if (const auto at = kSimple.find(kind); kind != '\0' && at != std::string_view::npos) {
            ++m_at;
            out += '\\';
            out += kind;
            if (decoded)
                *decoded += kMeaning[at];
            return true;
        }
        if (kind != 'u')
            return false;
        ++m_at;
        int unit = 0;
        if (!hex4(unit))
            return false;
        appendUnitEscape(out, unsigned(unit));
        char32_t character = char32_t(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF && m_text.substr(m_at, 2) == "\\u") {
            const std::size_t mark = m_at;
            m_at += 2;
            int low = 0;
            if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
                appendUnitEscape(out, unsigned(low));
                character = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
            } else {
                m_at = mark;  // a lone high surrogate; the next escape stands on its own
            }
        }
        if (decoded)
            Utf8Writer::append(*decoded, character);
        return true;
    }

    // Moves on only when all four digits are valid, so a failed call leaves the position as it
    // was.
    bool hex4(int& unit)
    {
        if (m_at + 4 > m_text.size())
            return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(m_text[m_at + i]);
            if (digit < 0)
                return false;
            unit = unit * 16 + digit;
        }
        m_at += 4;
        return true;
    }

    bool digits()
    {
        const std::size_t start = m_at;
        while (peek() >= '0' && peek() <= '9')
            ++m_at;
        return m_at > start;
    }

    bool number(std::string& out)
    {
        const std::size_t start = m_at;
        if (peek() == '-')
            ++m_at;
        // Nothing but a fraction or exponent may follow a leading zero. For "01" the number ends
        // after the 0 and the caller fails on the leftover 1.
        if (peek() == '0')
            ++m_at;
        else if (!digits())
            return false;
        if (peek() == '.') {
            ++m_at;
            if (!digits())
                return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_at;
            if (peek() == '+' || peek() == '-')
                ++m_at;
            if (!digits())
                return false;
        }
        // The app refuses a whole line for one number it cannot read: that one goes on as text.
        const std::string_view literal = m_text.substr(start, m_at - start);
        const bool asText = !readsAsDouble(literal);
        if (asText)
            out += '"';
        // The digits are copied as written, never reformatted, so long integers lose no precision.
        // "1e400" goes out as a string.
        out += literal;
        if (asText)
            out += '"';
        return true;
    }

    // Checks the word alone; in "truex" the x is left for the caller, which refuses it.
    bool literal(std::string& out, std::string_view word)
    {
        if (m_text.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        out += word;
        return true;
    }

    std::string_view m_text;
    Kept m_kept;
    std::size_t m_at = 0;
    std::unordered_map<std::string, std::size_t> m_memberAt;  ///< of the document's object
    std::size_t m_otherMembers = 0;                           ///< kept ones, not needed
    std::size_t m_droppedMembers = 0;
};

}  // namespace

Document parse(std::string_view text, const Kept& kept)
{
    return Parser(text, kept).document();
}

bool decodeString(std::string_view json, std::string& text)
{
    text.clear();
    return Parser(json).wholeString(text);
}

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = nextCharacter(text, at);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c >= 0x80)
                appendEscaped(out, c);
            else
                out += char(c);
        }
    }
    return out + '"';
}

// Expects the compact form the parser writes; "[ ]" would not be recognised. Numbers equal to zero
// count as empty, such as 0, -0 and 0.0, but an empty view does not.
bool isEmptyValue(std::string_view json)
{
    if (json == "\"\"" || json == "null" || json == "false" || json == "[]" || json == "{}")
        return true;
    if (json.empty() || !(json.front() == '-' || (json.front() >= '0' && json.front() <= '9')))
        return false;
    return std::strtod(std::string(json).c_str(), nullptr) == 0.0;
}

// Returns a view into `text`, which must stay alive. Form feed and vertical tab count as blanks
// here, unlike between JSON tokens.
std::string_view trimmed(std::string_view text)
{
    static constexpr std::string_view kBlanks = " \t\r\n\f\v";
    const std::size_t start = text.find_first_not_of(kBlanks);
    if (start == std::string_view::npos)
        return {};
    return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

// Counts characters, not bytes, so a multi-byte one is not cut in half: two characters of "aéb"
// are three bytes. A malformed byte counts as one character, and a shorter text comes back whole.
std::string_view firstCharacters(std::string_view text, std::size_t count)
{
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n)
        (void)nextCharacter(text, at);
    return text.substr(0, at);
}

}  // namespace JsonText
