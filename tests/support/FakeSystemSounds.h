#pragma once

#include "platform/SystemSounds.h"

#include <QList>
#include <QPair>

/// Records every sound asked for, with its volume.
class FakeSystemSounds final : public SystemSounds {
public:
    void play(const QString& name, float volume) override { played.append({name, volume}); }

    QList<QPair<QString, float>> played;
};
