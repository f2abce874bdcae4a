#include "transcripts/EditorProjects.h"

#include "platform/OwnedFile.h"
#include "platform/Paths.h"
#include "platform/ProcessRunner.h"
#include "platform/SerialQueue.h"
#include "transcripts/ConversationReaderInternal.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QThreadPool>

#include <cctype>
#include <mutex>

namespace ConversationReader {
namespace {

using detail::lastPathComponent;

const QString kSqlite = QStringLiteral("/usr/bin/sqlite3");

const QString kSupersetQuery = QStringLiteral("SELECT name, main_repo_path FROM projects;");

// Zed keeps its workspaces in "<db folder>/0-<channel>/db.sqlite"; a single-root local workspace
// has one absolute path in "paths" (several roots are separated by line feeds, and are left out
// here, as are paths holding the row separator). The name is the path's last component.
const QString kZedQuery = QStringLiteral(
    "SELECT substr(paths, length(rtrim(paths, replace(paths, '/', ''))) + 1), paths FROM workspaces "
    "WHERE paths LIKE '/%' AND instr(paths, char(10)) = 0 AND instr(paths, '|') = 0 "
    "ORDER BY timestamp DESC LIMIT 50;");
const QString kZedDatabaseFile = QStringLiteral("db.sqlite");

enum class StoreKind { supersetDatabase, editorStorageJson, zedFolder, jetBrainsFolder };
enum class StoreRoot { home, config, data };

struct Store {
    StoreRoot root;
    const char* relative;
    StoreKind kind;
};

// Read in this order; a later store's name for the same path wins.
constexpr std::array kStores{
    Store{StoreRoot::home, ".superset/local.db", StoreKind::supersetDatabase},
    Store{StoreRoot::config, "Code/User/globalStorage/storage.json", StoreKind::editorStorageJson},
    Store{StoreRoot::config, "Code - Insiders/User/globalStorage/storage.json", StoreKind::editorStorageJson},
    Store{StoreRoot::config, "Cursor/User/globalStorage/storage.json", StoreKind::editorStorageJson},
    Store{StoreRoot::data, "zed/db", StoreKind::zedFolder},
    Store{StoreRoot::config, "JetBrains", StoreKind::jetBrainsFolder},
};

QString storePath(const Store& store, const Paths::Roots& roots)
{
    const QString relative = QString::fromUtf8(store.relative);
    switch (store.root) {
    case StoreRoot::config:
        return roots.configHome + QLatin1Char('/') + relative;
    case StoreRoot::data:
        return roots.dataHome + QLatin1Char('/') + relative;
    case StoreRoot::home:
        break;
    }
    return roots.home + QLatin1Char('/') + relative;
}

QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

void readJetBrainsFile(const QString& path, const QString& home, KnownProjects& projects)
{
    const auto text = detail::readTextFile(path);
    if (!text)
        return;
    static const QRegularExpression entry(QStringLiteral("key=\"\\$USER_HOME\\$/(.*?)\""));
    for (auto it = entry.globalMatch(*text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString projectPath = home + QLatin1Char('/') + match.captured(1);
        const QString name = lastPathComponent(projectPath);
        if (!name.isEmpty())
            projects.insert(projectPath, name);
    }
}

void readStore(const Store& store, const Paths::Roots& roots, KnownProjects& projects)
{
    const QString path = storePath(store, roots);
    switch (store.kind) {
    case StoreKind::supersetDatabase:
        readSqliteNamePathRows(path, kSupersetQuery, projects);
        return;
    case StoreKind::editorStorageJson:
        readEditorStorageJson(path, projects);
        return;
    case StoreKind::zedFolder:
        readZedWorktrees(path, projects);
        return;
    case StoreKind::jetBrainsFolder:
        for (const QString& entry : entriesOf(path))
            readJetBrainsFile(path + QLatin1Char('/') + entry + QLatin1String("/options/recentProjects.xml"),
                              roots.home, projects);
        return;
    }
}

// Percent-decoding that fails, like the platform's, on a malformed escape or bytes that are not UTF-8.
std::optional<QString> removingPercentEncoding(const QString& text)
{
    const QByteArray raw = text.toUtf8();
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw.at(i) != '%')
            continue;
        if (i + 2 >= raw.size() || !std::isxdigit(static_cast<unsigned char>(raw.at(i + 1)))
            || !std::isxdigit(static_cast<unsigned char>(raw.at(i + 2))))
            return std::nullopt;
        i += 2;
    }
    return detail::decodeUtf8Strictly(QByteArray::fromPercentEncoding(raw));
}

// An array whose elements are all texts; absent when it is not one.
std::optional<QStringList> textArray(const QJsonValue& value)
{
    if (!value.isArray())
        return std::nullopt;
    QStringList texts;
    for (const QJsonValue& element : value.toArray()) {
        if (!element.isString())
            return std::nullopt;
        texts.append(element.toString());
    }
    return texts;
}

// Reads with the roots of the moment it was asked for, so that a build that finishes late
// still reads the stores of the home it was started for.
KnownProjects buildKnownIdeProjects(const Paths::Roots& roots)
{
    KnownProjects projects;
    for (const Store& store : kStores)
        readStore(store, roots, projects);
    return projects;
}

struct IdeProjectCache {
    std::mutex mutex;
    std::optional<KnownProjects> projects;
    bool backgroundBuildStarted = false;
    quint64 generation = 0;  // bumped by a reset, so that a build started before it is dropped
};

IdeProjectCache& ideProjectCache()
{
    static IdeProjectCache cache;
    return cache;
}

// A build that a reset overtook is dropped.
void storeBuiltProjects(quint64 generation, const KnownProjects& projects)
{
    auto& cache = ideProjectCache();
    std::lock_guard lock(cache.mutex);
    if (cache.generation == generation)
        cache.projects = projects;
}

}  // namespace

KnownProjects knownIdeProjects()
{
    auto& cache = ideProjectCache();
    quint64 generation = 0;
    const Paths::Roots roots = Paths::roots();
    {
        std::lock_guard lock(cache.mutex);
        if (cache.projects)
            return *cache.projects;
        generation = cache.generation;
        // The build runs sqlite3, which never runs on the main thread: build in the background
        // and name without the editors' projects until it is done.
        if (MainQueue::isCurrent()) {
            if (!cache.backgroundBuildStarted) {
                cache.backgroundBuildStarted = true;
                QThreadPool::globalInstance()->start(
                    [generation, roots] { storeBuiltProjects(generation, buildKnownIdeProjects(roots)); });
            }
            return {};
        }
    }
    const KnownProjects projects = buildKnownIdeProjects(roots);
    storeBuiltProjects(generation, projects);
    return projects;
}

KnownProjects readKnownIdeProjects()
{
    return buildKnownIdeProjects(Paths::roots());
}

void readSqliteNamePathRows(const QString& databasePath, const QString& query, KnownProjects& projects)
{
    if (!QFileInfo(databasePath).isFile())
        return;
    // Read-only, so that closing never checkpoints or otherwise writes the editor's database.
    const ProcessResult result = ProcessRunner::run(ProcessRequest(kSqlite, {QStringLiteral("-readonly"), databasePath, query}));
    if (!result.started || result.timedOut)
        return;
    const auto output = detail::decodeUtf8Strictly(result.standardOutput);
    if (!output)
        return;
    for (const QString& line : output->split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList columns = line.split(QLatin1Char('|'));
        if (columns.size() >= 2 && !columns.at(0).isEmpty() && !columns.at(1).isEmpty())
            projects.insert(columns.at(1), columns.at(0));
    }
}

void readEditorStorageJson(const QString& path, KnownProjects& projects)
{
    QFile file;
    if (!OwnedFile::openRegular(file, path))
        return;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return;
    const QJsonObject opened = document.object().value(QLatin1String("openedPathsList")).toObject();
    auto paths = textArray(opened.value(QLatin1String("workspaces3")));
    if (!paths)
        paths = textArray(opened.value(QLatin1String("entries")));
    if (!paths)
        return;
    for (QString entry : *paths) {
        entry.remove(QStringLiteral("file://"));
        const QString projectPath = removingPercentEncoding(entry).value_or(entry);
        const QString name = lastPathComponent(projectPath);
        if (!projectPath.isEmpty() && !name.isEmpty())
            projects.insert(projectPath, name);
    }
}

void readZedWorktrees(const QString& folder, KnownProjects& projects)
{
    const QDir dir(folder);
    if (!dir.exists())
        return;
    for (const QString& entry : entriesOf(folder)) {
        const QString full = folder + QLatin1Char('/') + entry;
        if (QFileInfo(full).isDir())
            readSqliteNamePathRows(full + QLatin1Char('/') + kZedDatabaseFile, kZedQuery, projects);
        else if (entry.endsWith(QLatin1String("db")))
            readSqliteNamePathRows(full, kZedQuery, projects);
    }
}

void readJetBrainsRecentProjects(const QString& path, KnownProjects& projects)
{
    readJetBrainsFile(path, Paths::home(), projects);
}

namespace detail {

void resetIdeProjectCache()
{
    std::lock_guard lock(ideProjectCache().mutex);
    ideProjectCache().projects.reset();
    ideProjectCache().backgroundBuildStarted = false;
    ++ideProjectCache().generation;
}

}  // namespace detail
}  // namespace ConversationReader
