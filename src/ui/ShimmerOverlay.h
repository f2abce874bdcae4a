#pragma once

#include <QPainterPath>
#include <QQuickPaintedItem>

/// A soft light band that sweeps across its parent item, drawn only where the parent itself
/// draws (a rectangle's rounded shape, a text's glyphs) and as strongly as the parent's colour is
/// opaque there. The band is 0.6 of the width wide and starts `phase` widths from the left edge:
/// the view animates `phase` from -1 (wholly before the content) to 1.5 (wholly past it).
class ShimmerOverlay : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(double phase MEMBER m_phase NOTIFY phaseChanged)

public:
    /// The area a content item covers, and the opacity of its colour there.
    struct Mask {
        QPainterPath shape;
        double opacity = 1;
    };

    explicit ShimmerOverlay(QQuickItem* parent = nullptr);

    /// A Rectangle's rounded shape, a Text's lines (each elided as the text elides them), else
    /// the item's bounds.
    [[nodiscard]] static Mask maskOf(const QQuickItem& content);
    /// The band over an area of `size`, filled only inside `mask`.
    static void paintBand(QPainter& painter, const QSizeF& size, double phase, const Mask& mask);

    void paint(QPainter* painter) override;

signals:
    void phaseChanged();

private:
    double m_phase = -1;
};
