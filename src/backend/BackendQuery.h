#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

/// The table, columns, filters and modes of one REST request. Filter values are data: every
/// one is percent-encoded when the query is written, and list items are quoted, so no outside
/// text can add a filter or change an operator.
class BackendQuery {
public:
    explicit BackendQuery(QString table) : m_table(std::move(table)) {}

    [[nodiscard]] const QString& table() const { return m_table; }

    /// Columns to answer ("*" when never called).
    BackendQuery& select(const QString& columns);

    BackendQuery& eq(const QString& column, const QString& value) { return filter(column, "eq", value); }
    BackendQuery& neq(const QString& column, const QString& value) { return filter(column, "neq", value); }
    BackendQuery& lt(const QString& column, const QString& value) { return filter(column, "lt", value); }
    BackendQuery& lte(const QString& column, const QString& value) { return filter(column, "lte", value); }
    BackendQuery& gt(const QString& column, const QString& value) { return filter(column, "gt", value); }
    BackendQuery& gte(const QString& column, const QString& value) { return filter(column, "gte", value); }
    BackendQuery& like(const QString& column, const QString& pattern) { return filter(column, "like", pattern); }
    BackendQuery& ilike(const QString& column, const QString& pattern) { return filter(column, "ilike", pattern); }
    /// Membership in `values`; an empty list matches no row.
    BackendQuery& in(const QString& column, const QStringList& values);
    BackendQuery& notIn(const QString& column, const QStringList& values);
    /// `is.null`, `is.true` or `is.false`.
    BackendQuery& isNull(const QString& column) { return filter(column, "is", QStringLiteral("null")); }
    BackendQuery& is(const QString& column, bool value);

    BackendQuery& order(const QString& column, bool ascending = true);
    BackendQuery& limit(int count);
    /// Answer one JSON object; no row (or several) is an error.
    BackendQuery& single();
    /// A request header sent with the select (such as the secret a row is read back by).
    BackendQuery& header(const QByteArray& name, const QByteArray& value);

    [[nodiscard]] bool isSingle() const { return m_single; }
    [[nodiscard]] const QList<std::pair<QByteArray, QByteArray>>& headers() const { return m_headers; }
    /// The encoded query string (without "?"), columns and filters in the order they were added.
    [[nodiscard]] QString encodedQuery() const;

private:
    BackendQuery& filter(const QString& column, const char* op, const QString& operand);

    QString m_table;
    QString m_columns = QStringLiteral("*");
    QStringList m_parts;  // encoded "key=value" pairs
    std::optional<QString> m_order;
    std::optional<int> m_limit;
    bool m_single = false;
    QList<std::pair<QByteArray, QByteArray>> m_headers;
};

namespace BackendEncoding {
/// Percent-encodes everything but RFC 3986's unreserved characters.
[[nodiscard]] QString encodeComponent(const QString& text);
/// `"text"` with `"` and `\` escaped, the list-item form of the REST interface.
[[nodiscard]] QString quoteListItem(const QString& text);
}  // namespace BackendEncoding
