#pragma once

#include <QImage>
#include <QPointF>
#include <QQuickPaintedItem>

#include <vector>

#include "ui/OnboardingBackgrounds.h"

/// Paints one of the first-run backdrops for the frame the view hands it. A hidden canvas
/// paints nothing: the scene graph asks an invisible item for no frames.
class OnboardingCanvas : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(Scene scene MEMBER m_scene NOTIFY sceneChanged)
    Q_PROPERTY(double time MEMBER m_time NOTIFY sceneChanged)
    Q_PROPERTY(QPointF mouse MEMBER m_mouse NOTIFY sceneChanged)
    Q_PROPERTY(bool active MEMBER m_active NOTIFY sceneChanged)

public:
    // Capitalised: QML reads enumerators only so.
    enum class Scene { Cosmic, Constellation };
    Q_ENUM(Scene)

    explicit OnboardingCanvas(QQuickItem* parent = nullptr);

    /// One whole frame of `scene` at `size`, as the item paints it.
    static void paintScene(QPainter& painter, Scene scene, QSizeF size, double time, QPointF mouse, bool active,
                           std::vector<OnboardingBackgrounds::Dot>& scratch, QImage& backdropCache);

    void paint(QPainter* painter) override;

signals:
    void sceneChanged();

private:
    Scene m_scene = Scene::Cosmic;
    double m_time = 0;
    QPointF m_mouse;
    bool m_active = false;
    std::vector<OnboardingBackgrounds::Dot> m_dots;  // reused between frames
    QImage m_backdrop;                               // the fixed layers, redrawn only on resize
};
