/*
 * Matches project names against mute entries, classifies Codex originators and approval prompts,
 * and formats numbers and model names for display. Matching rests on reduced forms: projects
 * become sets of folded keys that match when they share one, and originators lose case and
 * separators before they are compared. The functions keep no changing state between calls, though
 * folding follows the default locale.
 */
#include "session/SessionHelpers.h"

#include "platform/TextUtil.h"

#include <QLocale>
#include <QStringList>

#include <array>

namespace {

QString lastPathComponent(const QString& path)
{
    QString stripped = path;
    // Trailing slashes are dropped but a lone "/" is kept, so "/a/b//" gives "b" and "/" gives
    // itself. Text without a slash comes back whole, since lastIndexOf returns -1 and the cut
    // starts at 0.
    while (stripped.size() > 1 && stripped.endsWith(u'/'))
        stripped.chop(1);
    if (stripped == QLatin1String("/"))
        return stripped;
    return stripped.mid(stripped.lastIndexOf(u'/') + 1);
}

// Accents of the combining-diacritics blocks only: the marks of other scripts (kana voicing,
// Indic vowel signs) tell different letters apart.
bool isCombiningDiacritic(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x0300 && u <= 0x036F) || (u >= 0x1AB0 && u <= 0x1AFF) || (u >= 0x1DC0 && u <= 0x1DFF) ||
           (u >= 0x20D0 && u <= 0x20FF) || (u >= 0xFE20 && u <= 0xFE2F);
}

// A major or minor version number; an eight-digit date piece is not one.
bool isVersionPiece(const QString& piece)
{
    return !piece.isEmpty() && piece.size() <= 3 &&
           std::all_of(piece.begin(), piece.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// Up to two version pieces after the family name ("sonnet-4-5"), else before it ("3-5-haiku").
QString modelVersionText(const QStringList& pieces, qsizetype family)
{
    if (family < 0)
        return {};
    QStringList version;
    for (qsizetype i = family + 1; i < pieces.size() && version.size() < 2 && isVersionPiece(pieces[i]); ++i)
        version << pieces[i];
    if (version.isEmpty())
        for (qsizetype i = family - 1; i >= std::max<qsizetype>(0, family - 2) && isVersionPiece(pieces[i]); --i)
            version.prepend(pieces[i]);
    return version.join(u'.');
}

}  // namespace

// Splits letters from their accents, drops the accents, lowers the case and joins what is left, so
// "Café" and "cafe" become equal. The final joining gives marks that were kept, such as kana
// voicing, their composed form again.
QString foldForMatching(const QString& text)
{
    QString decomposed = text.trimmed().normalized(QString::NormalizationForm_D);
    decomposed.removeIf(isCombiningDiacritic);
    return QLocale().toLower(decomposed.toCaseFolded()).normalized(QString::NormalizationForm_C);
}

// Gives the whole text, its last path component, and the last component once dashes are read as
// slashes. "/home/me/my-app" yields itself, "my-app" and "app", so a mute entry "app" covers it.
// The dashed reading also lets a folder name like "-home-me-app" match "app".
QSet<QString> projectMuteKeys(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    QSet<QString> keys{foldForMatching(trimmed)};
    if (const QString last = lastPathComponent(trimmed); !last.isEmpty())
        keys.insert(foldForMatching(last));
    QString dashed = trimmed;
    dashed.replace(QLatin1String("--"), QLatin1String("/")).replace(u'-', u'/');
    if (const QString last = lastPathComponent(dashed); !last.isEmpty())
        keys.insert(foldForMatching(last));
    // Folding can leave nothing, as with text made of accents alone, and a shared empty key would
    // make unrelated projects match.
    keys.remove(QString());
    return keys;
}

bool isProjectMuted(const QSet<QString>& muted, const QString& project)
{
    if (muted.isEmpty())
        return false;
    const QSet<QString> keys = projectMuteKeys(project);
    if (keys.isEmpty())
        return false;
    // One common key is enough. Empty entries are skipped, and blank ones yield no keys to share.
    for (const QString& entry : muted)
        if (!entry.isEmpty() && projectMuteKeys(entry).intersects(keys))
            return true;
    return false;
}

namespace {

/// Case, blanks, "_" and "-" make no difference ("Codex Desktop", "codex_vscode").
std::optional<QString> squeezedOriginator(const std::optional<QString>& originator)
{
    // A missing originator stays nullopt, which compares unequal to the names tested by the
    // callers.
    if (!originator)
        return std::nullopt;
    QString squeezed = originator->trimmed().toLower();
    squeezed.removeIf([](QChar c) { return c == u' ' || c == u'_' || c == u'-'; });
    return squeezed;
}

}  // namespace

bool isCodexIDEOrDesktopOriginator(const std::optional<QString>& originator)
{
    const auto squeezed = squeezedOriginator(originator);
    return squeezed == QLatin1String("codexdesktop") || squeezed == QLatin1String("codexvscode");
}

bool isDesktopPermissionSource(const std::optional<QString>& originator)
{
    return squeezedOriginator(originator) == QLatin1String("vestibrook") || isCodexIDEOrDesktopOriginator(originator);
}

// Uses the fewest digits that read back as the same value and adds a decimal part to whole
// numbers: 3 gives "3.0" and 0.25 stays "0.25".
QString decimalText(double value)
{
    QString text = QString::number(value, 'f', QLocale::FloatingPointShortest);
    if (!text.contains(u'.'))
        text += QLatin1String(".0");
    return text;
}

// The first family word found in the name decides, and a name with none is cut to its first 12
// characters.
QString modelDisplayName(const QString& model)
{
    static const std::array<std::pair<QLatin1StringView, QLatin1StringView>, 3> kFamilies{{
        {QLatin1StringView("opus"), QLatin1StringView("Opus")},
        {QLatin1StringView("sonnet"), QLatin1StringView("Sonnet")},
        {QLatin1StringView("haiku"), QLatin1StringView("Haiku")},
    }};
    static const QRegularExpression separators(QStringLiteral("[-@_.:]"));
    const QString lower = model.toLower();
    for (const auto& [word, name] : kFamilies) {
        if (!lower.contains(word))
            continue;
        const QStringList pieces = lower.split(separators, Qt::SkipEmptyParts);
        // "claude-sonnet-4-5-20250929" splits so that 4 and 5 follow the family and the date is
        // left out, giving "Sonnet 4.5". When the word is merely part of a piece, indexOf returns
        // -1 and the family name stands alone.
        const QString version = modelVersionText(pieces, pieces.indexOf(QString(word)));
        return version.isEmpty() ? QString(name) : name + u' ' + version;
    }
    return TextUtil::firstCharacters(model, 12);
}

// One of the phrases is enough, whatever its case, because the text is lowered before the search.
bool isCodexApprovalPromptText(const QString& text)
{
    QString screen = text;
    screen.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(u'\r', u'\n');
    screen = screen.toLower();
    for (const char* phrase : {"would you like to make the following edits", "would you like to make",
                               "would you like to run", "tool call needs your approval", "mcp server"})
        if (screen.contains(QLatin1String(phrase)))
            return true;
    // Without such a phrase both menu options must be on the screen, since either one could appear
    // by itself in ordinary output.
    return screen.contains(QLatin1String("yes, proceed")) && screen.contains(QLatin1String("no, and tell codex"));
}
