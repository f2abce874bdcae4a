#include "platform/TextUtil.h"

#include <gtest/gtest.h>

TEST(TextUtilTest, FirstAndLastCharactersNeverSplitACharacter)
{
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");  // one character, 8 units
    const QString flag = QStringLiteral("\U0001F1E9\U0001F1EA");                            // one character, 4 units
    const QString accented = QStringLiteral("e\u0301");                                     // one character, 2 units
    const QString text = family + flag + accented + QStringLiteral("xyz");

    EXPECT_EQ(TextUtil::characterCount(text), 6);
    EXPECT_EQ(TextUtil::firstCharacters(text, 1), family);
    EXPECT_EQ(TextUtil::firstCharacters(text, 3), family + flag + accented);
    EXPECT_EQ(TextUtil::firstCharacters(text, 6), text);
    EXPECT_EQ(TextUtil::firstCharacters(text, 60), text);
    EXPECT_EQ(TextUtil::firstCharacters(text, 0), QString());
    EXPECT_EQ(TextUtil::firstCharacters(text, -1), QString());
    EXPECT_EQ(TextUtil::firstCharacters(QStringLiteral("plain"), 3), QStringLiteral("pla"));
    // Plain text cut just before a mark that joins the last character kept, or inside CR LF.
    EXPECT_EQ(TextUtil::firstCharacters(QStringLiteral("plaine\u0301s"), 6), QStringLiteral("plaine\u0301"));
    EXPECT_EQ(TextUtil::firstCharacters(QStringLiteral("gr\u00fc\u00dfe\u0301s"), 5), QStringLiteral("gr\u00fc\u00dfe\u0301"));
    EXPECT_EQ(TextUtil::firstCharacters(QStringLiteral("gr\u00fc\u00dfe"), 4), QStringLiteral("gr\u00fc\u00df"));
    // The cut above skips the finder where every unit stands alone, as each below U+0300 does.
    for (char16_t unit = 0x80; unit < 0x300; ++unit)
        EXPECT_EQ(TextUtil::characterCount(QStringLiteral("a") + QChar(unit) + QStringLiteral("b")), 3) << int(unit);
    EXPECT_EQ(TextUtil::firstCharacters(QStringLiteral("ab\r\ncd"), 3), QStringLiteral("ab\r\n"));
    // The same where eight units are looked at together, and in the units after them.
    EXPECT_EQ(TextUtil::firstCharacters(QStringLiteral("abcdefghijklmno\u0301p"), 15),
              QStringLiteral("abcdefghijklmno\u0301"));
    EXPECT_EQ(TextUtil::firstCharacters(QStringLiteral("abcdefghijklmnopq\u0301r"), 17),
              QStringLiteral("abcdefghijklmnopq\u0301"));
    EXPECT_EQ(TextUtil::firstCharacters(QStringLiteral("abcdefghijklmno\r\nx"), 16), QStringLiteral("abcdefghijklmno\r\n"));
    EXPECT_EQ(TextUtil::characterCount(QString()), 0);

    // Three flags in a row pair up from the start; a skin tone belongs to its emoji.
    const QString flags = flag + QStringLiteral("\U0001F1EB\U0001F1F7\U0001F1EE\U0001F1F9");
    EXPECT_EQ(TextUtil::characterCount(flags), 3);
    EXPECT_EQ(TextUtil::firstCharacters(flags + QStringLiteral("a"), 2), flags.left(8));
    EXPECT_EQ(TextUtil::lastCharacters(flags, 2), flags.mid(4));
    EXPECT_EQ(TextUtil::characterCount(QStringLiteral("\U0001F44D\U0001F3FD!")), 2);

    // Long texts: the first characters come out alike whether a look at the opening decides
    // them or, for a character longer than that look, the whole text must.
    const QString pair = family + flag;
    EXPECT_EQ(TextUtil::firstCharacters(pair.repeated(200), 5), pair.repeated(2) + family);
    EXPECT_EQ(TextUtil::firstCharacters(flags.repeated(100), 3), flags);
    const QString heavy = QStringLiteral("a") + QString(300, QChar(0x0301));
    EXPECT_EQ(TextUtil::firstCharacters(heavy + QStringLiteral("bc"), 2), heavy + QStringLiteral("b"));

    EXPECT_EQ(TextUtil::lastCharacters(text, 5), flag + accented + QStringLiteral("xyz"));
    EXPECT_EQ(TextUtil::lastCharacters(text, 6), text);
    EXPECT_EQ(TextUtil::lastCharacters(text, 60), text);
    EXPECT_EQ(TextUtil::lastCharacters(text, 0), QString());
    EXPECT_EQ(TextUtil::lastCharacters(QStringLiteral("plain"), 3), QStringLiteral("ain"));
}

TEST(TextUtilTest, LenientDecodingKeepsEverythingAroundABadSequence)
{
    // "é" cut after its first byte, then valid text.
    EXPECT_EQ(TextUtil::decodeLenient(QByteArray("ab\xc3") + "cd"), QStringLiteral("ab\uFFFDcd"));
    EXPECT_EQ(TextUtil::decodeLenient("caf\xc3\xa9"), QStringLiteral("caf\u00e9"));
}
