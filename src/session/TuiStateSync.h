#pragma once

#include "session/ScreenScanTypes.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

/// The terminal-UI states the backend holds for the phone, by session: a state is sent unless
/// its signature is stored or on its way, and its signature is stored once the backend took it,
/// so a failed write is sent again by a later pass. Main thread only.
class TuiStateSync final {
public:
    explicit TuiStateSync(ScreenScanLinks& links);
    ~TuiStateSync();
    Q_DISABLE_COPY_MOVE(TuiStateSync)

    void send(const QString& sessionId, const std::optional<TuiState>& state, const QString& signature,
              const std::optional<QDateTime>& capturedAt);
    /// Clears the state of every session not in `liveIds`, and forgets it.
    void clearAllBut(const QSet<QString>& liveIds);
    /// Per session, the signature of the state the backend last took; "" for a cleared state.
    [[nodiscard]] const QHash<QString, QString>& signatures() const { return m_signatures; }

private:
    ScreenScanLinks& m_links;
    std::shared_ptr<TuiStateSync*> m_self = std::make_shared<TuiStateSync*>(this);  // lent out weakly
    QHash<QString, QString> m_signatures;
    /// The write last started per session, and its number; an older write's answer is ignored.
    struct InFlight {
        QString signature;
        quint64 number = 0;
    };
    QHash<QString, InFlight> m_inFlight;
    quint64 m_counter = 0;
};
