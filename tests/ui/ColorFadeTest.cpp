// The status word's colour fade: the first colour at once, then each change reached in steps.
#include "ui/UiQml.h"

#include "support/EventLoop.h"

#include <QColor>
#include <QQmlComponent>
#include <QQmlEngine>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;

// The ColorFade under test sits in a small QML object whose changes property counts each
// onValueChanged, so a test can check the number of updates as well as the colour. With duration
// 200 and step 20 a fade has room for ten steps.
class ColorFadeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UiQml::prepareEngine(engine);
        QQmlComponent component(&engine);
        component.setData(("import QtQuick\nimport \"" + UiQml::url(QString()).toString() + "\"\n" +
                           "QtObject { property int changes: 0\n"
                           "  property ColorFade fade: ColorFade { target: \"red\"; duration: 200; step: 20\n"
                           "    onValueChanged: changes++ } }")
                              .toUtf8(),
                          QUrl(QStringLiteral("qrc:/color-fade-test.qml")));
        root.reset(component.create());
        ASSERT_NE(root, nullptr) << component.errorString().toStdString();
        fade = root->property("fade").value<QObject*>();
        ASSERT_NE(fade, nullptr);
    }

    [[nodiscard]] QColor value() const { return fade->property("value").value<QColor>(); }
    [[nodiscard]] int changes() const { return root->property("changes").toInt(); }

    // Members are destroyed in reverse order, so root goes before the engine that created it. fade
    // is a plain pointer read from a property of root and is not owned here.
    QQmlEngine engine;
    std::unique_ptr<QObject> root;
    QObject* fade = nullptr;
};

TEST_F(ColorFadeTest, TheFirstColourShowsAtOnce)
{
    EXPECT_EQ(value(), QColor(Qt::red));
}

TEST_F(ColorFadeTest, AChangeFadesFromTheShownColourInAFewStepsAndEndsOnTheTarget)
{
    const int before = changes();
    fade->setProperty("target", QColor(Qt::blue));
    EXPECT_EQ(value(), QColor(Qt::red)) << "nothing moves before the first step";

    // The first colour seen after red must still hold some red: a jump straight to blue would give
    // redF 0.
    ASSERT_TRUE(waitUntil([&] { return value() != QColor(Qt::red); }));
    const QColor midway = value();
    EXPECT_GT(midway.redF(), 0.0);
    EXPECT_LT(midway.redF(), 1.0);

    ASSERT_TRUE(waitUntil([&] { return value() == QColor(Qt::blue); }));
    // Three step lengths pass after the end, so a fade that kept running would leave blue or raise
    // the count.
    processEventsFor(60ms);
    EXPECT_EQ(value(), QColor(Qt::blue)) << "it rests on the target";
    EXPECT_LE(changes() - before, 200 / 20) << "one change a step, so one frame a step";

    // A change in the middle of a fade starts from the colour on show.
    fade->setProperty("target", QColor(Qt::green));
    ASSERT_TRUE(waitUntil([&] { return value() != QColor(Qt::blue); }));
    const QColor turned = value();
    fade->setProperty("target", QColor(Qt::red));
    ASSERT_TRUE(waitUntil([&] { return value() != turned; }));
    // turned holds some green on its way from blue. A fade restarted from blue would show no green
    // here, and one restarted from the full green target would show more than turned.
    const QColor next = value();
    EXPECT_GT(next.greenF(), 0.0) << "not from the colour the fade was leaving";
    EXPECT_LE(next.greenF(), turned.greenF()) << "not from the target it was heading for";
    ASSERT_TRUE(waitUntil([&] { return value() == QColor(Qt::red); }));
}

}  // namespace
