/*
 * Supplies the option lists for permission cards and translates between an option and the decision
 * "allow" or "deny". The meaning comes from the label's words, split by wordsOf and judged by
 * isDenialLabel; decisionForOption builds on that, and optionForDecision searches with
 * decisionForOption, so both directions agree for listed options.
 */
#include "session/PermissionOptions.h"

#include "session/SessionTypes.h"

#include <QRegularExpression>
#include <QStringList>

namespace PermissionOptions {

namespace {

QStringList wordsOf(const QString& label)
{
    // Apostrophes count as part of a word, so "don't" stays whole. The curly one is replaced
    // before the split; otherwise it would cut the word into "don" and "t".
    static const QRegularExpression separators(QStringLiteral("[^\\p{L}\\p{N}']+"));
    QString folded = label.toLower();
    folded.replace(QChar(0x2019), u'\'');
    return folded.split(separators, Qt::SkipEmptyParts);
}

}  // namespace

QList<PermissionInfo::Option> yesNo()
{
    return {{QStringLiteral("1"), QStringLiteral("Yes")}, {QStringLiteral("2"), QStringLiteral("No")}};
}

QList<PermissionInfo::Option> codexApproval(bool isEdit)
{
    // The refusing keys contain "cancel", so decisionForOption reads them as a denial even on a
    // card that does not list them.
    if (isEdit)
        return {{QStringLiteral("__codex_edit_allow__"), QStringLiteral("Apply")},
                {QStringLiteral("__codex_edit_cancel__"), QStringLiteral("Cancel")}};
    return {{QStringLiteral("__codex_mcp_allow__"), QStringLiteral("Yes")},
            {QStringLiteral("__codex_mcp_cancel__"), QStringLiteral("No")}};
}

bool isDenialLabel(const QString& label)
{
    static const QStringList refusals{QStringLiteral("deny"),    QStringLiteral("denied"),  QStringLiteral("reject"),
                                      QStringLiteral("cancel"),  QStringLiteral("decline"), QStringLiteral("abort")};
    static const QStringList negations{QStringLiteral("don't"), QStringLiteral("dont"), QStringLiteral("not")};
    static const QStringList approvals{QStringLiteral("allow"), QStringLiteral("approve"), QStringLiteral("proceed"),
                                       QStringLiteral("run")};
    const QStringList words = wordsOf(label);
    if (words.isEmpty())
        return false;
    if (words.first() == QLatin1String("no"))
        return true;
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (refusals.contains(words[i]))
            return true;
        // The negation must stand right before the approving word: "Do not run" is a denial, while
        // in "Yes, and don't ask again" the next word is "ask" and the label is not.
        if (negations.contains(words[i]) && i + 1 < words.size() && approvals.contains(words[i + 1]))
            return true;
    }
    return false;
}

QString decisionForOption(const PermissionInfo& permission, const QString& optionKey)
{
    const auto option = std::find_if(permission.options.begin(), permission.options.end(),
                                     [&](const PermissionInfo::Option& o) { return o.key == optionKey; });
    bool denial = false;
    if (option != permission.options.end())
        denial = isDenialLabel(option->label);
    else
        denial = optionKey.toLower().contains(QLatin1String("cancel")) ||
                 (optionKey == QLatin1String("2") && permission.options.size() == 2);
    return denial ? QStringLiteral("deny") : QStringLiteral("allow");
}

QString optionForDecision(const PermissionInfo& permission, const QString& decision)
{
    // For the yesNo options, "allow" gives "1" and "deny" gives "2".
    for (const PermissionInfo::Option& option : permission.options)
        if (decisionForOption(permission, option.key) == decision)
            return option.key;
    return decision == QLatin1String("allow") ? QStringLiteral("1") : QStringLiteral("2");
}

}  // namespace PermissionOptions
