#pragma once

// Looks for several fixed byte strings in one pass over a text, by three bytes of each looked up
// in small tables 32 positions at a time (or by two of each, sixteen at a time, where the
// processor lacks wide compares): a transcript's earlier lines are only asked whether a handful
// of texts occur in them at all, and a search per text would read them once per text.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <memory>

namespace ConversationReader::detail {

class MarkerSearch {
public:
    /// Each group is one marker written in one or more spellings; at most 32 groups.
    explicit MarkerSearch(const QList<QList<QByteArray>>& groups);
    ~MarkerSearch();

    /// The groups (bit i for the i-th) among `wanted` of which some spelling occurs in `text`.
    [[nodiscard]] quint32 find(QByteArrayView text, quint32 wanted = ~0u) const;

private:
    struct Spelling {
        QByteArray text;
        quint32 group = 0;     ///< its group's bit
        qsizetype first = 0;   ///< the positions compared before the whole text: its rarest bytes,
        qsizetype second = 0;  ///< or one rare byte's twice
        qsizetype print = 0;   ///< where its least common run of kPrintBytes bytes starts
    };
    struct Probes;  ///< the bytes compared sixteen positions at a time for the groups looked for
    struct Fingerprints;  ///< the print bytes of every group, as bucket bits per half byte

    static constexpr qsizetype kPrintBytes = 3;
    static constexpr qsizetype kPrintRow = 64;  ///< the positions the prints are looked up at in one step

    /// Finds groups among `wanted` (adding them to `found`) by their print bytes, as far as whole
    /// wide loads reach; gives the position from which the blocks must still be looked at.
    [[nodiscard]] qsizetype findByPrints(QByteArrayView text, quint32 wanted, quint32& found) const;
    /// The groups among `wanted` of which a spelling starts at or after `from`, by their prints.
    [[nodiscard]] quint32 findByPrintsInTail(QByteArrayView text, qsizetype from, quint32 wanted) const;
    /// The groups among `wanted` of which a spelling in one of `buckets` has its print at `at`.
    [[nodiscard]] quint32 findAtPrint(QByteArrayView text, qsizetype at, quint8 buckets, const Fingerprints& prints,
                                      quint32 wanted) const;

    [[nodiscard]] Probes probesFor(quint32 groups) const;
    /// The groups among `wanted` that a spelling in the block at `at` starts or is anchored in.
    [[nodiscard]] quint32 findInBlock(QByteArrayView text, qsizetype at, const Probes& probes, quint32 wanted) const;
    /// The groups among `wanted` of which a spelling starts at or after `from`, in the last bytes.
    [[nodiscard]] quint32 findInTail(QByteArrayView text, qsizetype from, const Probes& probes, quint32 wanted) const;

    QList<Spelling> m_spellings;
    qsizetype m_longest = 0;
    quint32 m_groups = 0;
    /// Groups with a spelling no print stands for (shorter than one, or beyond ASCII): a search
    /// for them takes the blocks alone.
    quint32 m_unprinted = 0;
    /// The prints of every group, built once.
    std::unique_ptr<const Fingerprints> m_prints;
};

}  // namespace ConversationReader::detail
