#include "transcripts/JsonScan.h"

#include "transcripts/ByteBlocks.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace ConversationReader::detail {

namespace {

// As deep as QJsonDocument reads: deeper text is a bad line, not a reason to exhaust the stack.
constexpr int kMaxDepth = 1024;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A token of at most fifteen digits (and a sign) as the double it spells, which holds it
// exactly: most numbers of a transcript are counts, and the general conversion costs many times
// this. Absent for any other token.
std::optional<double> plainWholeNumber(QByteArrayView token)
{
    const bool negative = token.startsWith('-');
    const QByteArrayView digits = negative ? token.sliced(1) : token;
    if (digits.isEmpty() || digits.size() > 15)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : digits) {
        if (!isDigit(c))
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -double(value) : double(value);
}

}  // namespace

bool JsonScan::fail()
{
    m_ok = false;
    m_pos = m_end;
    return false;
}

namespace {

// Whether the quote at `quote` is escaped: an odd run of backslashes before it, none of them
// before `start`.
bool isEscaped(const char* start, const char* quote)
{
    const char* back = quote;
    while (back > start && back[-1] == '\\')
        --back;
    return (quote - back) % 2 != 0;
}

// Bit i for each byte i of a step (32 or 64 bytes) that a backslash escapes, from the step's
// backslashes and whether its first byte is escaped by a run before it. Runs of backslashes are
// told odd from even by one carry, not a branch per quote: some texts (Codex's instructions)
// escape a quote every few words, and a branch per quote mispredicts on each.
template <typename Bits>
Bits escapedBytes(Bits backslashes, bool firstEscaped)
{
    constexpr Bits kEvenBits = Bits(0x5555555555555555ull);
    backslashes &= ~Bits(firstEscaped);
    const Bits followsBackslash = (backslashes << 1) | Bits(firstEscaped);
    const Bits oddRunStarts = backslashes & ~kEvenBits & ~followsBackslash;
    // A run's carry flips its bits to the parity of its start; one past the step is dropped.
    const Bits evenRunStarts = oddRunStarts + backslashes;
    return (kEvenBits ^ (evenRunStarts << 1)) & followsBackslash;
}

// The first quote of a step's `quotes` that no backslash escapes, as a pointer into the step
// at `at`; null when every one is escaped.
template <typename Bits>
const char* unescapedQuote(const char* start, const char* at, Bits quotes, Bits backslashes)
{
    const bool firstEscaped = at > start && at[-1] == '\\' && isEscaped(start, at);
    if (backslashes || firstEscaped)
        quotes &= ~escapedBytes(backslashes, firstEscaped);
    return quotes ? at + std::countr_zero(quotes) : nullptr;
}

#ifdef VESTIBROOK_WIDE_ROWS
// Bit i for each of the 64 bytes of the two halves that is `byte`.
__attribute__((target("avx2"), always_inline)) inline quint64 lanes(__m256i first, __m256i second, __m256i byte)
{
    return quint64(quint32(_mm256_movemask_epi8(_mm256_cmpeq_epi8(first, byte))))
        | quint64(quint32(_mm256_movemask_epi8(_mm256_cmpeq_epi8(second, byte)))) << 32;
}

// Sixty-four bytes a step, from `at` on while a whole step fits: a tool's output or an agent's
// instructions run to many kilobytes, and are passed over in half the steps of blocks.
__attribute__((target("avx2"))) const char* wideClosingQuote(const char* start, const char*& at, const char* end)
{
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    for (; end - at >= 64; at += 64) {
        const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32));
        const quint64 quotes = lanes(first, second, quote);
        if (!quotes)
            continue;
        if (const char* found = unescapedQuote(start, at, quotes, lanes(first, second, backslash)))
            return found;
    }
    return nullptr;
}
#endif

// The first quote no backslash escapes, in steps of two blocks from `at` on, at most `steps` of
// them while a whole step fits; `at` is left where the steps stopped. A step's backslashes are
// looked at only when it holds a quote.
const char* quoteInBlockSteps(const char* start, const char*& at, const char* end, qsizetype steps)
{
    const Block quote = splat('"');
    const Block backslash = splat('\\');
    for (; steps > 0 && end - at >= 2 * kBlockSize; --steps, at += 2 * kBlockSize) {
        const Block first = loadBlock(at);
        const Block second = loadBlock(at + kBlockSize);
        const quint32 quotes = laneBits(Block(first == quote)) | laneBits(Block(second == quote)) << kBlockSize;
        if (!quotes)
            continue;
        const quint32 backslashes
            = laneBits(Block(first == backslash)) | laneBits(Block(second == backslash)) << kBlockSize;
        if (const char* found = unescapedQuote(start, at, quotes, backslashes))
            return found;
    }
    return nullptr;
}

// The quote that ends the string whose text starts at `start`; null when none is before `end`.
// Most strings are keys and short values, which end within the first step: only a longer text
// (a tool's output, an agent's instructions) goes on to the wide steps.
const char* closingQuote(const char* start, const char* end)
{
    const char* at = start;
    if (const char* found = quoteInBlockSteps(start, at, end, 1))
        return found;
#ifdef VESTIBROOK_WIDE_ROWS
    if (hasWideCompares()) {
        if (const char* found = wideClosingQuote(start, at, end))
            return found;
    }
#endif
    if (const char* found = quoteInBlockSteps(start, at, end, std::numeric_limits<qsizetype>::max()))
        return found;
    for (; at < end; ++at)
        if (*at == '"' && !isEscaped(start, at))
            return at;
    return nullptr;
}

}  // namespace

std::optional<QByteArrayView> JsonScan::rawString()
{
    if (!consume('"'))
        return std::nullopt;
    const char* const start = m_pos;
    if (const char* quote = closingQuote(start, m_end)) {
        m_pos = quote + 1;
        return QByteArrayView(start, quote - start);
    }
    fail();
    return std::nullopt;
}

std::optional<QByteArrayView> JsonScan::string()
{
    skipSpace();
    if (m_pos < m_end && *m_pos == '"')
        return rawString();
    skip();
    return std::nullopt;
}

std::optional<QString> JsonScan::decodedString()
{
    const std::optional<QByteArrayView> raw = string();
    return raw ? decode(*raw) : std::nullopt;
}

std::optional<QString> JsonScan::decode(QByteArrayView raw)
{
    if (!raw.contains('\\'))
        return QString::fromUtf8(raw);
    // Rare: let the full parser resolve the escapes.
    const QJsonDocument document = QJsonDocument::fromJson("[\"" + raw.toByteArray() + "\"]");
    const QJsonValue value = document.array().at(0);
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

std::optional<QString> JsonScan::decodeRepeated(QByteArrayView raw)
{
    constexpr qsizetype kLongest = 64;
    if (raw.size() > kLongest || raw.contains('\\'))
        return decode(raw);
    struct Decoded {
        bool used = false;
        QByteArray raw;
        QString text;
    };
    thread_local std::array<Decoded, 8> recent;
    thread_local std::size_t next = 0;
    for (const Decoded& decoded : recent)
        if (decoded.used && decoded.raw == raw)
            return decoded.text;
    Decoded& decoded = recent[next++ % recent.size()];
    decoded = {true, raw.toByteArray(), QString::fromUtf8(raw)};
    return decoded.text;
}

std::optional<qint64> JsonScan::integer()
{
    skipSpace();
    const char* start = m_pos;
    if (m_pos >= m_end || !(isDigit(*m_pos) || *m_pos == '-')) {
        skip();
        return std::nullopt;
    }
    if (!skipNumber())
        return std::nullopt;
    const QByteArrayView token(start, m_pos - start);
    bool plain = true;
    for (const char c : token)
        plain = plain && (isDigit(c) || c == '-');
    if (plain && token.size() <= 18)
        return token.toLongLong();
    const double value = token.toDouble();
    if (!std::isfinite(value) || std::trunc(value) != value || std::fabs(value) > 9.0e15)
        return std::nullopt;
    return qint64(value);
}

std::optional<double> JsonScan::number()
{
    const char first = peek();
    if (first != '-' && !isDigit(first)) {
        skip();
        return std::nullopt;
    }
    const std::optional<QByteArrayView> token = raw();
    if (token) {
        if (const std::optional<double> whole = plainWholeNumber(*token))
            return whole;
    }
    bool converted = false;
    const double value = token ? token->toDouble(&converted) : 0.0;
    if (!converted) {
        fail();
        return std::nullopt;
    }
    return value;
}

bool JsonScan::skip()
{
    skipSpace();
    if (m_pos >= m_end)
        return fail();
    switch (*m_pos) {
    case '"':
        return rawString().has_value();
    case '{':
        ++m_pos;
        return skipContainer('}');
    case '[':
        ++m_pos;
        return skipContainer(']');
    case 't':
    case 'f':
    case 'n':
        return skipLiteral();
    default:
        return skipNumber();
    }
}

std::optional<QByteArrayView> JsonScan::raw()
{
    skipSpace();
    const char* start = m_pos;
    if (!skip())
        return std::nullopt;
    return QByteArrayView(start, m_pos - start);
}

bool JsonScan::skipContainer(char close)
{
    if (m_depth == kMaxDepth)
        return fail();
    ++m_depth;
    const bool skipped = skipMembers(close);
    --m_depth;
    return skipped;
}

bool JsonScan::skipMembers(char close)
{
    if (consume(close))
        return true;
    do {
        if (close == '}' && (!rawString() || !consume(':')))
            return fail();
        if (!skip())
            return false;
    } while (consume(','));
    return consume(close) || fail();
}

bool JsonScan::skipNumber()
{
    const char* start = m_pos;
    if (m_pos < m_end && *m_pos == '-')
        ++m_pos;
    const char* digits = m_pos;
    while (m_pos < m_end && isDigit(*m_pos))
        ++m_pos;
    // JSON writes no leading zeros, and the decoder refuses a number with one.
    if (m_pos == digits || (*digits == '0' && m_pos - digits > 1))
        return fail();
    if (m_pos < m_end && *m_pos == '.') {
        const char* fraction = ++m_pos;
        while (m_pos < m_end && isDigit(*m_pos))
            ++m_pos;
        if (m_pos == fraction)
            return fail();
    }
    if (m_pos < m_end && (*m_pos == 'e' || *m_pos == 'E')) {
        ++m_pos;
        if (m_pos < m_end && (*m_pos == '+' || *m_pos == '-'))
            ++m_pos;
        const char* exponent = m_pos;
        while (m_pos < m_end && isDigit(*m_pos))
            ++m_pos;
        if (m_pos == exponent)
            return fail();
    }
    return m_pos > start || fail();
}

bool JsonScan::skipLiteral()
{
    for (const char* literal : {"true", "false", "null"}) {
        const size_t length = std::strlen(literal);
        if (size_t(m_end - m_pos) >= length && std::memcmp(m_pos, literal, length) == 0) {
            m_pos += length;
            return true;
        }
    }
    return fail();
}

char JsonScan::peek()
{
    skipSpace();
    return m_pos < m_end ? *m_pos : '\0';
}

bool JsonScan::finished()
{
    skipSpace();
    return m_ok && m_pos == m_end;
}

bool scansAsDecoded(QByteArrayView line)
{
    // Sixteen bytes compared at once: every line a scanner reads is asked this first.
    Block control{};
    qsizetype at = 0;
    for (; at + kBlockSize <= line.size(); at += kBlockSize)
        control |= Block(loadBlock(line.data() + at) < 0x20);
    bool any = laneBits(control) != 0;
    for (; at < line.size(); ++at)
        any = any || uchar(line[at]) < 0x20;
    return !any && line.isValidUtf8();
}

std::optional<std::optional<QString>> scanStringMember(QByteArrayView line, QByteArrayView key)
{
    if (!scansAsDecoded(line))
        return std::nullopt;
    std::optional<QString> found;
    bool seen = false;
    JsonScan scan(line);
    const bool read = scan.peek() == '{' && scan.object([&](QByteArrayView name, JsonScan& value) {
        if (name.contains('\\'))
            return false;
        if (name != key)
            return value.skip();
        if (seen)
            return false;
        seen = true;
        const std::optional<QByteArrayView> raw = value.string();
        if (raw && !(found = JsonScan::decode(*raw)))
            return false;
        return value.ok();
    });
    if (!read || !scan.finished())
        return std::nullopt;
    return found;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
qint64 daysFromCivil(qint64 year, unsigned month, unsigned day)
{
    year -= month <= 2 ? 1 : 0;
    const qint64 era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = unsigned(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + qint64(dayOfEra) - 719468;
}

std::optional<int> digitsAt(QByteArrayView text, qsizetype at, qsizetype count)
{
    if (at + count > text.size())
        return std::nullopt;
    int value = 0;
    for (qsizetype i = at; i < at + count; ++i) {
        if (!isDigit(text[i]))
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<qint64> internetDateMs(QByteArrayView text)
{
    const auto year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
    const auto hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2), second = digitsAt(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-'
        || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    qsizetype at = 19;
    int millis = 0;
    if (at < text.size() && text[at] == '.') {
        const qsizetype start = ++at;
        while (at < text.size() && isDigit(text[at])) {
            if (at - start < 3)
                millis = millis * 10 + (text[at] - '0');
            ++at;
        }
        if (at == start)
            return std::nullopt;
        for (qsizetype scale = at - start; scale < 3; ++scale)
            millis *= 10;
    }
    qint64 offsetSeconds = 0;
    if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        // UTC
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        const auto zoneHours = digitsAt(text, at + 1, 2), zoneMinutes = digitsAt(text, at + 4, 2);
        if (!zoneHours || !zoneMinutes)
            return std::nullopt;
        offsetSeconds = (text[at] == '-' ? -1 : 1) * (qint64(*zoneHours) * 3600 + *zoneMinutes * 60);
    } else {
        return std::nullopt;
    }
    const qint64 seconds = daysFromCivil(*year, unsigned(*month), unsigned(*day)) * 86400 + *hour * 3600
                           + *minute * 60 + *second - offsetSeconds;
    return seconds * 1000 + millis;
}

}  // namespace ConversationReader::detail
