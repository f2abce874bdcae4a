/*
 * Reads a UTC timestamp of one fixed layout by position, from UTF-16 text or raw bytes alike. Both
 * overloads share one template, which reaches the text through unitAt and checks length and
 * separators, then digits, then the calendar, giving nothing at the first failure.
 */
#include "transcripts/PlainTimestamp.h"

#include <algorithm>

namespace ConversationReader::detail {
namespace {

char16_t unitAt(QStringView text, qsizetype at)
{
    return text.at(at).unicode();
}

char16_t unitAt(QByteArrayView text, qsizetype at)
{
    // Through uchar, a byte such as 0xC3 becomes 0x00C3, not 0xFFC3 where char is signed.
    return char16_t(uchar(text.at(at)));
}

// The number the `count` digits at `at` spell; -1 unless all are digits.
template <typename Text>
int timestampDigits(Text text, qsizetype at, qsizetype count)
{
    int value = 0;
    for (qsizetype i = at; i < at + count; ++i) {
        const char16_t c = unitAt(text, i);
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
    }
    return value;
}

template <typename Text>
std::optional<QDateTime> plainUtcTimestampOf(Text text)
{
    const qsizetype size = text.size();
    const bool millis = size == 24;
    // The length comes first: it keeps every fixed position below, and those of the digits, inside
    // the text.
    if ((size != 20 && !millis) || unitAt(text, 4) != u'-' || unitAt(text, 7) != u'-' || unitAt(text, 10) != u'T'
        || unitAt(text, 13) != u':' || unitAt(text, 16) != u':' || (millis && unitAt(text, 19) != u'.')
        || unitAt(text, size - 1) != u'Z')
        return std::nullopt;
    const int year = timestampDigits(text, 0, 4), month = timestampDigits(text, 5, 2);
    const int day = timestampDigits(text, 8, 2), hour = timestampDigits(text, 11, 2);
    const int minute = timestampDigits(text, 14, 2), second = timestampDigits(text, 17, 2);
    const int ms = millis ? timestampDigits(text, 20, 3) : 0;
    // One -1 from any field makes the minimum negative, so "2026-0x-31T09:15:42Z" ends here.
    if (std::min({year, month, day, hour, minute, second, ms}) < 0)
        return std::nullopt;
    // Digits alone still allow February 30 or hour 24; Qt's validity checks turn those away.
    const QDate date(year, month, day);
    const QTime time(hour, minute, second, ms);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

}  // namespace

std::optional<QDateTime> plainUtcTimestamp(QStringView text)
{
    return plainUtcTimestampOf(text);
}

std::optional<QDateTime> plainUtcTimestamp(QByteArrayView text)
{
    return plainUtcTimestampOf(text);
}

}  // namespace ConversationReader::detail
