#include "platform/Paths.h"

#include "platform/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Paths {
namespace {

std::mutex g_mutex;
std::optional<Roots> g_roots;
QString g_lastRuntimeFailure;

Roots environmentRoots()
{
    Roots r;
    r.home = QDir::homePath();
    // $TMPDIR as every Unix program honours it; the hook scripts get the resulting path written in.
    const QString tmpdir = qEnvironmentVariable("TMPDIR");
    r.temp = QDir::isAbsolutePath(tmpdir) ? QDir::cleanPath(tmpdir) : QStringLiteral("/tmp");
    const QString xdgConfig = qEnvironmentVariable("XDG_CONFIG_HOME");
    r.configHome = QDir::isAbsolutePath(xdgConfig) ? xdgConfig : r.home + QStringLiteral("/.config");
    const QString xdgRuntime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(xdgRuntime))
        r.runtime = QDir::cleanPath(xdgRuntime);
    const QString xdgCache = qEnvironmentVariable("XDG_CACHE_HOME");
    if (QDir::isAbsolutePath(xdgCache))
        r.cache = QDir::cleanPath(xdgCache);
    const QString xdgData = qEnvironmentVariable("XDG_DATA_HOME");
    r.dataHome = QDir::isAbsolutePath(xdgData) ? xdgData : r.home + QStringLiteral("/.local/share");
    return r;
}

// The longest file name of the directory that must fit a socket address: the hook socket.
constexpr qsizetype kSocketNameLength = sizeof "/vestibrook.sock" - 1;
constexpr qsizetype kSocketPathCapacity = sizeof sockaddr_un::sun_path - 1;

// Creates the directory when missing and accepts it only when it is safe to use.
// Returns an error text, empty on success.
QString prepareRuntimeDir(const QByteArray& path)
{
    if (path.size() + kSocketNameLength > kSocketPathCapacity)
        return QStringLiteral("too long for a socket path");
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return QStringLiteral("cannot create: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return QStringLiteral("cannot inspect: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("not a directory");
    if (st.st_uid != ::getuid())
        return QStringLiteral("owned by another user");
    if ((st.st_mode & 077) != 0)
        return QStringLiteral("accessible to other users");
    return {};
}

}  // namespace

Roots roots()
{
    std::lock_guard lock(g_mutex);
    if (!g_roots)
        g_roots = environmentRoots();
    return *g_roots;
}

void setRoots(const Roots& roots)
{
    std::lock_guard lock(g_mutex);
    g_roots = roots;
    g_lastRuntimeFailure.clear();
}

void resetRoots()
{
    std::lock_guard lock(g_mutex);
    g_roots.reset();
    g_lastRuntimeFailure.clear();
}

QString home() { return roots().home; }
QString home(const QString& relative) { return roots().home + QLatin1Char('/') + relative; }
QString temp() { return roots().temp; }
QString configHome() { return roots().configHome; }
QString dataHome() { return roots().dataHome; }
QString hookDir() { return home(QStringLiteral(".vestibrook")); }

QString programFile(const QString& name)
{
    const QString folder = roots().programs;
    return (folder.isEmpty() ? QCoreApplication::applicationDirPath() : folder) + QLatin1Char('/') + name;
}

QString standardized(const QString& path)
{
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        return QDir::cleanPath(home() + path.mid(1));
    return QDir::cleanPath(path);
}

std::optional<QString> runtimeDir()
{
    const Roots current = roots();
    QStringList places;
    // Other users cannot create anything in the user's own runtime folder; the shared
    // temporary folder is only the fallback.
    if (!current.runtime.isEmpty())
        places << current.runtime + QStringLiteral("/vestibrook");
    places << sharedRuntimeDir();
    // Another user can take the shared name first; nobody else can create in the user's cache.
    const QString cache = current.cache.isEmpty() ? current.home + QStringLiteral("/.cache") : current.cache;
    const QString cachePlace = cache + QStringLiteral("/vestibrook");
    places << cachePlace;
    QStringList failures;
    for (const QString& path : std::as_const(places)) {
        // The cache folder is made only when the places before it failed.
        if (path == cachePlace)
            QDir().mkpath(cache);
        const QString failure = prepareRuntimeDir(QFile::encodeName(path));
        if (failure.isEmpty()) {
            std::lock_guard lock(g_mutex);
            g_lastRuntimeFailure.clear();
            return path;
        }
        failures << path + QStringLiteral(": ") + failure;
    }
    const QString problem = failures.join(QStringLiteral("; "));
    {
        std::lock_guard lock(g_mutex);
        if (g_lastRuntimeFailure == problem)
            return std::nullopt;
        g_lastRuntimeFailure = problem;
    }
    Log::console(lcPlatform, "Vestibrook", QStringLiteral("Runtime directory unusable (%1); its files are skipped").arg(problem));
    return std::nullopt;
}

QString sharedRuntimeDir()
{
    return temp() + QStringLiteral("/vestibrook-") + QString::number(::getuid());
}

QString runtimeDirProblem()
{
    std::lock_guard lock(g_mutex);
    return g_lastRuntimeFailure;
}

std::optional<QString> runtimeFile(const QString& name)
{
    const auto dir = runtimeDir();
    if (!dir)
        return std::nullopt;
    return *dir + QLatin1Char('/') + name;
}

}  // namespace Paths
