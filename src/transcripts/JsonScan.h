#pragma once

// A forward-only reader of one JSON text that visits only the members a caller asks for and
// skips the rest without building values: the usage counters read a few fields out of lines
// that are mostly long message content, at the speed of a memory scan.

#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <optional>

namespace ConversationReader {

/// A literal's bytes as a view whose length is counted when compiled: one made of a character
/// array at run time first looks through it for a zero byte, on every key a reader compares.
/// Not consteval: clang 14 leaves a call to it unresolved inside the readers' generic lambdas.
constexpr QByteArrayView operator""_bytes(const char* text, std::size_t size)
{
    return QByteArrayView(text, qsizetype(size));
}

}  // namespace ConversationReader

namespace ConversationReader::detail {

class JsonScan {
public:
    explicit JsonScan(QByteArrayView text) : m_pos(text.data()), m_end(text.data() + text.size()) {}

    /// Calls `member(key, scan)` for each member of the object that starts here; the callback
    /// must consume the value (with one of the readers below). False when the text is not an
    /// object or is malformed anywhere inside it.
    template <typename Member> bool object(Member&& member)
    {
        return items('{', '}', [&] {
            const std::optional<QByteArrayView> key = rawString();
            return key && consume(':') && member(*key, *this);
        });
    }

    /// Calls `element(scan)` for each element of the array that starts here; the callback must
    /// consume the value. False when the text is not an array or is malformed anywhere inside it.
    template <typename Element> bool array(Element&& element)
    {
        return items('[', ']', [&] { return element(*this); });
    }

    /// The value is a string: its raw bytes between the quotes (escapes left as they are).
    /// Any other value is skipped and gives nothing.
    [[nodiscard]] std::optional<QByteArrayView> string();
    /// The string decoded (escapes resolved); nothing for another value, which is skipped.
    [[nodiscard]] std::optional<QString> decodedString();
    /// The value is a whole number (12 or 12.0); any other value is skipped and gives nothing.
    [[nodiscard]] std::optional<qint64> integer();
    /// The value is a number, as the nearest double; any other value is skipped and gives
    /// nothing. One a double cannot hold makes the text malformed.
    [[nodiscard]] std::optional<double> number();
    /// Skips one value of any kind. False when it is malformed or nested deeper than a JSON
    /// document may be.
    bool skip();
    /// Skips one value of any kind and gives its text as written; nothing when it is malformed.
    [[nodiscard]] std::optional<QByteArrayView> raw();
    /// A string's raw bytes (as string() gives them) with their escapes resolved; absent when an
    /// escape is malformed.
    [[nodiscard]] static std::optional<QString> decode(QByteArrayView raw);
    /// As decode, for the short texts that most lines repeat (a model, a stop reason, a tool
    /// name): the last few decoded on this thread are handed out again, one copy shared.
    [[nodiscard]] static std::optional<QString> decodeRepeated(QByteArrayView raw);
    /// The first character of the next value ('{' for an object ...), 0 at the end.
    [[nodiscard]] char peek();

    /// The whole text was one value with nothing but white space after it.
    [[nodiscard]] bool finished();
    [[nodiscard]] bool ok() const { return m_ok; }

private:
    // The members or elements between `open` and `close`, each read by `item`.
    template <typename Item> bool items(char open, char close, Item&& item)
    {
        if (!consume(open))
            return false;
        if (consume(close))
            return true;
        do {
            if (!item() || !m_ok)
                return fail();
        } while (consume(','));
        return consume(close) || fail();
    }

    // Inline: every member and element of every scan passes through these.
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void skipSpace()
    {
        while (m_pos < m_end && isSpace(*m_pos))
            ++m_pos;
    }
    bool consume(char c)
    {
        skipSpace();
        if (m_pos < m_end && *m_pos == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    bool fail();
    [[nodiscard]] std::optional<QByteArrayView> rawString();
    bool skipContainer(char close);
    bool skipMembers(char close);
    bool skipNumber();
    bool skipLiteral();

    const char* m_pos;
    const char* m_end;
    int m_depth = 0;  ///< containers being skipped
    bool m_ok = true;
};

/// Which members of one object a reader took, up to 32: one written twice is left to the full
/// decoder, which may keep either.
class MembersSeen {
public:
    /// Whether `member` is taken for the first time; remembers it.
    bool first(int member)
    {
        const quint32 bit = 1u << member;
        const bool unseen = !(m_seen & bit);
        m_seen |= bit;
        return unseen;
    }

private:
    quint32 m_seen = 0;
};

/// Valid UTF-8 without control characters as they are: a line the scanner reads as the decoder
/// does, which refuses those characters and decodes bad UTF-8 leniently.
[[nodiscard]] bool scansAsDecoded(QByteArrayView line);

/// The string member `key` of the object that is all of `line`, as its decoded object gives it:
/// nothing when the member is absent or no string. Absent itself wherever only the decoder can
/// tell: a line that is no object, or not one scansAsDecoded, or that writes a key with escapes
/// or `key` twice.
[[nodiscard]] std::optional<std::optional<QString>> scanStringMember(QByteArrayView line, QByteArrayView key);

/// An internet date-time ("2025-01-31T09:15:42.123Z", fractional seconds optional, "Z" or a
/// "+hh:mm" zone) as milliseconds since 1970; nothing for any other form.
[[nodiscard]] std::optional<qint64> internetDateMs(QByteArrayView text);

}  // namespace ConversationReader::detail
