#include "transcripts/MarkerSearch.h"

#include <QVarLengthArray>

#include <algorithm>
#include <bit>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef __x86_64__
#include <immintrin.h>
#define VESTIBROOK_WIDE_ROWS 1
#endif

namespace ConversationReader::detail {
namespace {

// Sixteen bytes compared at once; the compiler lowers it to the machine's vector registers.
using Block = unsigned char __attribute__((vector_size(16)));
constexpr qsizetype kBlockSize = sizeof(Block);
constexpr qsizetype kRowBlocks = 4;
constexpr qsizetype kRowSize = kRowBlocks * kBlockSize;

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

// Bit i set for each matching lane i: a block's few matches are visited without testing all
// sixteen lanes one by one.
quint32 laneBits(Block lanes)
{
#ifdef __SSE2__
    __m128i bytes;
    std::memcpy(&bytes, &lanes, sizeof bytes);
    return quint32(_mm_movemask_epi8(bytes));
#else
    quint32 bits = 0;
    for (qsizetype lane = 0; lane < kBlockSize; ++lane)
        bits |= lanes[lane] ? 1u << lane : 0u;
    return bits;
#endif
}

bool anySet(Block block)
{
    return laneBits(block) != 0;
}

template<typename Visit>
void forEachLane(Block lanes, Visit visit)
{
    for (quint32 bits = laneBits(lanes); bits; bits &= bits - 1)
        visit(qsizetype(std::countr_zero(bits)));
}

// Roughly how often a byte turns up in transcript lines (JSON punctuation, English text, dates,
// numbers and ids, the "S" of the key on every Claude line and the "x" of "text" and "context");
// a byte not listed is rare enough to stand alone as a spelling's anchor.
int commonness(char c)
{
    static constexpr QByteArrayView kMostCommonFirst = "\" e:,taoinsrhldcu_{}mfpgwybvk.0123456789-/TZ\\Sx";
    const qsizetype at = kMostCommonFirst.indexOf(c);
    return at < 0 ? 0 : int(kMostCommonFirst.size() - at);
}

// The position of the least common byte of `text` among those `allowed`; -1 when none is.
template<typename Allowed>
qsizetype rarestPosition(QByteArrayView text, Allowed allowed)
{
    qsizetype rarest = -1;
    for (qsizetype i = 0; i < text.size(); ++i)
        if (allowed(i) && (rarest < 0 || commonness(text.at(i)) < commonness(text.at(rarest))))
            rarest = i;
    return rarest;
}

// The two positions of `text` whose bytes are least likely to match by chance; one position
// twice when its byte is rare. The two lie apart where they can: neighbouring bytes pair up by
// chance far more often, as "mp" in every "timestamp".
std::pair<qsizetype, qsizetype> rarestPositions(QByteArrayView text)
{
    const qsizetype first = rarestPosition(text, [](qsizetype) { return true; });
    if (commonness(text.at(first)) == 0)
        return {first, first};
    qsizetype second = rarestPosition(text, [&](qsizetype i) { return i < first - 1 || i > first + 1; });
    if (second < 0)
        second = rarestPosition(text, [&](qsizetype i) { return i != first; });
    return {first, second < 0 ? first : second};
}

}  // namespace

MarkerSearch::MarkerSearch(const QList<QList<QByteArray>>& groups)
{
    Q_ASSERT(groups.size() <= 32);
    quint32 bit = 1;
    for (const auto& group : groups) {
        for (const QByteArray& spelling : group) {
            Q_ASSERT(!spelling.isEmpty() && !spelling.contains('\0'));
            const auto [first, second] = rarestPositions(spelling);
            m_spellings.append({spelling, bit, first, second});
            m_longest = std::max(m_longest, spelling.size());
        }
        bit <<= 1;
    }
}

// A spelling with a rare byte is looked for by that byte alone, in one compare shared with the
// other spellings that hold it; the others by a pair of bytes at their own distance.
struct MarkerSearch::Probes {
    struct Rare {
        Block byte;
        char value;
    };
    struct Pair {
        Block first;
        Block second;
        qsizetype firstAt;
        qsizetype secondAt;
        const Spelling* spelling;
    };
    QVarLengthArray<Rare, 8> rare;
    QVarLengthArray<Pair, 16> pairs;

    [[nodiscard]] bool isEmpty() const { return rare.isEmpty() && pairs.isEmpty(); }

#ifdef VESTIBROOK_WIDE_ROWS
    /// Looks at the rows from `at` on, up to `lastRow`, 32 positions at once on processors that
    /// can, and hands each row that holds a candidate to `search`: the start of the row after
    /// the first that found a group among `wanted` (`found` learns which), else of a last row it
    /// leaves unlooked at; past `lastRow` when none is left.
    [[nodiscard]] qsizetype findInWideRows(const MarkerSearch& search, QByteArrayView text, qsizetype at,
                                           qsizetype lastRow, quint32 wanted, quint32& found) const;
#endif

    static Block rareLanes(const Rare& probe, Block block) { return Block(block == probe.byte); }

    static Block pairLanes(const Pair& probe, const char* block)
    {
        return Block((load(block + probe.firstAt) == probe.first) & (load(block + probe.secondAt) == probe.second));
    }

    // Every lane where some spelling may start or have its rare byte, for each of the `count`
    // blocks from `block` on.
    template<qsizetype count>
    void candidates(const char* block, Block (&lanes)[count]) const
    {
        Block bytes[count];
#pragma GCC unroll 4
        for (qsizetype i = 0; i < count; ++i) {
            bytes[i] = load(block + i * kBlockSize);
            lanes[i] = Block{};
        }
        for (const Rare& probe : rare) {
#pragma GCC unroll 4
            for (qsizetype i = 0; i < count; ++i)
                lanes[i] |= rareLanes(probe, bytes[i]);
        }
        for (const Pair& probe : pairs) {
#pragma GCC unroll 4
            for (qsizetype i = 0; i < count; ++i)
                lanes[i] |= pairLanes(probe, block + i * kBlockSize);
        }
    }
};

#ifdef VESTIBROOK_WIDE_ROWS
namespace {

bool hasWideCompares()
{
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}


}  // namespace

// Vectors stay local to this one function: passed by value between functions they would take
// a calling convention the rest of the program does not share. Rows go two at a time, one probe
// after the other over both: a probe's bytes then stay in a register, where taking every probe
// row by row leaves too many of them to hold and each is fetched again, and more rows at a time
// leave their findings too many to hold. A row with a candidate is handed on as the bits of its
// positions and the search goes on: some anchors turn up on every line of a transcript (the "B"
// of "gitBranch" anchors "Base directory ..."), and leaving this function for each, to compare
// the row again, would cost more than its compares. The last row, when one is left over, is
// left to the caller.
__attribute__((target("avx2"))) qsizetype MarkerSearch::Probes::findInWideRows(const MarkerSearch& search,
                                                                               QByteArrayView text, qsizetype at,
                                                                               qsizetype lastRow, quint32 wanted,
                                                                               quint32& found) const
{
    constexpr qsizetype kHalf = 32;
    constexpr qsizetype kHalves = 4;
    static_assert(kRowSize == 2 * kHalf);
    for (; at + (kHalves / 2 - 1) * kRowSize <= lastRow; at += kHalves / 2 * kRowSize) {
        __m256i any[kHalves];
        const char* base = text.data() + at;
        for (qsizetype half = 0; half < kHalves; ++half)
            any[half] = _mm256_setzero_si256();
        for (const Rare& probe : rare) {
            const __m256i byte = _mm256_set1_epi8(probe.value);
#pragma GCC unroll 4
            for (qsizetype half = 0; half < kHalves; ++half) {
                const auto* bytes = reinterpret_cast<const __m256i*>(base + half * kHalf);
                any[half] = _mm256_or_si256(any[half], _mm256_cmpeq_epi8(_mm256_loadu_si256(bytes), byte));
            }
        }
        for (const Pair& probe : pairs) {
            const __m256i first = _mm256_set1_epi8(char(probe.first[0]));
            const __m256i second = _mm256_set1_epi8(char(probe.second[0]));
            const char* firstAt = base + probe.firstAt;
            const char* secondAt = base + probe.secondAt;
#pragma GCC unroll 4
            for (qsizetype half = 0; half < kHalves; ++half) {
                const auto* firstBytes = reinterpret_cast<const __m256i*>(firstAt + half * kHalf);
                const auto* secondBytes = reinterpret_cast<const __m256i*>(secondAt + half * kHalf);
                any[half] = _mm256_or_si256(any[half],
                                            _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(firstBytes), first),
                                                             _mm256_cmpeq_epi8(_mm256_loadu_si256(secondBytes), second)));
            }
        }
        for (qsizetype row = 0; row < kHalves / 2; ++row) {
            const quint64 lanes = quint64(quint32(_mm256_movemask_epi8(any[2 * row])))
                | quint64(quint32(_mm256_movemask_epi8(any[2 * row + 1]))) << kHalf;
            if (!lanes)
                continue;
            const qsizetype rowAt = at + row * kRowSize;
            if (const quint32 more = search.findAtLanes(text, rowAt, lanes, *this, wanted & ~found)) {
                found |= more;
                return rowAt + kRowSize;
            }
        }
    }
    return at;
}
#endif

MarkerSearch::Probes MarkerSearch::probesFor(quint32 groups) const
{
    Probes probes;
    for (const Spelling& spelling : m_spellings) {
        if (!(groups & spelling.group))
            continue;
        const char anchor = spelling.text.at(spelling.first);
        if (spelling.first != spelling.second)
            probes.pairs.append(
                {splat(anchor), splat(spelling.text.at(spelling.second)), spelling.first, spelling.second, &spelling});
        else if (std::none_of(probes.rare.cbegin(), probes.rare.cend(),
                              [&](const Probes::Rare& rare) { return rare.value == anchor; }))
            probes.rare.append({splat(anchor), anchor});
    }
    return probes;
}

quint32 MarkerSearch::find(QByteArrayView text, quint32 wanted) const
{
    // Every load of a block stays inside the text; a spelling that starts in a block may end
    // after it, and one anchored in a block may start before it.
    const qsizetype lastBlock = text.size() - m_longest - kBlockSize;
    Probes probes = probesFor(wanted);
    quint32 found = 0;
    const auto look = [&](qsizetype at, Block lanes) {
        if (!anySet(lanes))
            return;
        if (const quint32 more = findInBlock(text, at, probes, wanted & ~found)) {
            found |= more;
            probes = probesFor(wanted & ~found);
        }
    };
    qsizetype at = 0;
    const qsizetype lastRow = lastBlock - (kRowSize - kBlockSize);
#ifdef VESTIBROOK_WIDE_ROWS
    // Wide rows take all but the last few; after each find the probes narrow to what is left.
    while (hasWideCompares() && at <= lastRow && !probes.isEmpty()) {
        const quint32 before = found;
        at = probes.findInWideRows(*this, text, at, lastRow, wanted, found);
        if (found == before)
            break;
        probes = probesFor(wanted & ~found);
    }
#endif
    // A row of blocks at a time, each probe's bytes fetched once for the row: most rows hold no
    // candidate at all.
    for (; at <= lastRow && !probes.isEmpty(); at += kRowSize) {
        Block lanes[kRowBlocks];
        probes.candidates(text.data() + at, lanes);
        Block any = lanes[0];
        for (qsizetype i = 1; i < kRowBlocks; ++i)
            any |= lanes[i];
        if (anySet(any)) {
            for (qsizetype i = 0; i < kRowBlocks; ++i)
                look(at + i * kBlockSize, lanes[i]);
        }
    }
    for (; at <= lastBlock && !probes.isEmpty(); at += kBlockSize) {
        Block lanes[1];
        probes.candidates(text.data() + at, lanes);
        look(at, lanes[0]);
    }
    // The few positions after the last block, from the first start the blocks may have missed.
    return found | findInTail(text, std::max<qsizetype>(0, at - m_longest + 1), probes, wanted & ~found);
}

quint32 MarkerSearch::findInBlock(QByteArrayView text, qsizetype at, const Probes& probes, quint32 wanted) const
{
    quint32 found = 0;
    const auto take = [&](const Spelling& spelling, qsizetype start) {
        if ((wanted & ~found & spelling.group) && start >= 0 && start + spelling.text.size() <= text.size()
            && std::memcmp(text.data() + start, spelling.text.constData(), size_t(spelling.text.size())) == 0)
            found |= spelling.group;
    };
    const char* block = text.data() + at;
    // A rare byte anchors each spelling that holds it at that byte; a pair, its spelling's start.
    for (const Probes::Rare& rare : probes.rare) {
        forEachLane(Probes::rareLanes(rare, load(block)), [&](qsizetype lane) {
            for (const Spelling& spelling : m_spellings)
                if (spelling.first == spelling.second && spelling.text.at(spelling.first) == rare.value)
                    take(spelling, at + lane - spelling.first);
        });
    }
    for (const Probes::Pair& pair : probes.pairs)
        forEachLane(Probes::pairLanes(pair, block), [&](qsizetype lane) { take(*pair.spelling, at + lane); });
    return found;
}

quint32 MarkerSearch::findAtLanes(QByteArrayView text, qsizetype at, quint64 lanes, const Probes& probes,
                                  quint32 wanted) const
{
    quint32 found = 0;
    const auto take = [&](const Spelling& spelling, qsizetype start) {
        if ((wanted & ~found & spelling.group) && start >= 0 && start + spelling.text.size() <= text.size()
            && std::memcmp(text.data() + start, spelling.text.constData(), size_t(spelling.text.size())) == 0)
            found |= spelling.group;
    };
    for (; lanes; lanes &= lanes - 1) {
        const qsizetype position = at + std::countr_zero(lanes);
        const char byte = text.at(position);
        // A rare byte anchors each spelling that holds it at that byte; a pair, its spelling's start.
        for (const Probes::Rare& rare : probes.rare) {
            if (rare.value != byte)
                continue;
            for (const Spelling& spelling : m_spellings)
                if (spelling.first == spelling.second && spelling.text.at(spelling.first) == byte)
                    take(spelling, position - spelling.first);
        }
        for (const Probes::Pair& pair : probes.pairs)
            if (text.at(position + pair.firstAt) == char(pair.first[0])
                && text.at(position + pair.secondAt) == char(pair.second[0]))
                take(*pair.spelling, position);
    }
    return found;
}

quint32 MarkerSearch::findInTail(QByteArrayView text, qsizetype from, const Probes& probes, quint32 wanted) const
{
    if (!wanted || probes.isEmpty() || from >= text.size())
        return 0;
    // Copied behind zero bytes, which no spelling holds, so that blocks cover every start in it:
    // one compare per block where a substring search per spelling costs most of a short line.
    const QByteArrayView tail = text.sliced(from);
    QVarLengthArray<char, 256> padded(tail.size() + m_longest + kBlockSize, '\0');
    std::memcpy(padded.data(), tail.data(), size_t(tail.size()));
    const QByteArrayView view(padded.constData(), padded.size());
    quint32 found = 0;
    for (qsizetype at = 0; at < tail.size(); at += kBlockSize) {
        Block lanes[1];
        probes.candidates(view.data() + at, lanes);
        if (anySet(lanes[0]))
            found |= findInBlock(view, at, probes, wanted & ~found);
    }
    return found;
}

}  // namespace ConversationReader::detail
