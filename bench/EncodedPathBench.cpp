#include "transcripts/ProjectIdentity.h"

// How long decoding a long encoded project folder name takes on disk: a real folder whose path
// has more than 40 dashes, with decoy folders that share every prefix.

#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QString makeDeepFolder(const QTemporaryDir& root)
{
    QString path = root.path() + QStringLiteral("/deep");
    for (int i = 0; i < 12; ++i) {
        QDir().mkpath(path + QStringLiteral("/x-y_z"));
        QDir().mkpath(path + QStringLiteral("/x-y-z-%1").arg(i));
        path += QStringLiteral("/x-y-z-w%1").arg(i);
    }
    QDir().mkpath(path);
    return path;
}

void BM_DecodeFolderWithManyDashes(benchmark::State& state)
{
    QTemporaryDir root;
    const QString path = makeDeepFolder(root);
    const QString encoded = ConversationReader::encodeProjectPath(path);
    for (auto _ : state) {
        auto decoded = ConversationReader::resolveEncodedPathOnDisk(encoded);
        benchmark::DoNotOptimize(decoded);
    }
    state.counters["dashes"] = double(encoded.count(QLatin1Char('-')));
}
BENCHMARK(BM_DecodeFolderWithManyDashes)->Unit(benchmark::kMillisecond);

void BM_DecodeMissingFolderWithManyDashes(benchmark::State& state)
{
    QTemporaryDir root;
    const QString encoded = ConversationReader::encodeProjectPath(makeDeepFolder(root)) + QStringLiteral("-q-r-s-t-u");
    for (auto _ : state) {
        auto decoded = ConversationReader::resolveEncodedPathOnDisk(encoded);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_DecodeMissingFolderWithManyDashes)->Unit(benchmark::kMillisecond);

}  // namespace
