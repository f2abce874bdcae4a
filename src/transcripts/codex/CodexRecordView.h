#pragma once

// One rollout record read in place, for the Codex readers; not part of ConversationReader's
// interface.

#include <QByteArrayView>

#include <array>
#include <cstring>
#include <optional>

namespace ConversationReader::detail {

/// Whether JSON text holds a backslash: a key or a string written with escapes.
[[nodiscard]] inline bool hasBackslash(QByteArrayView text)
{
    return !text.isEmpty() && std::memchr(text.data(), '\\', size_t(text.size())) != nullptr;
}

/// Where `needle` first occurs in `text` from `from` on, or -1: glibc's search, which for the few
/// bytes of a marker is many times quicker than Qt's over a whole window.
[[nodiscard]] inline qsizetype indexOfBytes(QByteArrayView text, QByteArrayView needle, qsizetype from = 0)
{
    // Also where too little is left to hold it: an empty view's data may be null, which memmem
    // must not be given even for no bytes.
    if (from < 0 || needle.isEmpty() || needle.size() > text.size() - from)
        return -1;
    const void* found = ::memmem(text.data() + from, size_t(text.size() - from), needle.data(), size_t(needle.size()));
    return found ? static_cast<const char*>(found) - text.data() : -1;
}

/// Where `needle` last occurs in `text`, or -1: found from the end by the C library's search for
/// the needle's byte at `anchor`, one that is rare in the text.
[[nodiscard]] inline qsizetype lastIndexOfBytes(QByteArrayView text, QByteArrayView needle, qsizetype anchor)
{
    if (needle.isEmpty() || anchor < 0 || anchor >= needle.size())
        return -1;
    // Where the anchor byte of a whole occurrence can be: from `anchor` up to before `end`.
    qsizetype end = text.size() - needle.size() + anchor + 1;
    while (end > anchor) {
        const void* hit = ::memrchr(text.data() + anchor, needle[anchor], size_t(end - anchor));
        if (!hit)
            return -1;
        const qsizetype start = static_cast<const char*>(hit) - text.data() - anchor;
        if (std::memcmp(text.data() + start, needle.data(), size_t(needle.size())) == 0)
            return start;
        end = start + anchor;
    }
    return -1;
}

/// A rollout record read in one pass without decoding it: the record's type and time, and the
/// payload members the readers take, each as its JSON text where it is written. Where a key is
/// written twice the last one is kept, and the record says it was repeated.
class CodexRecordView {
public:
    enum Member { type, role, message, phase, textElements, images, localImages, model, callId, output, content,
                  turnId, lastAgentMessage, modelContextWindow, info, arguments, kMembers };

    /// Absent for a line that is malformed, whose payload is not an object, or that writes a key
    /// of the record or of its payload with escapes (a decoder would read it as another key).
    [[nodiscard]] static std::optional<CodexRecordView> scan(QByteArrayView line);

    /// The record's "type": its string's bytes between the quotes, empty for any other value.
    [[nodiscard]] QByteArrayView recordType() const { return stringBytes(m_recordType.text); }
    /// The record's "timestamp" as its JSON text, when it has one.
    [[nodiscard]] std::optional<QByteArrayView> timestamp() const { return m_timestamp; }
    /// The payload member's JSON text, when the payload has it.
    [[nodiscard]] std::optional<QByteArrayView> member(Member which) const;
    /// The payload member's string bytes between the quotes; absent when it is no string.
    [[nodiscard]] std::optional<QByteArrayView> string(Member which) const;

    /// Whether the record's type is the string `text`, written as a compact writer writes it:
    /// `"type":"text"` or `"type": "text"`, with no escape. That is how the byte markers of the
    /// readers find it.
    [[nodiscard]] bool typeWrittenAs(QByteArrayView text) const { return m_recordType.writtenAs(text); }
    /// Whether the record's type is a string written as above, whatever its text.
    [[nodiscard]] bool typeWrittenPlainly() const { return m_recordType.plain; }
    /// The same for a payload member.
    [[nodiscard]] bool writtenAs(Member which, QByteArrayView text) const { return m_members[which].writtenAs(text); }
    /// Whether the payload member is a string written as above, whatever its text.
    [[nodiscard]] bool writtenPlainly(Member which) const { return m_members[which].plain; }

    /// Whether the record's type, time or payload was written more than once.
    [[nodiscard]] bool recordKeyRepeated() const { return m_recordKeysRepeated; }
    /// Whether the payload member was written more than once.
    [[nodiscard]] bool repeated(Member which) const { return m_repeated & (1u << which); }

private:
    struct Value {
        std::optional<QByteArrayView> text;
        bool plain = false;  ///< a string without escapes, right after its key's colon and one blank at most

        [[nodiscard]] bool writtenAs(QByteArrayView expected) const;
    };

    [[nodiscard]] static QByteArrayView stringBytes(const std::optional<QByteArrayView>& text);

    Value m_recordType;
    std::optional<QByteArrayView> m_timestamp;
    std::array<Value, kMembers> m_members{};
    unsigned m_repeated = 0;
    bool m_recordKeysRepeated = false;
};

}  // namespace ConversationReader::detail
