#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

/// A list model whose rows are identified by a key, so that bringing it to a new list removes,
/// inserts, moves and changes only the rows that differ: views keep their delegates (and the
/// text a user is typing in them) across refreshes. Rows of equal key are told apart by their
/// order.
template <typename Row, QString (*KeyOf)(const Row&)>
class KeyedListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : int(m_rows.size());
    }

    [[nodiscard]] const QList<Row>& rows() const { return m_rows; }

    /// Brings the rows to `rows`; true when anything changed.
    bool setRows(const QList<Row>& rows)
    {
        if (rows.isSharedWith(m_rows))
            return false;
        const QStringList keys = uniqueKeys(rows);
        const QSet<QString> wanted(keys.begin(), keys.end());
        bool changed = removeUnwanted(wanted);
        changed |= placeRows(rows, keys);
        changed |= updateValues(rows);
        m_rows = rows;  // equal by now; sharing makes the next unchanged update free
        return changed;
    }

    /// Edits the row at `at` in place, so a change to one row costs that row alone; an edit that
    /// changes the row's key goes the way of `setRows`. True when anything changed.
    template <typename Edit>
    bool editRow(qsizetype at, Edit&& edit)
    {
        Row edited = m_rows.at(at);
        edit(edited);
        if (edited == m_rows.at(at))
            return false;
        if (KeyOf(edited) != KeyOf(m_rows.at(at))) {
            QList<Row> rows = m_rows;
            rows[at] = std::move(edited);
            return setRows(rows);
        }
        m_rows[at] = std::move(edited);
        emit dataChanged(index(int(at)), index(int(at)));
        return true;
    }

protected:
    [[nodiscard]] const Row* rowAt(const QModelIndex& index) const
    {
        return checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)
                   ? &m_rows[index.row()]
                   : nullptr;
    }

private:
    static QStringList uniqueKeys(const QList<Row>& rows)
    {
        QStringList keys;
        keys.reserve(rows.size());
        QHash<QString, int> seen;
        for (const Row& row : rows) {
            const QString key = KeyOf(row);
            const int repeat = seen[key]++;
            keys << (repeat == 0 ? key : key + u'\x1f' + QString::number(repeat));
        }
        return keys;
    }

    bool removeUnwanted(const QSet<QString>& wanted)
    {
        bool changed = false;
        for (qsizetype last = m_keys.size() - 1; last >= 0; --last) {
            if (wanted.contains(m_keys[last]))
                continue;
            qsizetype first = last;
            while (first > 0 && !wanted.contains(m_keys[first - 1]))
                --first;
            beginRemoveRows({}, int(first), int(last));
            m_rows.remove(first, last - first + 1);
            m_keys.remove(first, last - first + 1);
            endRemoveRows();
            changed = true;
            last = first;
        }
        return changed;
    }

    // Every row left is wanted: walk the wanted order, moving rows up or inserting new runs.
    bool placeRows(const QList<Row>& rows, const QStringList& keys)
    {
        bool changed = false;
        QSet<QString> present(m_keys.begin(), m_keys.end());
        for (qsizetype at = 0; at < keys.size(); ++at) {
            if (at < m_keys.size() && m_keys[at] == keys[at])
                continue;
            changed = true;
            if (present.contains(keys[at])) {
                const qsizetype from = m_keys.indexOf(keys[at], at + 1);
                beginMoveRows({}, int(from), int(from), {}, int(at));
                m_rows.move(from, at);
                m_keys.move(from, at);
                endMoveRows();
                continue;
            }
            qsizetype last = at;
            while (last + 1 < keys.size() && !present.contains(keys[last + 1]))
                ++last;
            beginInsertRows({}, int(at), int(last));
            for (qsizetype i = at; i <= last; ++i) {
                m_rows.insert(i, rows[i]);
                m_keys.insert(i, keys[i]);
            }
            endInsertRows();
            at = last;
        }
        return changed;
    }

    bool updateValues(const QList<Row>& rows)
    {
        bool changed = false;
        for (qsizetype first = 0; first < rows.size(); ++first) {
            if (m_rows[first] == rows[first])
                continue;
            qsizetype last = first;
            while (last + 1 < rows.size() && !(m_rows[last + 1] == rows[last + 1]))
                ++last;
            for (qsizetype i = first; i <= last; ++i)
                m_rows[i] = rows[i];
            emit dataChanged(index(int(first)), index(int(last)));
            changed = true;
            first = last;
        }
        return changed;
    }

    QList<Row> m_rows;
    QStringList m_keys;
};
