#pragma once

#include "ui/SettingsTab.h"

#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>

#include <functional>
#include <memory>
#include <optional>

class PairingAccount;
class Pasteboard;
class QQmlEngine;
class QQuickWindow;
class SettingsManager;
class SettingsWindowState;
class BackendMirror;

/// Owns the settings window: builds it on the first request once the uploader exists, brings
/// the same window back on later ones, forgets it when the user closes it, and places it
/// beside the island, its title bar included, shrunk where the screen is too small for it. The
/// selected tab outlives the window. Main thread only.
class SettingsWindowController : public QObject {
    Q_OBJECT
public:
    static constexpr QSize initialSize{720, 480};
    static constexpr QSize minimumSize{600, 360};

    SettingsWindowController(SettingsManager& settings, std::unique_ptr<PairingAccount> pairing,
                             std::shared_ptr<Pasteboard> pasteboard, QObject* parent = nullptr);
    ~SettingsWindowController() override;

    /// The one instance, over the shared settings and pairing manager.
    [[nodiscard]] static SettingsWindowController& shared();

    [[nodiscard]] SettingsWindowState& windowState() const { return *m_windowState; }
    [[nodiscard]] QQuickWindow* window() const;
    /// Assigned once the backend link exists; no window is built before.
    void setUploader(BackendMirror* uploader);
    /// The island's frame in screen coordinates, or nothing.
    std::function<std::optional<QRect>()> anchorProvider;

    /// Selects `tab` and shows the window (built when needed and possible).
    void showSettings(SettingsTab tab);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildWindow();
    void positionWindow();
    void windowWillClose();

    SettingsManager& m_settings;
    std::unique_ptr<PairingAccount> m_pairing;
    std::shared_ptr<Pasteboard> m_pasteboard;
    SettingsWindowState* m_windowState;
    QPointer<BackendMirror> m_uploader;
    std::unique_ptr<QQmlEngine> m_engine;
    QPointer<QQuickWindow> m_window;
    QPointer<QObject> m_windowModels;  // the window's presenters, released with it
    QMargins m_placedWithFrame;         // the frame (title bar) the last placement counted
};
