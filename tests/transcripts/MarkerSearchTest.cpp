// The one-pass search compares sixteen positions at once: each spelling must be found wherever
// it sits against the edges of those blocks and of the text, and a near miss never.
#include "transcripts/MarkerSearch.h"

#include <gtest/gtest.h>

#include <algorithm>

using ConversationReader::detail::MarkerSearch;

namespace {

const MarkerSearch& search()
{
    static const MarkerSearch search({{"\"isSidechain\":true", "\"isSidechain\": true"},
                                      {"effort"},
                                      {"<command-name>"},
                                      {"Base directory for this skill"}});
    return search;
}

// Filler full of partial spellings, so that candidates turn up in every block.
QByteArray filler(qsizetype length)
{
    return QByteArray("effor Set <command \"isSidechain\":false Base ").repeated(8).left(length);
}

struct Spelling {
    QByteArray text;
    quint32 group;
};

TEST(MarkerSearchTest, FindsEachSpellingAtEveryPositionAndNoNearMiss)
{
    const QList<Spelling> spellings{{"\"isSidechain\":true", 1},
                                    {"\"isSidechain\": true", 1},
                                    {"effort", 2},
                                    {"<command-name>", 4},
                                    {"Base directory for this skill", 8}};
    for (const Spelling& spelling : spellings) {
        for (const qsizetype length :
             {spelling.text.size(), qsizetype(47), qsizetype(64), qsizetype(131), qsizetype(250), qsizetype(700)}) {
            for (qsizetype at = 0; at + spelling.text.size() <= length; ++at) {
                QByteArray text = filler(length);
                text.replace(at, spelling.text.size(), spelling.text);
                EXPECT_EQ(search().find(text), spelling.group) << text.constData();
                for (const qsizetype changed : {qsizetype(0), spelling.text.size() - 1}) {
                    QByteArray nearMiss = text;
                    nearMiss[at + changed] = '#';
                    EXPECT_EQ(search().find(nearMiss), 0u) << nearMiss.constData();
                }
            }
        }
    }
}

// Long stretches that hold nothing the spellings start with are passed over several rows at a
// time: a spelling after one is still found at every position across the rows it may fall in,
// and in the last rows, which are too few to be passed over together.
TEST(MarkerSearchTest, FindsEachSpellingAfterALongStretchWithoutCandidates)
{
    const QByteArray plain = QByteArray("lorem ipsum dolor sit amet, 0123456789 quux; ").repeated(40);
    const QList<Spelling> spellings{{"\"isSidechain\": true", 1}, {"effort", 2}, {"Base directory for this skill", 8}};
    for (const Spelling& spelling : spellings) {
        const qsizetype lastStart = plain.size() - spelling.text.size();
        for (const qsizetype from : {qsizetype(700), lastStart - 6 * 64}) {
            for (qsizetype at = from; at <= std::min(from + 6 * 64, lastStart); ++at) {
                QByteArray text = plain;
                text.replace(at, spelling.text.size(), spelling.text);
                EXPECT_EQ(search().find(text), spelling.group) << at;
            }
        }
    }
    EXPECT_EQ(search().find(plain), 0u);
}

TEST(MarkerSearchTest, ReportsOnlyTheGroupsAsked)
{
    const QByteArray text = filler(200) + "effort" + filler(90) + "<command-name>" + filler(33);
    EXPECT_EQ(search().find(text), 2u | 4u);
    EXPECT_EQ(search().find(text, 4u | 8u), 4u);
    EXPECT_EQ(search().find(text, 1u), 0u);
    EXPECT_EQ(search().find(QByteArrayView()), 0u);
    // The second of two groups found side by side, after the search has narrowed to it.
    EXPECT_EQ(search().find(QByteArray(filler(100) + "effort<command-name>" + filler(100))), 2u | 4u);
}

// Beyond eight groups some share a bucket of the print tables: a group asked for alone is still
// told apart from the one beside it in its bucket, found or not.
TEST(MarkerSearchTest, TellsApartGroupsThatShareABucket)
{
    QList<QList<QByteArray>> groups;
    for (const char* marker : {"alpha-one", "bravo-two", "charlie-3", "delta-four", "echo-five", "foxtrot-6",
                               "golf-seven", "hotel-eight", "india-nine", "juliet-ten"})
        groups.append({QByteArray(marker)});
    const MarkerSearch wide(groups);
    const QByteArray plain = filler(150);
    for (const auto& [present, asked] : {std::pair{0, 8}, std::pair{8, 0}, std::pair{1, 9}, std::pair{9, 1}}) {
        const QByteArray text = plain + groups[present][0] + plain;
        EXPECT_EQ(wide.find(text, 1u << asked), 0u) << present << " " << asked;
        EXPECT_EQ(wide.find(text, 1u << present | 1u << asked), 1u << present) << present << " " << asked;
        EXPECT_EQ(wide.find(text), 1u << present) << present;
    }
}

// A spelling shorter than the bytes compared for each candidate matches on the bytes it has.
TEST(MarkerSearchTest, FindsASpellingOfTwoBytesAtEveryPosition)
{
    const MarkerSearch shortSearch({{"Zq"}, {"effort"}});
    const QByteArray plain = QByteArray("lorem ipsum Z q qZ ").repeated(10);
    EXPECT_EQ(shortSearch.find(plain), 0u);
    for (qsizetype at = 0; at + 2 <= plain.size(); ++at) {
        QByteArray text = plain;
        text.replace(at, 2, "Zq");
        EXPECT_EQ(shortSearch.find(text), 1u) << at;
    }
}

// Bytes beyond ASCII find no bucket in the print tables: text full of them still shows every
// spelling around them, and a spelling that holds one is found by the blocks alone.
TEST(MarkerSearchTest, FindsSpellingsAmongAndWithBytesBeyondAscii)
{
    const MarkerSearch wideSearch({{"effort"}, {"gr\xc3\xbc\xc3\x9f"}});
    const QByteArray plain = QByteArray("Gr\xc3\xbc\xc3\x9f""e, gru\xc3\x9f ef\xc3\xbcort ").repeated(30);
    EXPECT_EQ(wideSearch.find(plain), 0u);
    const QList<Spelling> spellings{{"effort", 1}, {"gr\xc3\xbc\xc3\x9f", 2}};
    for (const Spelling& spelling : spellings) {
        for (qsizetype at = 0; at + spelling.text.size() <= plain.size(); at += 7) {
            QByteArray text = plain;
            text.replace(at, spelling.text.size(), spelling.text);
            EXPECT_EQ(wideSearch.find(text), spelling.group) << at;
            EXPECT_EQ(wideSearch.find(text, spelling.group), spelling.group) << at;
        }
    }
}

}  // namespace
