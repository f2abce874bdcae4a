// Walks the first-run window from its first step to its end on the X server it is given, by
// keyboard alone or by mouse clicks on what is on screen, saves each step as a PNG file in the
// folder given, and prints what it met as one JSON object on its last line.
#include "ui/OnboardingFlow.h"
#include "ui/OnboardingWindow.h"
#include "support/FakePairingAccount.h"

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <cstdio>

namespace {

// An item without a "title" property gives an empty string too, because an invalid QVariant
// converts to one.
QString titleOf(const QQuickItem* item)
{
    return item ? item->property("title").toString() : QString();
}

/// The buttons on screen: every shown item that Tab reaches and that has a title.
QList<QQuickItem*> shownButtons(QQuickItem* item)
{
    QList<QQuickItem*> found;
    // Stops at a hidden or fully transparent item without looking at its children: Qt Quick hides
    // them along with their parent, though each child's own opacity may still read 1.
    if (!item->isVisible() || item->opacity() <= 0)
        return found;
    // isValid() asks whether the property exists, so a button whose title is empty is still
    // listed.
    if (item->activeFocusOnTab() && item->property("title").isValid())
        found << item;
    for (QQuickItem* child : item->childItems())
        found << shownButtons(child);
    return found;
}

QJsonObject rectJson(const QRectF& rect)
{
    return {{"x", rect.x()}, {"y", rect.y()}, {"width", rect.width()}, {"height", rect.height()}};
}

class Walk {
public:
    // The view and the flow are kept as references and must outlive the walk; in main both belong
    // to the window, which is declared first.
    Walk(QQuickView& view, OnboardingFlow& flow, bool keyboard, QDir shots)
        : m_view(view), m_flow(flow), m_keyboard(keyboard), m_shots(std::move(shots))
    {
    }

    /// Moves on until the flow ends or `maxMoves` moves have not ended it.
    QJsonArray run(const bool& finished, int maxMoves)
    {
        QJsonArray steps;
        // `finished` is a reference because the flow's onStart callback sets it during a move, and
        // the loop must see that change. `maxMoves` bounds a walk that is stuck on one step.
        for (int move = 0; move < maxMoves && !finished; ++move) {
            QTest::qWait(900);  // the step's fade
            steps.append(describeStep(move));
            // Escape is tried once, at the first described step after step 0, so the walk still
            // goes forward to the end.
            if (m_keyboard && m_flow.step() > 0 && !m_wentBack)
                goBackByEscape(steps);
            moveOn(move);
        }
        QTest::qWait(100);
        return steps;
    }

    [[nodiscard]] bool escapeWentBack() const { return m_escapeWentBack; }

private:
    QJsonObject describeStep(int move)
    {
        // Move 0 by keyboard at 1024 by 600 gives "onboarding-keyboard-1024x600-0.png", so runs
        // with another mode or size can share the folder.
        const QString name = QStringLiteral("onboarding-%1-%2x%3-%4.png")
                                 .arg(m_keyboard ? QStringLiteral("keyboard") : QStringLiteral("mouse"))
                                 .arg(m_view.width())
                                 .arg(m_view.height())
                                 .arg(move);
        m_view.grabWindow().save(m_shots.filePath(name));
        const QRectF screen(QPointF(), QSizeF(m_view.size()));
        QJsonArray buttons;
        for (QQuickItem* button : shownButtons(m_view.contentItem())) {
            // Scene coordinates make buttons at any nesting depth comparable with the window's
            // rectangle. The whole button must fit: with a height of 600, one at y 580 that is 40
            // high ends at 620 and is not inside.
            const QRectF rect = button->mapRectToScene(QRectF(QPointF(), button->size()));
            QJsonObject entry = rectJson(rect);
            entry[QStringLiteral("title")] = titleOf(button);
            entry[QStringLiteral("inside")] = screen.contains(rect);
            buttons.append(entry);
        }
        // The focused title is read before tabCycle() presses any key, since Tab moves the focus.
        QJsonObject step{{"step", m_flow.step()},
                         {"title", m_flow.stepTitle()},
                         {"focused", titleOf(m_view.activeFocusItem())},
                         {"buttons", buttons}};
        if (m_keyboard)
            step[QStringLiteral("tabOrder")] = tabCycle(buttons.size());
        return step;
    }

    /// The titles Tab visits from the focused button, once round and back to it.
    QJsonArray tabCycle(qsizetype count)
    {
        // Presses Tab once for each listed button. With A, B and C and the focus on A the result
        // is B, C, A, which leaves the focus where moveOn() needs it.
        QJsonArray order;
        for (qsizetype i = 0; i < count; ++i) {
            QTest::keyClick(&m_view, Qt::Key_Tab);
            order.append(titleOf(m_view.activeFocusItem()));
        }
        return order;
    }

    void goBackByEscape(QJsonArray& steps)
    {
        m_wentBack = true;
        const int before = m_flow.step();
        QTest::keyClick(&m_view, Qt::Key_Escape);
        m_escapeWentBack = m_flow.step() < before;
        QTest::qWait(900);
        // This entry has no "buttons" key, which is how a reader tells it from a described step.
        steps.append(QJsonObject{{"step", m_flow.step()}, {"focused", titleOf(m_view.activeFocusItem())}});
        // Return presses the focused button to go forward again. The wait after it matters because
        // run() calls moveOn() straight away, with no wait of its own.
        QTest::keyClick(&m_view, Qt::Key_Return);
        QTest::qWait(900);
    }

    void moveOn(int move)
    {
        QQuickItem* wayOn = m_view.activeFocusItem();
        if (m_keyboard) {
            // Even moves use Return and odd ones Space, so the walk exercises both keys.
            QTest::keyClick(&m_view, move % 2 == 0 ? Qt::Key_Return : Qt::Key_Space);
            return;
        }
        // With nothing focused there is nothing to click; the move is spent and the loop tries
        // again until its limit.
        if (!wayOn)
            return;
        const QPointF centre = wayOn->mapToScene(QPointF(wayOn->width() / 2, wayOn->height() / 2));
        QTest::mouseClick(&m_view, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    QQuickView& m_view;
    OnboardingFlow& m_flow;
    bool m_keyboard;
    QDir m_shots;
    bool m_wentBack = false;
    bool m_escapeWentBack = false;
};

}  // namespace

int main(int argc, char** argv)
{
    // Built before the arguments are counted, because QApplication takes the options Qt knows out
    // of argc and argv.
    QApplication app(argc, argv);
    if (argc != 3 || (qstrcmp(argv[1], "keyboard") != 0 && qstrcmp(argv[1], "mouse") != 0)) {
        std::fprintf(stderr, "usage: onboarding_walk keyboard|mouse <folder>\n");
        return 2;
    }
    const QDir shots(QString::fromLocal8Bit(argv[2]));
    if (!shots.mkpath(QStringLiteral(".")))
        return 2;
    bool finished = false;
    OnboardingFlow::Callbacks callbacks;
    callbacks.onStart = [&finished] { finished = true; };
    OnboardingWindow window(std::make_unique<WaitingPairingAccount>(), callbacks, [] {});
    if (!window.isLoaded())
        return 1;
    window.bringToFront();
    // The window must be exposed before it can be grabbed or sent input. Exit code 1 means the
    // window did not come up, 2 a wrong argument or folder.
    if (!QTest::qWaitForWindowExposed(&window.view()))
        return 1;
    const bool keyboard = qstrcmp(argv[1], "keyboard") == 0;
    Walk walk(window.view(), window.flow(), keyboard, shots);
    const QJsonArray steps = walk.run(finished, 8);
    const QJsonObject report{{"finished", finished},
                             {"escapeWentBack", walk.escapeWentBack()},
                             {"width", window.view().width()},
                             {"height", window.view().height()},
                             {"steps", steps}};
    // Compact JSON has no line breaks, so the report stays on one line. The exit code is 0 even if
    // the flow did not finish; the report says so.
    std::printf("%s\n", QJsonDocument(report).toJson(QJsonDocument::Compact).constData());
    return 0;
}
