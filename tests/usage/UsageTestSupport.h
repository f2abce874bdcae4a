#pragma once

#include "usage/AgentUsage.h"
#include "usage/UsageGathering.h"

#include "platform/Defaults.h"
#include "transcripts/Caches.h"

#include "support/FakeKeychain.h"
#include "support/HttpStandIn.h"
#include "support/TempHome.h"

#include <QCoroTask>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include <optional>
#include <utility>

#include <gtest/gtest.h>

/// A fresh home, the vendors' endpoints played by one local stand-in, and empty secrets.
class UsageTest : public TempHomeTest {
protected:
    UsageTest()
    {
        for (const char* name : {"claudeApi", "codexBackend", "codexAuth", "googleOAuth", "googleCodeAssist"})
            Defaults::standard()->set(QStringLiteral("usage.") + QLatin1String(name), standIn.baseUrl());
        ConversationReader::resetCachesForTesting();
    }
    ~UsageTest() override { ConversationReader::resetCachesForTesting(); }

public:
    static QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }
    /// A vendor's answer kept in tests/fixtures/reproducers.
    static QByteArray reproducer(const char* name)
    {
        QFile file(QStringLiteral(VESTIBROOK_REPRODUCERS "/") + QLatin1String(name));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        return file.readAll();
    }

protected:
    template <typename T> static T run(QCoro::Task<T> task) { return QCoro::waitFor(task); }
    /// One fetch of `source` in a gathering of its own: its answer and the errors it left.
    template <typename Source>
    static std::pair<std::optional<AgentUsage>, QMap<QString, QString>> fetchFrom(Source& source)
    {
        UsageGathering gathering;
        std::optional<AgentUsage> usage = run(source.fetch(gathering));
        return {std::move(usage), gathering.errors};
    }

    HttpStandIn standIn;
    FakeSecrets secrets;
};
