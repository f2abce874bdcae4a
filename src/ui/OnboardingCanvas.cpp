/*
 * Paints a scene by collecting its dots in a scratch vector and drawing them in one pass. paint
 * hands the item's properties and its two buffers to the static paintScene, which keeps nothing
 * itself and can therefore draw a frame without an item.
 */
#include "ui/OnboardingCanvas.h"

#include <QPainter>

OnboardingCanvas::OnboardingCanvas(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    // The four properties share this signal, so one connection schedules a repaint for a change to
    // any of them.
    connect(this, &OnboardingCanvas::sceneChanged, this, [this] { update(); });
}

void OnboardingCanvas::paintScene(QPainter& painter, Scene scene, QSizeF size, double time, QPointF mouse, bool active,
                                  std::vector<OnboardingBackgrounds::Dot>& scratch, QImage& backdropCache)
{
    // The append functions only add, so the last frame's dots must go first; clear keeps the
    // capacity for the next frame.
    scratch.clear();
    if (scene == Scene::Constellation) {
        OnboardingBackgrounds::appendConstellation(size, time, active, scratch);
    } else {
        if (backdropCache.size() != size.toSize()) {
            backdropCache = QImage(size.toSize(), QImage::Format_ARGB32_Premultiplied);
            // A new QImage has undefined pixels, which the backdrop paints over. This painter must
            // end with the block, before the image is drawn below.
            QPainter backdrop(&backdropCache);
            OnboardingBackgrounds::paintBackdrop(backdrop, size);
        }
        painter.drawImage(QPointF(), backdropCache);
        OnboardingBackgrounds::appendStarField(size, time, mouse, scratch);
        OnboardingBackgrounds::appendNebulaDust(size, time, scratch);
    }
    OnboardingBackgrounds::paintDots(painter, scratch);
}

void OnboardingCanvas::paint(QPainter* painter)
{
    paintScene(*painter, m_scene, size(), m_time, m_mouse, m_active, m_dots, m_backdrop);
}
