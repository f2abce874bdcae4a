#pragma once

#include <QBrush>
#include <QColor>
#include <QEasingCurve>
#include <QElapsedTimer>
#include <QFont>
#include <QImage>
#include <QQuickPaintedItem>
#include <QStringList>
#include <QTimer>

/// A few lines of text whose colour is a moving highlight: a horizontal gradient from `color` to
/// `color` halfway to white and back, from x = `phase` to x = `phase` + 0.5 of the drawn width. It wraps at
/// `maximumLineCount` lines, the last one elided. While `running` and visible, `phase` sweeps
/// from -1 to 1.5 every `sweepDuration`, eased in and out, redrawn `framesPerSecond` times a
/// second: the glyphs are drawn once per text, font, width or colour and only tinted per frame.
class ShimmerText : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY appearanceChanged)
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY textChanged)
    Q_PROPERTY(int maximumLineCount READ maximumLineCount WRITE setMaximumLineCount NOTIFY textChanged)
    Q_PROPERTY(double phase READ phase WRITE setPhase NOTIFY appearanceChanged)
    Q_PROPERTY(bool running READ isRunning WRITE setRunning NOTIFY runningChanged)

public:
    static constexpr int sweepDuration = 1500;  // ms
    static constexpr int framesPerSecond = 20;

    explicit ShimmerText(QQuickItem* parent = nullptr);

    [[nodiscard]] const QString& text() const { return m_text; }
    void setText(const QString& text);
    [[nodiscard]] const QFont& font() const { return m_font; }
    void setFont(const QFont& font);
    [[nodiscard]] int maximumLineCount() const { return m_maximumLineCount; }
    void setMaximumLineCount(int count);
    [[nodiscard]] const QColor& color() const { return m_color; }
    void setColor(const QColor& color);
    [[nodiscard]] double phase() const { return m_phase; }
    void setPhase(double phase);
    [[nodiscard]] bool isRunning() const { return m_running; }
    void setRunning(bool running);

    /// Where the band is `elapsed` ms into the sweep.
    [[nodiscard]] static double phaseAt(qint64 elapsed);

    /// `text` broken into at most `maximumLines` lines of `width`, the last one elided.
    [[nodiscard]] static QStringList wrappedLines(const QString& text, const QFont& font, double width, int maximumLines);

    void paint(QPainter* painter) override;

signals:
    void textChanged();
    void appearanceChanged();
    void runningChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    void relayout();
    void rebuildBand();
    void drawGlyphs(double devicePixelRatio);
    void updateTicking();
    void tick();

    QString m_text;
    QColor m_color = Qt::white;
    QFont m_font;
    int m_maximumLineCount = 3;
    double m_phase = 0;
    bool m_running = false;
    QStringList m_lines;
    double m_drawnWidth = 0;
    QImage m_glyphs;  // the lines in opaque white, tinted by the band when painted
    QBrush m_band;    // the gradient at phase 0, moved by the brush origin
    QTimer m_ticker;
    QElapsedTimer m_sweepClock;
};
