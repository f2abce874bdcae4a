// The shimmer as the views use it: Shimmer.qml over a rounded shape and over a text, painted
// at chosen phases of its sweep.
#include "ui/ShimmerOverlay.h"
#include "ui/UiQml.h"

#include "QuickViewSupport.h"

#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>

#include <gtest/gtest.h>

#include <memory>

namespace {

class ShimmerOverlayTest : public ::testing::Test {
protected:
    void SetUp() override { UiQml::prepareEngine(engine); }

    /// `content` with a Shimmer inside it, as the views write it.
    std::unique_ptr<QQuickItem> load(const QString& content)
    {
        QQmlComponent component(&engine);
        component.setData(("import QtQuick\nimport \"" + UiQml::url(QString()).toString() + "\"\n" + content).toUtf8(),
                          QUrl(QStringLiteral("qrc:/shimmer-test.qml")));
        std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(component.create()));
        EXPECT_NE(item, nullptr) << component.errorString().toStdString();
        return item;
    }

    /// The shimmer under `root` painted at `phase`, on a transparent picture of its size.
    static QImage paintAt(QQuickItem* root, double phase)
    {
        auto* shimmer = qobject_cast<ShimmerOverlay*>(findItem(root, QStringLiteral("shimmer")));
        EXPECT_NE(shimmer, nullptr);
        if (!shimmer)
            return {};
        shimmer->setProperty("phase", phase);
        QImage image(shimmer->size().toSize(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        shimmer->paint(&painter);
        return image;
    }

    static int painted(const QImage& image)
    {
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                count += qAlpha(image.pixel(x, y)) > 0;
        return count;
    }

    QQmlEngine engine;
};

TEST_F(ShimmerOverlayTest, ARoundedShapeShowsTheBandInsideItsCornersAtItsOwnOpacity)
{
    const auto pill = load(QStringLiteral(
        "Rectangle { width: 100; height: 20; radius: 10; color: Qt.rgba(1, 1, 1, 0.5); Shimmer { objectName: \"shimmer\" } }"));
    ASSERT_TRUE(pill);
    // The band spans 0..60 at phase 0: brightest at 30, clear of the rounded corner at 0.
    const QImage image = paintAt(pill.get(), 0);
    EXPECT_NEAR(qAlpha(image.pixel(30, 10)), 0.18 * 0.5 * 255, 3) << "the shape's own opacity masks the band";
    EXPECT_EQ(qAlpha(image.pixel(1, 1)), 0) << "the corner outside the rounded shape stays clear";
    EXPECT_EQ(qAlpha(image.pixel(80, 10)), 0) << "past the band";

    EXPECT_EQ(painted(paintAt(pill.get(), -1)), 0) << "the sweep starts wholly before the shape";
    EXPECT_EQ(painted(paintAt(pill.get(), 1.5)), 0) << "and ends wholly past it";
}

TEST_F(ShimmerOverlayTest, ATextShowsTheBandOnItsGlyphsOnly)
{
    const auto text = load(QStringLiteral(
        "Text { text: \"i . i . i . i\"; font.pixelSize: 20; color: \"white\"; Shimmer { objectName: \"shimmer\" } }"));
    ASSERT_TRUE(text);
    // The band over the middle of the text lights only the strokes of the glyphs there.
    const QImage image = paintAt(text.get(), 0.2);
    const int lit = painted(image);
    EXPECT_GT(lit, 0);
    EXPECT_LT(lit, image.width() * image.height() / 4) << "the empty space between the glyphs stays clear";
}

}  // namespace
