/*
 * Writes process descriptions as files and symlinks under a temporary directory, in the format of
 * Linux /proc. The constructor writes the boot time, add() lays out one directory per pid, and
 * table() builds a ProcessTable that reads from that root. ScopedSystemProcessTable makes such a
 * table the system one until it is destroyed.
 */
#include "support/FakeProcTree.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// A failed ASSERT returns from this helper only, so the caller goes on with its next file.
void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

void symlink(const QString& target, const QString& link)
{
    // ::symlink fails when the link name already exists, so an old link has to go first.
    QFile::remove(link);
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0)
        << link.toStdString();
}

// Ends every part with a NUL, the last one included, as /proc does: {"claude", "--resume"} becomes
// "claude\0--resume\0". An empty list gives an empty file.
QByteArray nulJoined(const QStringList& parts)
{
    QByteArray bytes;
    for (const QString& part : parts)
        bytes += part.toUtf8() + '\0';
    return bytes;
}

}  // namespace

FakeProcTree::FakeProcTree()
{
    writeFile(root() + QStringLiteral("/stat"),
              "cpu  1 2 3 4\nbtime " + QByteArray::number(bootTime) + "\nprocesses 100\n");
}

void FakeProcTree::add(const FakeProcess& p)
{
    const QString dir = root() + QLatin1Char('/') + QString::number(p.pid);
    // Adding a pid again replaces it whole; without this, old exe, cwd or fd links would survive
    // when the new description has none.
    QDir(dir).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/fd")));

    // tty_nr: major 136 (pts), minor split as the kernel does.
    qint64 ttyNr = 0;
    if (p.ptsNumber) {
        // Each major number covers 256 terminals: pts 3 gives (136 << 8) | 3 = 34819, and pts 300
        // gives major 137, minor 44, so 35116.
        const qint64 major = 136 + *p.ptsNumber / 256;
        const qint64 minor = *p.ptsNumber % 256;
        ttyNr = (major << 8) | minor;
    }
    const pid_t group = p.processGroup.value_or(p.pid);
    // Without a terminal the foreground group is -1, even if foregroundGroup was set.
    const pid_t tpgid = p.ptsNumber ? p.foregroundGroup.value_or(group) : -1;
    // Field order matters: the group is written twice, as process group and as session, and the
    // start ticks must stay the 22nd field.
    const QByteArray stat = QByteArray::number(p.pid) + " (" + p.name.toUtf8() + ") S " + QByteArray::number(p.ppid)
                            + ' ' + QByteArray::number(group) + ' ' + QByteArray::number(group) + ' '
                            + QByteArray::number(ttyNr) + ' ' + QByteArray::number(tpgid)
                            + " 4194560 100 0 0 0 5 3 0 0 20 0 1 0 " + QByteArray::number(p.startTicks)
                            + " 1000000 200 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
    writeFile(dir + QStringLiteral("/stat"), stat);
    writeFile(dir + QStringLiteral("/cmdline"), nulJoined(p.arguments));
    QStringList env;
    for (auto it = p.environment.cbegin(); it != p.environment.cend(); ++it)
        env.append(it.key() + QLatin1Char('=') + it.value());
    writeFile(dir + QStringLiteral("/environ"), nulJoined(env));
    if (p.executable)
        symlink(*p.executable, dir + QStringLiteral("/exe"));
    if (p.workingDirectory)
        symlink(*p.workingDirectory, dir + QStringLiteral("/cwd"));
    // Descriptors are numbered from 0 in the order of the open() calls.
    int fd = 0;
    for (const QString& target : p.openFiles)
        symlink(target, dir + QStringLiteral("/fd/") + QString::number(fd++));
}

void FakeProcTree::remove(pid_t pid)
{
    QDir(root() + QLatin1Char('/') + QString::number(pid)).removeRecursively();
}

std::shared_ptr<ProcessTable> FakeProcTree::table(ProcessTable::SteadyClock clock) const
{
    // The table gets only the path, so the tree must outlive it: the temporary directory is
    // deleted with the tree.
    return std::make_shared<ProcessTable>(root(), std::move(clock));
}

ScopedSystemProcessTable::ScopedSystemProcessTable(const FakeProcTree& tree, ProcessTable::SteadyClock clock)
    : m_table(tree.table(std::move(clock)))
{
    ProcessTable::setSystem(m_table);
}

ScopedSystemProcessTable::~ScopedSystemProcessTable()
{
    // Passes null rather than an earlier table, so these scopes must not be nested.
    ProcessTable::setSystem(nullptr);
}
