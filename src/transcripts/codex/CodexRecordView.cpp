/*
 * Picks the type, the time and a fixed set of payload members out of one JSON line without
 * decoding it. A single scan walks the record and, inside it, the payload, storing each value as a
 * view into the line, so the line's buffer must outlive the result. Along the way it notes
 * repeated keys and whether strings are written compactly, which lets callers judge if a plain
 * byte search would have found them.
 */
#include "transcripts/codex/CodexRecordView.h"

#include "transcripts/JsonScan.h"

#include <cstring>

namespace ConversationReader::detail {
namespace {

// In the order of the Member enum: the index found here is used directly as the Member, so both
// must change together.
constexpr QByteArrayView kMemberKeys[CodexRecordView::kMembers]{
    "type", "role", "message", "phase", "text_elements", "images", "local_images", "model", "call_id", "output",
    "content", "turn_id", "last_agent_message", "model_context_window", "info", "arguments",
};

// A string value that follows its key as `"key":"` or `"key": "` and holds no escape.
bool followsPlainly(QByteArrayView key, QByteArrayView value)
{
    const char* const afterKey = key.data() + key.size();  // the key's closing quote
    // Key and value must lie in the same buffer for this distance to mean anything. In
    // `"role":"user"` the value starts 2 bytes after the key's closing quote, with one blank 3.
    const qsizetype gap = value.data() - afterKey;
    const bool colon = (gap == 2 || gap == 3) && afterKey[1] == ':' && (gap == 2 || afterKey[2] == ' ');
    return colon && value.size() >= 2 && value.front() == '"' && !hasBackslash(value);
}

int memberIndex(QByteArrayView key)
{
    for (int i = 0; i < CodexRecordView::kMembers; ++i) {
        const QByteArrayView name = kMemberKeys[i];
        if (key.size() == name.size() && std::memcmp(key.data(), name.data(), size_t(name.size())) == 0)
            return i;
    }
    return -1;
}

}  // namespace

bool CodexRecordView::Value::writtenAs(QByteArrayView expected) const
{
    // Equal text is not enough: `"type" : "x"` has the same string but fails on plain.
    return plain && stringBytes(text) == expected;
}

QByteArrayView CodexRecordView::stringBytes(const std::optional<QByteArrayView>& text)
{
    // Absent, non-string and `""` all come back empty; string() tells them apart.
    if (!text || text->size() < 2 || text->front() != '"')
        return {};
    return text->sliced(1, text->size() - 2);
}

std::optional<QByteArrayView> CodexRecordView::member(Member which) const
{
    return m_members[which].text;
}

std::optional<QByteArrayView> CodexRecordView::string(Member which) const
{
    const std::optional<QByteArrayView>& text = m_members[which].text;
    if (!text || text->front() != '"')
        return std::nullopt;
    return stringBytes(text);
}

std::optional<CodexRecordView> CodexRecordView::scan(QByteArrayView line)
{
    CodexRecordView view;
    bool payloadIsObject = false;
    MembersSeen recordKeys;
    const auto take = [](QByteArrayView key, JsonScan& value, Value& into) {
        const std::optional<QByteArrayView> text = value.raw();
        into = {text, text && followsPlainly(key, *text)};
        return text.has_value();
    };
    const auto payloadMember = [&](QByteArrayView key, JsonScan& value) {
        if (hasBackslash(key))
            return false;
        const int which = memberIndex(key);
        if (which < 0)
            return value.skip();
        // Tested before take overwrites the earlier text; the bit records that a value was lost.
        if (view.m_members[which].text)
            view.m_repeated |= 1u << which;
        return take(key, value, view.m_members[which]);
    };
    JsonScan scan(line);
    const bool read = scan.object([&](QByteArrayView key, JsonScan& value) {
        if (hasBackslash(key))
            return false;
        if (key == "type"_bytes) {
            // Slots 0, 1 and 2 stand for type, timestamp and payload.
            view.m_recordKeysRepeated |= !recordKeys.first(0);
            return take(key, value, view.m_recordType);
        }
        if (key == "timestamp"_bytes) {
            view.m_recordKeysRepeated |= !recordKeys.first(1);
            view.m_timestamp = value.raw();
            return view.m_timestamp.has_value();
        }
        if (key != "payload"_bytes)
            return value.skip();
        // A second payload object is read over the first: members found only in the first remain,
        // so callers need recordKeyRepeated to notice the mix.
        view.m_recordKeysRepeated |= !recordKeys.first(2);
        payloadIsObject = value.peek() == '{';
        return payloadIsObject ? value.object(payloadMember) : value.skip();
    });
    // Also rejects a record with no payload at all, since the flag then stays false.
    if (!read || !scan.finished() || !payloadIsObject)
        return std::nullopt;
    return view;
}

}  // namespace ConversationReader::detail
