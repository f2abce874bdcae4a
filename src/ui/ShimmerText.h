#pragma once

#include <QColor>
#include <QFont>
#include <QQuickPaintedItem>
#include <QStringList>

/// A few lines of text whose colour is a moving highlight: a horizontal gradient of `color` at
/// opacity 0.4, 0.9 and 0.4 from x = `phase` to x = `phase` + 0.5 of the drawn width (the view
/// animates `phase`). It wraps at `maximumLineCount` lines, the last one elided.
class ShimmerText : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QColor color MEMBER m_color NOTIFY appearanceChanged)
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY textChanged)
    Q_PROPERTY(int maximumLineCount READ maximumLineCount WRITE setMaximumLineCount NOTIFY textChanged)
    Q_PROPERTY(double phase MEMBER m_phase NOTIFY appearanceChanged)

public:
    explicit ShimmerText(QQuickItem* parent = nullptr);

    [[nodiscard]] const QString& text() const { return m_text; }
    void setText(const QString& text);
    [[nodiscard]] const QFont& font() const { return m_font; }
    void setFont(const QFont& font);
    [[nodiscard]] int maximumLineCount() const { return m_maximumLineCount; }
    void setMaximumLineCount(int count);

    /// `text` broken into at most `maximumLines` lines of `width`, the last one elided.
    [[nodiscard]] static QStringList wrappedLines(const QString& text, const QFont& font, double width, int maximumLines);

    void paint(QPainter* painter) override;

signals:
    void textChanged();
    void appearanceChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    void relayout();

    QString m_text;
    QColor m_color = Qt::white;
    QFont m_font;
    int m_maximumLineCount = 3;
    double m_phase = 0;
    QStringList m_lines;
};
