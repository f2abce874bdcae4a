#include "transcripts/Caches.h"
#include "transcripts/FolderChangeJournal.h"
#include "transcripts/TranscriptListing.h"

#include "support/FileOpenRecorder.h"
#include "support/TempHome.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

using ConversationReader::FolderChangeJournal;

namespace {

// What the journal vouches for after each kind of event, for reads marked before the event.
TEST(FolderChangeJournalTest, VouchesOnlyForWatchedFoldersWithNothingReportedSinceTheMark)
{
    FolderChangeJournal journal;
    const QString folder = QStringLiteral("/h/p");
    const QString file = folder + QStringLiteral("/s.jsonl");
    const QString other = folder + QStringLiteral("/t.jsonl");
    EXPECT_FALSE(journal.entriesUnchangedSince(folder, journal.mark()));  // unknown: nobody watches it
    EXPECT_FALSE(journal.fileUnchangedSince(file, journal.mark()));

    const auto beforeWatch = journal.mark();
    journal.startedWatching(folder);
    EXPECT_FALSE(journal.entriesUnchangedSince(folder, beforeWatch));  // read before the watch began
    EXPECT_FALSE(journal.fileUnchangedSince(file, beforeWatch));
    EXPECT_FALSE(journal.folderUnchangedSince(folder, beforeWatch));
    auto mark = journal.mark();
    EXPECT_TRUE(journal.entriesUnchangedSince(folder, mark));
    EXPECT_TRUE(journal.fileUnchangedSince(file, mark));
    EXPECT_TRUE(journal.folderUnchangedSince(folder, mark));

    journal.fileChanged(folder, QStringLiteral("s.jsonl"));
    EXPECT_FALSE(journal.fileUnchangedSince(file, mark));
    EXPECT_TRUE(journal.fileUnchangedSince(other, mark));
    EXPECT_TRUE(journal.entriesUnchangedSince(folder, mark));  // a write lists nothing new
    EXPECT_FALSE(journal.folderUnchangedSince(folder, mark));  // but changes the folder's files

    mark = journal.mark();
    journal.entryChanged(folder, QStringLiteral("t.jsonl"));
    EXPECT_FALSE(journal.entriesUnchangedSince(folder, mark));
    EXPECT_FALSE(journal.fileUnchangedSince(other, mark));  // replaced under its name
    EXPECT_TRUE(journal.fileUnchangedSince(file, mark));
    EXPECT_FALSE(journal.folderUnchangedSince(folder, mark));

    mark = journal.mark();
    journal.everythingChanged();
    EXPECT_FALSE(journal.entriesUnchangedSince(folder, mark));
    EXPECT_FALSE(journal.fileUnchangedSince(file, mark));
    EXPECT_FALSE(journal.folderUnchangedSince(folder, mark));
    EXPECT_TRUE(journal.fileUnchangedSince(file, journal.mark()));
    EXPECT_TRUE(journal.folderUnchangedSince(folder, journal.mark()));

    journal.stoppedWatching(folder);
    EXPECT_FALSE(journal.entriesUnchangedSince(folder, journal.mark()));
    EXPECT_FALSE(journal.fileUnchangedSince(file, journal.mark()));
    EXPECT_FALSE(journal.folderUnchangedSince(folder, journal.mark()));
}

class WatchedListingTest : public TempHomeTest {
protected:
    WatchedListingTest() { ConversationReader::resetCachesForTesting(); }
    ~WatchedListingTest() override
    {
        FolderChangeJournal::shared().clear();
        ConversationReader::resetCachesForTesting();
    }
};

// A watched folder is not read again until the watcher reports it: a change it has not reported
// yet stays unseen (which shows nothing was read), and one it reported is seen at once.
TEST_F(WatchedListingTest, WatchedFolderIsReadAgainOnlyForWhatTheWatcherReported)
{
    using namespace ConversationReader::detail;
    const QString file = tempHome.write(QStringLiteral("p/a.jsonl"), "{}\n");
    const QString folder = tempHome.path(QStringLiteral("p"));
    // Settled long ago, so its listing is kept.
    const timespec hourAgo{time_t(QDateTime::currentSecsSinceEpoch() - 3600), 0};
    const timespec times[2] = {hourAgo, hourAgo};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(folder).constData(), times, 0), 0);
    auto& journal = FolderChangeJournal::shared();
    journal.startedWatching(folder);
    const auto attributes = [&] { return watchedFileAttributes(file, ConversationReader::currentFileAttributes); };
    const auto files = [&] {
        QStringList seen;
        for (const FolderFile& found : folderFiles(folder, QStringLiteral(".jsonl"), ConversationReader::currentFileAttributes)
                                           .value_or(QList<FolderFile>()))
            seen << found.name + QLatin1Char(':') + QString::number(found.attributes.size);
        return seen;
    };

    EXPECT_EQ(cachedFolderNames(folder), QStringList{QStringLiteral("a.jsonl")});
    EXPECT_EQ(files(), QStringList{QStringLiteral("a.jsonl:3")});
    const auto before = attributes();
    ASSERT_TRUE(before);
    tempHome.write(QStringLiteral("p/b.jsonl"), "{}\n");
    {
        QFile grow(file);
        ASSERT_TRUE(grow.open(QIODevice::Append));
        grow.write("{}\n");
    }
    EXPECT_EQ(attributes(), before);
    EXPECT_EQ(cachedFolderNames(folder), QStringList{QStringLiteral("a.jsonl")});
    EXPECT_EQ(files(), QStringList{QStringLiteral("a.jsonl:3")});

    journal.fileChanged(folder, QStringLiteral("a.jsonl"));
    EXPECT_EQ(attributes()->size, before->size + 3);
    EXPECT_EQ(files(), QStringList{QStringLiteral("a.jsonl:6")});

    journal.entryChanged(folder, QStringLiteral("b.jsonl"));
    EXPECT_EQ(cachedFolderNames(folder)->size(), 2);
    QStringList both = files();
    both.sort();
    EXPECT_EQ(both, (QStringList{QStringLiteral("a.jsonl:6"), QStringLiteral("b.jsonl:3")}));
}

// Within one read an unwatched folder's dates are read once, however often the read lists it
// and on whichever thread it goes on; the next read reads them again.
TEST_F(WatchedListingTest, OneReadReadsEachDateOnce)
{
    using namespace ConversationReader::detail;
    tempHome.write(QStringLiteral("p/a.jsonl"), "{}\n");
    tempHome.write(QStringLiteral("p/b.jsonl"), "{}\n");
    const QString folder = tempHome.path(QStringLiteral("p"));
    int reads = 0;
    const FileAttributeReader counting = [&reads](const QString& path) {
        ++reads;
        return ConversationReader::currentFileAttributes(path);
    };
    const auto listed = [&] {
        return folderFiles(folder, QStringLiteral(".jsonl"), counting).value_or(QList<FolderFile>()).size();
    };
    {
        const FolderFilesReadMemo oneRead;
        EXPECT_EQ(listed(), 2);
        EXPECT_EQ(listed(), 2);
        std::thread([&, memo = FolderFilesReadMemo::current()] {
            const FolderFilesReadMemo::Sharing sameRead(memo);
            EXPECT_EQ(listed(), 2);
        }).join();
        EXPECT_EQ(reads, 2);
    }
    EXPECT_EQ(listed(), 2);
    EXPECT_EQ(reads, 4);
}

// A folder of more files than a listing keeps costs records for its newest only: the listing
// holds those, newest first, and the folder's names are listed again rather than kept.
TEST_F(WatchedListingTest, AFolderOfManyFilesKeepsItsNewestOnly)
{
    using namespace ConversationReader::detail;
    const QString folder = tempHome.path(QStringLiteral("p"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QDateTime hourAgo = QDateTime::currentDateTimeUtc().addSecs(-3600);
    const qsizetype count = kListedFilesPerFolder + 3;
    for (qsizetype i = 0; i < count; ++i) {
        const QString path = folder + QStringLiteral("/f%1.jsonl").arg(i);
        appendBytes(path, "");
        setModified(path, hourAgo.addSecs(i));
    }
    setModified(folder, hourAgo.addSecs(-3600));
    FolderChangeJournal::shared().startedWatching(folder);

    for (int pass = 0; pass < 2; ++pass) {
        const QList<FolderFile> files = folderFiles(folder, QStringLiteral(".jsonl"), ConversationReader::currentFileAttributes)
                                            .value_or(QList<FolderFile>());
        ASSERT_EQ(files.size(), kListedFilesPerFolder);
        EXPECT_EQ(files.first().name, QStringLiteral("f%1.jsonl").arg(count - 1));
        EXPECT_EQ(files.last().name, QStringLiteral("f3.jsonl"));
        EXPECT_TRUE(std::is_sorted(files.cbegin(), files.cend(), [](const FolderFile& a, const FolderFile& b) {
            return a.attributes.modificationDate > b.attributes.modificationDate;
        }));
    }
    // The kernel folds two opens of one folder in a row into one report: take each apart.
    FileOpenRecorder opens(folder);
    for (int listing = 0; listing < 2; ++listing) {
        EXPECT_EQ(cachedFolderNames(folder).value_or(QStringList()).size(), count);
        EXPECT_EQ(opens.take().folders.size(), 1);
    }
}

}  // namespace
