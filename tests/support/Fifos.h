#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <chrono>
#include <future>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

/// Makes a FIFO at `path`, and its folder; false when it could not.
inline bool makeFifo(const QString& path)
{
    return QDir().mkpath(QFileInfo(path).path()) && ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

/// Runs `work` on another thread while letting go any reader that waits in open() on one of
/// `fifos` (a writer opens and closes it), so that a test of code that would wait there still ends.
/// Gives what `work` returned and whether a reader was let go: whether it waited on a FIFO.
template <typename Work>
auto runLettingFifoReadersGo(const QStringList& fifos, Work work) -> std::pair<decltype(work()), bool>
{
    auto result = std::async(std::launch::async, std::move(work));
    bool waited = false;
    while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        for (const QString& fifo : fifos) {
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                waited = true;
                ::close(fd);
            }
        }
    }
    return {result.get(), waited};
}
