#include "transcripts/MarkerSearch.h"

#include <QVarLengthArray>

#include <cstring>

namespace ConversationReader::detail {
namespace {

// Sixteen bytes compared at once; the compiler lowers it to the machine's vector registers.
using Block = unsigned char __attribute__((vector_size(16)));
constexpr qsizetype kBlockSize = sizeof(Block);

Block load(const char* at)
{
    Block block;
    std::memcpy(&block, at, sizeof block);
    return block;
}

Block splat(char c)
{
    Block block;
    std::memset(&block, c, sizeof block);
    return block;
}

bool anySet(Block block)
{
    quint64 halves[2];
    std::memcpy(halves, &block, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// Roughly how often a byte turns up in transcript lines (JSON punctuation and English text);
// the bytes not listed are taken as rare.
int commonness(char c)
{
    static constexpr QByteArrayView kMostCommonFirst = "\" e:,taoinsrhldcu_{}mfpgwybvk.";
    const qsizetype at = kMostCommonFirst.indexOf(c);
    return at < 0 ? 0 : int(kMostCommonFirst.size() - at);
}

// The two positions of `text` whose bytes are least likely to match by chance.
std::pair<qsizetype, qsizetype> rarestPositions(QByteArrayView text)
{
    qsizetype first = 0;
    for (qsizetype i = 1; i < text.size(); ++i)
        if (commonness(text.at(i)) < commonness(text.at(first)))
            first = i;
    qsizetype second = first == 0 ? text.size() - 1 : 0;
    for (qsizetype i = 0; i < text.size(); ++i)
        if (i != first && commonness(text.at(i)) < commonness(text.at(second)))
            second = i;
    return {first, second};
}

}  // namespace

MarkerSearch::MarkerSearch(const QList<QList<QByteArray>>& groups)
{
    Q_ASSERT(groups.size() <= 32);
    quint32 bit = 1;
    for (const auto& group : groups) {
        for (const QByteArray& spelling : group) {
            Q_ASSERT(!spelling.isEmpty());
            const auto [first, second] = rarestPositions(spelling);
            m_spellings.append({spelling, bit, first, second});
            m_longest = std::max(m_longest, spelling.size());
        }
        bit <<= 1;
    }
}

quint32 MarkerSearch::find(QByteArrayView text, quint32 wanted) const
{
    // The spellings still looked for, each with its two bytes in every lane.
    struct Probe {
        Block first;
        Block second;
        qsizetype firstAt;
        qsizetype secondAt;
        const Spelling* spelling;
    };
    QVarLengthArray<Probe, 16> probes;
    const auto keepLookingFor = [&](quint32 groups) {
        probes.clear();
        for (const Spelling& spelling : m_spellings)
            if (groups & spelling.group)
                probes.append({splat(spelling.text.at(spelling.first)), splat(spelling.text.at(spelling.second)),
                               spelling.first, spelling.second, &spelling});
    };
    keepLookingFor(wanted);

    // Every load of a block stays inside the text; the few positions after the last block are
    // searched one by one.
    const char* data = text.data();
    const qsizetype lastBlock = text.size() - m_longest - kBlockSize;
    const auto candidates = [&](const Probe& probe, qsizetype at) {
        return Block((load(data + at + probe.firstAt) == probe.first) & (load(data + at + probe.secondAt) == probe.second));
    };
    quint32 found = 0;
    qsizetype at = 0;
    for (; at <= lastBlock && !probes.isEmpty(); at += kBlockSize) {
        Block any{};
        for (const Probe& probe : probes)
            any |= candidates(probe, at);
        if (!anySet(any))
            continue;
        const quint32 before = found;
        for (const Probe& probe : probes) {
            const Block lanes = candidates(probe, at);
            const QByteArray& spelling = probe.spelling->text;
            for (qsizetype lane = 0; lane < kBlockSize && !(found & probe.spelling->group); ++lane)
                if (lanes[lane] && std::memcmp(data + at + lane, spelling.constData(), size_t(spelling.size())) == 0)
                    found |= probe.spelling->group;
        }
        if (found != before)
            keepLookingFor(wanted & ~found);
    }
    return found | findScalar(text, at, wanted & ~found);
}

quint32 MarkerSearch::findScalar(QByteArrayView text, qsizetype from, quint32 wanted) const
{
    quint32 found = 0;
    if (!wanted || from >= text.size())
        return found;
    const QByteArrayView rest = text.sliced(from);
    for (const Spelling& spelling : m_spellings)
        if ((wanted & ~found & spelling.group) && rest.contains(spelling.text))
            found |= spelling.group;
    return found;
}

}  // namespace ConversationReader::detail
