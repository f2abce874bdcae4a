// The injector's instance, its caches and the text helpers every route shares.
#include "terminal/TerminalInputInjector.h"

#include "terminal/TerminalInjectorSupport.h"
#include "terminal/TmuxPanes.h"

#include "platform/AccessibilityTrust.h"
#include "platform/Clock.h"
#include "platform/CommandRunner.h"
#include "platform/KeyboardEvents.h"
#include "platform/Pasteboard.h"
#include "platform/ProcessTable.h"
#include "platform/SerialQueue.h"
#include "platform/TextUtil.h"
#include "platform/TtyDevice.h"
#include "platform/Workspace.h"

#include <QCoreApplication>
#include <QTimer>

#include <thread>

using namespace TerminalInjectorSupport;

namespace {

constexpr int visibleScreenCacheLimit = 128;
constexpr qint64 visibleScreenPruneAgeMs = 30'000;

std::optional<TerminalInputInjector::ControlKey> controlKeyOf(const QString& character)
{
    using Key = TerminalInputInjector::ControlKey;
    if (character == QLatin1String("\x1b"))
        return Key::escape;
    if (character == QLatin1String("\x15"))
        return Key::controlU;
    if (character == QLatin1String("\x01"))
        return Key::controlA;
    if (character == QLatin1String("\x0b"))
        return Key::controlK;
    if (character == QLatin1String("\n"))
        return Key::newline;
    if (character == QLatin1String("\r"))
        return Key::returnKey;
    return std::nullopt;
}

bool isCursorKeySequence(const QStringList& chars, qsizetype i)
{
    static const QStringList finals{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D")};
    return chars[i] == QLatin1String("\x1b") && i + 2 < chars.size() && chars[i + 1] == QLatin1String("[")
           && finals.contains(chars[i + 2]);
}

}  // namespace

TerminalInputInjector::Dependencies TerminalInputInjector::Dependencies::system()
{
    Dependencies deps;
    deps.processes = ProcessTable::system();
    deps.commands = CommandRunner::system();
    deps.ttys = TtyDevice::system();
    deps.keyboard = KeyboardEvents::system();
    deps.pasteboard = Pasteboard::system();
    deps.workspace = Workspace::shared();
    deps.trust = AccessibilityTrust::system();
    deps.clock = Clock::system();
    deps.environment = QProcessEnvironment::systemEnvironment();
    deps.pause = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    deps.onMainAfter = [](std::chrono::milliseconds delay, std::function<void()> work) {
        MainQueue::post([delay, work = std::move(work)] {
            QTimer::singleShot(delay, QCoreApplication::instance(), work);
        });
    };
    deps.isMainThread = [] { return MainQueue::isCurrent(); };
    return deps;
}

TerminalInputInjector& TerminalInputInjector::shared()
{
    static TerminalInputInjector injector(Dependencies::system());
    return injector;
}

TerminalInputInjector::TerminalInputInjector(Dependencies dependencies)
    : m_deps(std::move(dependencies)),
      m_tmux(std::make_unique<TmuxPanes>(m_deps.commands, TmuxPanes::socketDirectory(m_deps.environment)))
{
}

TerminalInputInjector::~TerminalInputInjector() = default;

// ---- Text ---------------------------------------------------------------------------------

TerminalInputInjector::SplitText TerminalInputInjector::splitTrailingControlKey(const QString& text)
{
    if (const auto whole = controlKeyOf(text))
        return {QString(), whole};
    // A text ending in "\r\n" ends in one character that is neither, so it keeps both.
    const QString last = TextUtil::lastCharacters(text, 1);
    if (last == QLatin1String("\n") || last == QLatin1String("\r"))
        return {text.chopped(1), controlKeyOf(last)};
    return {text, std::nullopt};
}

QStringList TerminalInputInjector::supersetKeyChunks(const QString& text)
{
    const QStringList chars = characters(text);
    QStringList chunks;
    for (qsizetype i = 0; i < chars.size();) {
        if (isCursorKeySequence(chars, i)) {
            chunks.append(chars[i] + chars[i + 1] + chars[i + 2]);
            i += 3;
        } else {
            chunks.append(chars[i]);
            ++i;
        }
    }
    return chunks;
}

// ---- Visible screen cache -----------------------------------------------------------------

void TerminalInputInjector::storeVisibleScreenSnapshot(const std::optional<QString>& text, const QString& tty,
                                                       const QDateTime& capturedAt)
{
    if (text)
        m_visibleScreenCache.store(tty, capturedAt, *text);
    else
        m_visibleScreenCache.remove(tty);
    // An entry captured exactly 30 s ago stays.
    m_visibleScreenCache.prune(visibleScreenCacheLimit, m_deps.clock->now(), visibleScreenPruneAgeMs);
}
