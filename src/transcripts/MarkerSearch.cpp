#include "transcripts/MarkerSearch.h"

#include "transcripts/ByteBlocks.h"

#include <QVarLengthArray>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

namespace ConversationReader::detail {
namespace {

constexpr qsizetype kRowBlocks = 4;
constexpr qsizetype kRowSize = kRowBlocks * kBlockSize;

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

// Where the spelling's least common run of `length` bytes starts. A spelling of a JSON member
// is printed by bytes of its value where it has enough: its key is written on many lines, with
// other values.
qsizetype rarestRun(QByteArrayView text, qsizetype length)
{
    const qsizetype colon = text.lastIndexOf("\":");
    qsizetype rarest = colon >= 0 && text.size() - (colon + 2) >= length ? colon + 2 : 0;
    int rarestCommonness = INT_MAX;
    for (qsizetype at = rarest; at + length <= text.size(); ++at) {
        int sum = 0;
        for (qsizetype i = at; i < at + length; ++i)
            sum += commonness(text.at(i));
        if (sum < rarestCommonness) {
            rarest = at;
            rarestCommonness = sum;
        }
    }
    return rarest;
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
            m_spellings.append({spelling, bit, first, second, rarestRun(spelling, kPrintBytes)});
            m_longest = std::max(m_longest, spelling.size());
            m_groups |= bit;
            if (spelling.size() < kPrintBytes
                || std::any_of(spelling.cbegin(), spelling.cend(), [](char c) { return uchar(c) >= 0x80; }))
                m_unprinted |= bit;
        }
        bit <<= 1;
    }
#ifdef VESTIBROOK_WIDE_ROWS
    m_prints = std::make_unique<const Fingerprints>(*this);
#endif
}

MarkerSearch::~MarkerSearch() = default;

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

    static Block rareLanes(const Rare& probe, Block block) { return Block(block == probe.byte); }

    static Block pairLanes(const Pair& probe, const char* block)
    {
        return Block((loadBlock(block + probe.firstAt) == probe.first)
                     & (loadBlock(block + probe.secondAt) == probe.second));
    }

    // Every lane where some spelling may start or have its rare byte, for each of the `count`
    // blocks from `block` on.
    template<qsizetype count>
    void candidates(const char* block, Block (&lanes)[count]) const
    {
        Block bytes[count];
#pragma GCC unroll 4
        for (qsizetype i = 0; i < count; ++i) {
            bytes[i] = loadBlock(block + i * kBlockSize);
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
// Three bytes of each spelling looked up by their halves in sixteen-entry tables, one bit per
// bucket of spellings: one pass of a handful of shuffles finds every spelling's candidates at
// once, where comparing each spelling's own bytes costs a compare per spelling and position.
struct MarkerSearch::Fingerprints {
    static constexpr int kBuckets = 8;

    alignas(16) quint8 low[kPrintBytes][16]{};
    alignas(16) quint8 high[kPrintBytes][16]{};
    QVarLengthArray<quint8, 16> buckets;  ///< each spelling's bucket bit, 0 for one without a print
    quint8 groupBuckets[32]{};  ///< by the group's bit index

    explicit Fingerprints(const MarkerSearch& search)
    {
        int nextBucket = 0;
        for (const Spelling& spelling : search.m_spellings) {
            if (search.m_unprinted & spelling.group) {
                buckets.append(0);
                continue;
            }
            // A group's spellings share a bucket: they differ in a byte or two at most.
            quint8& groupBucket = groupBuckets[std::countr_zero(spelling.group)];
            if (!groupBucket)
                groupBucket = quint8(1u << (nextBucket++ % kBuckets));
            buckets.append(groupBucket);
            for (qsizetype k = 0; k < kPrintBytes; ++k) {
                const auto byte = quint8(spelling.text.at(spelling.print + k));
                low[k][byte & 15] |= groupBucket;
                high[k][byte >> 4] |= groupBucket;
            }
        }
    }

    /// The buckets that hold the prints of `groups`; with at most eight groups, theirs alone.
    [[nodiscard]] quint8 bucketsOf(quint32 groups) const
    {
        quint8 of = 0;
        for (; groups; groups &= groups - 1)
            of |= groupBuckets[std::countr_zero(groups)];
        return of;
    }
};

namespace {

// The buckets among `into` whose print byte the table pair finds at each of the 32 positions
// from `from` on.
__attribute__((target("avx2"), always_inline)) inline __m256i printBuckets(const char* from, const __m256i& low,
                                                                          const __m256i& high, __m256i into)
{
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
    // A byte beyond ASCII finds no bucket in the low table, as no print holds one: only the high
    // halves need masking.
    const __m256i highHalves = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0f));
    return _mm256_and_si256(into, _mm256_and_si256(_mm256_shuffle_epi8(low, bytes), _mm256_shuffle_epi8(high, highHalves)));
}

__attribute__((target("avx2"), always_inline)) inline bool anyBucket(__m256i first, __m256i second)
{
    const __m256i any = _mm256_or_si256(first, second);
    return !_mm256_testz_si256(any, any);
}

}  // namespace

// Vectors stay inside this function and the helpers it inlines: passed by value between
// functions they would take a calling convention the rest of the program does not share.
__attribute__((target("avx2"))) qsizetype MarkerSearch::findByPrints(QByteArrayView text, quint32 wanted,
                                                                     quint32& found) const
{
    constexpr qsizetype kWidth = kPrintRow / 2;
    constexpr qsizetype kRow = kPrintRow;
    const qsizetype lastAt = text.size() - kRow - (kPrintBytes - 1);
    const Fingerprints& prints = *m_prints;
    __m256i low[kPrintBytes];
    __m256i high[kPrintBytes];
    for (qsizetype k = 0; k < kPrintBytes; ++k) {
        low[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(prints.low[k])));
        high[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(prints.high[k])));
    }
    qsizetype at = 0;
    // Only the buckets of the groups still looked for are looked up: a group found leaves the
    // search without its tables being built again.
    quint8 live = prints.bucketsOf(wanted & ~found & m_groups);
    while (at <= lastAt && live) {
        const __m256i liveBuckets = _mm256_set1_epi8(char(live));
        // Two wide loads at a time, with no call inside the loop, so that the tables stay in
        // registers and the two halves' work overlaps. Two print bytes already rule out nearly
        // every row; the third is looked up only in a row they leave a candidate in.
        __m256i buckets[2];
        quint64 lanes = 0;
        for (; at <= lastAt; at += kRow) {
            const char* row = text.data() + at;
#pragma GCC unroll 2
            for (int half = 0; half < 2; ++half) {
                const char* from = row + half * kWidth;
                buckets[half] = printBuckets(from + 1, low[1], high[1], printBuckets(from, low[0], high[0], liveBuckets));
            }
            if (!anyBucket(buckets[0], buckets[1]))
                continue;
#pragma GCC unroll 2
            for (int half = 0; half < 2; ++half)
                buckets[half] = printBuckets(row + half * kWidth + 2, low[2], high[2], buckets[half]);
            // Only a row with a candidate left turns its buckets into lanes.
            if (anyBucket(buckets[0], buckets[1])) {
                const __m256i zero = _mm256_setzero_si256();
                lanes = ~(quint64(quint32(_mm256_movemask_epi8(_mm256_cmpeq_epi8(buckets[0], zero))))
                          | quint64(quint32(_mm256_movemask_epi8(_mm256_cmpeq_epi8(buckets[1], zero)))) << kWidth);
                break;
            }
        }
        if (!lanes)
            break;
        alignas(32) quint8 laneBuckets[kRow];
        _mm256_store_si256(reinterpret_cast<__m256i*>(laneBuckets), buckets[0]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(laneBuckets + kWidth), buckets[1]);
        const quint32 before = found;
        for (; lanes; lanes &= lanes - 1) {
            const int lane = std::countr_zero(lanes);
            found |= findAtPrint(text, at + lane, laneBuckets[lane], prints, wanted & ~found);
        }
        at += kRow;
        if (found != before)
            live = prints.bucketsOf(wanted & ~found & m_groups);
    }
    // The blocks from here on hold every start whose print lies beyond the positions looked at.
    qsizetype farthestPrint = 0;
    for (const Spelling& spelling : m_spellings)
        if (wanted & ~found & spelling.group)
            farthestPrint = std::max(farthestPrint, spelling.print);
    return std::max<qsizetype>(0, at - farthestPrint);
}

quint32 MarkerSearch::findByPrintsInTail(QByteArrayView text, qsizetype from, quint32 wanted) const
{
    if (!(wanted & m_groups) || from >= text.size())
        return 0;
    // Behind zero bytes, which no print holds, so that whole rows cover every start in it.
    const QByteArrayView tail = text.sliced(from);
    constexpr qsizetype kPadding = kPrintRow + kPrintBytes;
    QVarLengthArray<char, 256> padded(tail.size() + kPadding);
    std::memcpy(padded.data(), tail.data(), size_t(tail.size()));
    std::memset(padded.data() + tail.size(), 0, size_t(kPadding));
    quint32 found = 0;
    (void)findByPrints(QByteArrayView(padded.constData(), padded.size()), wanted, found);
    return found;
}

quint32 MarkerSearch::findAtPrint(QByteArrayView text, qsizetype at, quint8 buckets, const Fingerprints& prints,
                                  quint32 wanted) const
{
    quint32 found = 0;
    for (qsizetype i = 0; i < m_spellings.size(); ++i) {
        const Spelling& spelling = m_spellings[i];
        const qsizetype start = at - spelling.print;
        if ((prints.buckets[i] & buckets) && (wanted & ~found & spelling.group) && start >= 0
            && start + spelling.text.size() <= text.size()
            && std::memcmp(text.data() + start, spelling.text.constData(), size_t(spelling.text.size())) == 0)
            found |= spelling.group;
    }
    return found;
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
    const qsizetype lastRow = lastBlock - (kRowSize - kBlockSize);
    quint32 found = 0;
    qsizetype at = 0;
#ifdef VESTIBROOK_WIDE_ROWS
    // Prints take every position, the last few on a padded copy: most searches are of one line,
    // where the blocks' probes would cost more than the rows.
    if (hasWideCompares() && !(wanted & m_unprinted)) {
        at = findByPrints(text, wanted, found);
        return found | findByPrintsInTail(text, at, wanted & ~found);
    }
#endif
    Probes probes = probesFor(wanted & ~found);
    const auto look = [&](qsizetype at, Block lanes) {
        if (!anySet(lanes))
            return;
        if (const quint32 more = findInBlock(text, at, probes, wanted & ~found)) {
            found |= more;
            probes = probesFor(wanted & ~found);
        }
    };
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
        forEachLane(Probes::rareLanes(rare, loadBlock(block)), [&](qsizetype lane) {
            for (const Spelling& spelling : m_spellings)
                if (spelling.first == spelling.second && spelling.text.at(spelling.first) == rare.value)
                    take(spelling, at + lane - spelling.first);
        });
    }
    for (const Probes::Pair& pair : probes.pairs)
        forEachLane(Probes::pairLanes(pair, block), [&](qsizetype lane) { take(*pair.spelling, at + lane); });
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
