#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QVariantMap>

/// A list of plain rows (maps) for a view, identified by their "id" entry: a new list inserts,
/// removes and changes rows only where it differs, so a view keeps its delegates.
class KeyedListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    enum Role { RowRole = Qt::UserRole + 1, IdRole };

    using QAbstractListModel::QAbstractListModel;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    [[nodiscard]] const QList<QVariantMap>& rows() const { return m_rows; }
    /// Makes the list equal to `rows`, in their order.
    void setRows(const QList<QVariantMap>& rows);

signals:
    void countChanged();

private:
    [[nodiscard]] qsizetype indexOf(const QString& id, qsizetype from) const;

    QList<QVariantMap> m_rows;
};
