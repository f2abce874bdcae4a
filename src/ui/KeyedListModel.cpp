/*
 * Brings the list to a wanted state row by row instead of resetting the model. setRows looks rows
 * up by id through indexOf and announces each removal, insert, move and change to the views, while
 * rowCount and data serve whatever m_rows holds at that moment. A change to m_rows therefore sits
 * between its begin and end call, or is followed by dataChanged.
 */
#include "ui/KeyedListModel.h"

#include <QSet>

namespace {

QString idOf(const QVariantMap& row)
{
    return row.value(QStringLiteral("id")).toString();
}

}  // namespace

int KeyedListModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a row of this flat list, and rows have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant KeyedListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid))
        return {};
    const QVariantMap& row = m_rows.at(index.row());
    switch (role) {
    case RowRole: return row;
    case IdRole: return idOf(row);
    default: return {};
    }
}

QHash<int, QByteArray> KeyedListModel::roleNames() const
{
    return {{RowRole, "row"}, {IdRole, "rowId"}};
}

qsizetype KeyedListModel::indexOf(const QString& id, qsizetype from) const
{
    for (qsizetype i = from; i < m_rows.size(); ++i)
        if (idOf(m_rows.at(i)) == id)
            return i;
    return -1;
}

// With rows a, b, c and the new list c, a, d: b is removed, c moves from 1 to 0, a already sits at
// 1, and d is inserted at 2.
void KeyedListModel::setRows(const QList<QVariantMap>& rows)
{
    const qsizetype before = m_rows.size();
    QSet<QString> wantedIds;
    wantedIds.reserve(rows.size());
    for (const QVariantMap& row : rows)
        wantedIds.insert(idOf(row));
    // Rows whose id is gone leave first; then each wanted row is moved, changed or inserted at its place.
    for (qsizetype i = m_rows.size() - 1; i >= 0; --i) {
        if (!wantedIds.contains(idOf(m_rows.at(i)))) {
            beginRemoveRows({}, int(i), int(i));
            m_rows.removeAt(i);
            endRemoveRows();
        }
    }
    for (qsizetype target = 0; target < rows.size(); ++target) {
        const QVariantMap& wanted = rows.at(target);
        // Places before target are already final, so the search starts at target and a move can
        // only go towards the front.
        const qsizetype found = indexOf(idOf(wanted), target);
        if (found < 0) {
            beginInsertRows({}, int(target), int(target));
            m_rows.insert(target, wanted);
            endInsertRows();
            continue;
        }
        if (found != target) {
            beginMoveRows({}, int(found), int(found), {}, int(target));
            m_rows.move(found, target);
            endMoveRows();
        }
        if (m_rows.at(target) != wanted) {
            m_rows[target] = wanted;
            emit dataChanged(index(int(target)), index(int(target)));
        }
    }
    if (m_rows.size() != before)
        emit countChanged();
}
