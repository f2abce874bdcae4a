import QtQuick
import Vestibrook.Onboarding
import "Palette.js" as Palette

// The first-run window: the layered backdrop, the header with its counter and progress, and
// the five steps, bound to an OnboardingFlow.
Item {
    id: root
    required property var flow
    readonly property real columnWidth: Math.min(width, 1020) - 96
    readonly property bool pulsing: flow.pulseOn && !flow.reduceMotion

    OnboardingCanvas {
        anchors.fill: parent
        scene: OnboardingCanvas.Cosmic
        time: root.flow.reduceMotion ? 5.0 : root.flow.time
        mouse: root.flow.mouse
    }

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.NoButton
        onPositionChanged: (mouse) => root.flow.pointerMoved(mouse.x, mouse.y)
        onExited: root.flow.pointerLeft(width, height)
    }

    Keys.onEscapePressed: root.flow.back()

    // Placed for the tallest step, so that the header stays where it is from step to step; on a
    // short screen the whole column shrinks until the tallest step and its buttons fit below the
    // quit button.
    Column {
        id: column
        readonly property real tallest: Math.max(hero.height, permissions.height, pairing.height, features.height, scan.height)
        readonly property real naturalHeight: header.height + spacing + tallest
        readonly property real topClearance: 64
        anchors.horizontalCenter: parent.horizontalCenter
        transformOrigin: Item.Top
        scale: Math.min(1, (root.height - topClearance - 16) / naturalHeight)
        y: Math.max(topClearance, (root.height - naturalHeight * scale) / 2)
        width: root.columnWidth
        spacing: 32

        Item {
            id: header
            width: parent.width
            height: 20
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10
                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 8; height: 8; radius: 4
                    color: Palette.onboardingGreen
                    Rectangle { anchors.centerIn: parent; width: 14; height: 14; radius: 7; color: Palette.alpha(Palette.onboardingGreen, 0.3) }
                }
                OnboardingControls.RoundedText {
                    text: root.flow.stepTitle
                    font.pixelSize: 15; font.weight: Font.DemiBold
                    color: Qt.rgba(1, 1, 1, 0.86)
                }
                Text { text: "·"; color: Qt.rgba(1, 1, 1, 0.25); font.pixelSize: 13 }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.flow.counterText
                    font.family: Palette.monoFont; font.pixelSize: 12; font.weight: Font.Medium
                    color: Qt.rgba(1, 1, 1, 0.5)
                }
            }
            Row {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Repeater {
                    model: root.flow.progressCount
                    Rectangle {
                        height: 4; radius: 2
                        width: index === root.flow.progressIndex ? 30 : 18
                        color: Qt.rgba(1, 1, 1, index <= root.flow.progressIndex ? 0.9 : 0.14)
                        Behavior on width { NumberAnimation { duration: 250; easing.type: Easing.InOutQuad } }
                        Behavior on color { ColorAnimation { duration: 250; easing.type: Easing.InOutQuad } }
                    }
                }
            }
        }

        Item {
            id: steps
            width: parent.width
            height: [hero, permissions, pairing, features, scan][root.flow.step].height

            // The shown step holds the focus, and in it the step's way on.
            component StepPage: FocusScope {
                property int index
                default property alias content: page.data
                width: steps.width
                height: page.height
                focus: root.flow.step === index
                opacity: root.flow.step === index ? 1 : 0
                visible: opacity > 0
                Behavior on opacity { NumberAnimation { duration: root.flow.stepAnimationMs; easing.type: Easing.InOutQuad } }
                Column { id: page; width: parent.width }
            }

            StepPage { id: hero; index: 0; OnboardingHero { flow: root.flow; width: parent.width } }
            StepPage { id: permissions; index: 1; OnboardingPermissions { flow: root.flow; pulsing: root.pulsing; width: parent.width } }
            StepPage { id: pairing; index: 2; OnboardingPairing { flow: root.flow; pulsing: root.pulsing; width: parent.width } }
            StepPage { id: features; index: 3; OnboardingFeatures { flow: root.flow; width: parent.width } }
            StepPage { id: scan; index: 4; OnboardingScanStep { flow: root.flow; width: parent.width } }
        }
    }

    OnboardingControls.IconPill {
        anchors.top: parent.top; anchors.right: parent.right; anchors.margins: 20
        symbol: "xmark"
        title: "종료"
        onClicked: root.flow.quit()
    }
}
