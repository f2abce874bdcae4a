#include "terminal/TerminalInjectorSupport.h"

#include "platform/CommandRunner.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/TextUtil.h"

#include <QTextBoundaryFinder>

namespace TerminalInjectorSupport {

namespace {

const QString osascriptPath = QStringLiteral("/usr/bin/osascript");

}  // namespace

void log(const QString& message)
{
    Log::console(lcTerminal, "TerminalInjector", message);
}

QString normalizedTTY(const QString& tty)
{
    return tty.startsWith(QLatin1String("/dev/")) ? tty : QStringLiteral("/dev/") + tty;
}

QString shortTTYName(const QString& tty)
{
    QString name = tty;
    return name.remove(QStringLiteral("/dev/"));
}

QString trimmedText(const std::optional<QString>& text)
{
    return text.value_or(QString()).trimmed();
}

QString orNil(const std::optional<QString>& text, const char* absent)
{
    return text.value_or(QString::fromLatin1(absent));
}

int utf8Length(const QString& text)
{
    return int(text.toUtf8().size());
}

QStringList characters(const QString& text)
{
    QStringList result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        if (end > start)
            result.append(text.mid(start, end - start));
        start = end;
    }
    return result;
}

QString flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

std::optional<QString> runAppleScript(CommandRunner& commands, const QString& script, const QStringList& arguments)
{
    ProcessRequest request(osascriptPath, QStringList{QStringLiteral("-e"), script} + arguments);
    const ProcessResult result = commands.run(request);
    if (!result.started) {
        log(QStringLiteral("osascript failed to start err=%1 could not be started").arg(osascriptPath));
        return std::nullopt;
    }
    if (!result.succeeded()) {
        log(QStringLiteral("osascript failed status=%1 err=%2")
                .arg(result.exitCode)
                .arg(TextUtil::decodeStrict(result.standardError).value_or(QString())));
        return std::nullopt;
    }
    return TextUtil::decodeStrict(result.standardOutput).value_or(QString());
}

}  // namespace TerminalInjectorSupport
