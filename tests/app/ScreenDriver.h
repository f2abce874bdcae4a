#pragma once

#include <QImage>
#include <QPoint>
#include <QString>

#include <optional>

struct _XDisplay;

/// A test's hands and eyes on an X server: what the screen shows, and mouse clicks through XTest,
/// as a user's would be.
class ScreenDriver {
public:
    explicit ScreenDriver(const QString& display);
    ~ScreenDriver();
    Q_DISABLE_COPY_MOVE(ScreenDriver)

    [[nodiscard]] bool isConnected() const { return m_display != nullptr; }
    /// The whole screen as it is drawn now.
    [[nodiscard]] QImage capture() const;
    void click(QPoint at) const;

    /// The middle of the first-run window's primary button (the one drawn with a pale cyan to teal
    /// gradient), when the screen shows one.
    [[nodiscard]] static std::optional<QPoint> primaryButton(const QImage& screen);

private:
    _XDisplay* m_display = nullptr;
};
