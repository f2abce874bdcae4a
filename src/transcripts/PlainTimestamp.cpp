#include "transcripts/PlainTimestamp.h"

#include <algorithm>

namespace ConversationReader::detail {
namespace {

// The number the `count` digits at `at` spell; -1 unless all are digits.
int timestampDigits(QStringView text, qsizetype at, qsizetype count)
{
    int value = 0;
    for (qsizetype i = at; i < at + count; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
    }
    return value;
}

}  // namespace

std::optional<QDateTime> plainUtcTimestamp(QStringView text)
{
    const qsizetype size = text.size();
    const bool millis = size == 24;
    if ((size != 20 && !millis) || text.at(4) != u'-' || text.at(7) != u'-' || text.at(10) != u'T'
        || text.at(13) != u':' || text.at(16) != u':' || (millis && text.at(19) != u'.') || text.back() != u'Z')
        return std::nullopt;
    const int year = timestampDigits(text, 0, 4), month = timestampDigits(text, 5, 2);
    const int day = timestampDigits(text, 8, 2), hour = timestampDigits(text, 11, 2);
    const int minute = timestampDigits(text, 14, 2), second = timestampDigits(text, 17, 2);
    const int ms = millis ? timestampDigits(text, 20, 3) : 0;
    if (std::min({year, month, day, hour, minute, second, ms}) < 0)
        return std::nullopt;
    const QDate date(year, month, day);
    const QTime time(hour, minute, second, ms);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

}  // namespace ConversationReader::detail
