/*
 * Collects the pieces of one REST query and writes them out as text. The setters store a value and
 * return the object, so calls chain. The filter methods end in filter(), which encodes a condition
 * at once and appends it to a list, while columns and order stay raw until encodedQuery() joins
 * the parts with "&". Columns, order and limit hold one value, so a second call replaces the
 * first.
 */
#include "backend/BackendQuery.h"

#include <QUrl>

namespace BackendEncoding {

QString encodeComponent(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QString quoteListItem(const QString& text)
{
    QString escaped = text;
    // Backslashes go first: done second, this step would double the backslash just put before a
    // quote. The text a"b comes out as "a\"b".
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

}  // namespace BackendEncoding

using BackendEncoding::encodeComponent;

BackendQuery& BackendQuery::select(const QString& columns)
{
    m_columns = columns;
    return *this;
}

BackendQuery& BackendQuery::filter(const QString& column, const char* op, const QString& operand)
{
    // The operator goes in unencoded, so it must be a fixed word of the code. Column "name", "eq"
    // and "a b" give name=eq.a%20b.
    m_parts << encodeComponent(column) + QLatin1Char('=') + QLatin1String(op) + QLatin1Char('.')
                   + encodeComponent(operand);
    return *this;
}

namespace {

QString listOperand(const QStringList& values)
{
    QStringList items;
    items.reserve(values.size());
    for (const QString& value : values)
        items << BackendEncoding::quoteListItem(value);
    // An empty list gives "()". The brackets, quotes and commas are percent-encoded later, by
    // filter().
    return QLatin1Char('(') + items.join(QLatin1Char(',')) + QLatin1Char(')');
}

}  // namespace

BackendQuery& BackendQuery::in(const QString& column, const QStringList& values)
{
    return filter(column, "in", listOperand(values));
}

BackendQuery& BackendQuery::notIn(const QString& column, const QStringList& values)
{
    return filter(column, "not.in", listOperand(values));
}

BackendQuery& BackendQuery::is(const QString& column, bool value)
{
    return filter(column, "is", value ? QStringLiteral("true") : QStringLiteral("false"));
}

BackendQuery& BackendQuery::order(const QString& column, bool ascending)
{
    m_order = column + (ascending ? QLatin1String(".asc") : QLatin1String(".desc"));
    return *this;
}

BackendQuery& BackendQuery::limit(int count)
{
    m_limit = count;
    return *this;
}

BackendQuery& BackendQuery::single()
{
    m_single = true;
    return *this;
}

BackendQuery& BackendQuery::header(const QByteArray& name, const QByteArray& value)
{
    m_headers.append({name, value});
    return *this;
}

QString BackendQuery::encodedQuery() const
{
    QStringList parts{QStringLiteral("select=") + encodeComponent(m_columns)};
    parts << m_parts;
    if (m_order)
        parts << QStringLiteral("order=") + encodeComponent(*m_order);
    if (m_limit)
        parts << QStringLiteral("limit=%1").arg(*m_limit);
    return parts.join(QLatin1Char('&'));
}
