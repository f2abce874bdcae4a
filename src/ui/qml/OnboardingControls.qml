import QtQuick
import "Palette.js" as Palette

// The first-run window's shared pieces: the card, the three pill labels, the symbol and title
// pair, the pulsing status dot and its text style. None holds state beyond its inputs.
QtObject {
    component RoundedText: Text {
        textFormat: Text.PlainText
        font.family: Palette.roundedFont
        color: "white"
    }

    component Card: Item {
        id: card
        default property alias content: holder.data
        readonly property real padding: 24
        implicitHeight: holder.childrenRect.height + 2 * padding

        Rectangle { anchors.fill: parent; radius: 24; color: Qt.rgba(0, 0, 0, 0.36) }
        Rectangle {
            anchors.fill: parent
            radius: 24
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.rgba(1, 1, 1, 0.06) }
                GradientStop { position: 1; color: "transparent" }
            }
        }
        Item {
            id: holder
            x: card.padding; y: card.padding
            width: card.width - 2 * card.padding
            height: childrenRect.height
        }
        Rectangle {
            anchors.fill: parent
            radius: 24
            color: "transparent"
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.09)
        }
    }

    // A label that is its own borderless button: Tab reaches it, Return or Space presses it.
    component Pill: Item {
        id: pill
        property string title
        signal clicked
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: title
        Accessible.onPressAction: pill.clicked()
        Keys.onReturnPressed: pill.clicked()
        Keys.onEnterPressed: pill.clicked()
        Keys.onSpacePressed: pill.clicked()
        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: pill.clicked() }
        Rectangle {
            z: 1
            anchors.fill: parent; anchors.margins: -4
            radius: height / 2
            color: "transparent"
            border.width: 2
            border.color: Palette.alpha(Palette.onboardingGreen, 0.9)
            visible: pill.activeFocus
        }
    }

    // Each step has one: its way on, focused when the step shows.
    component PrimaryPill: Pill {
        focus: true
        implicitWidth: primaryText.implicitWidth + 56
        implicitHeight: primaryText.implicitHeight + 26
        Rectangle {
            anchors.fill: parent; anchors.topMargin: 4; anchors.bottomMargin: -4
            radius: height / 2
            color: Qt.rgba(0.3, 0.8, 0.7, 0.18)
        }
        Rectangle {
            anchors.fill: parent
            radius: height / 2
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: Qt.rgba(0.92, 0.99, 1.0, 1) }
                GradientStop { position: 1; color: Qt.rgba(0.5, 0.94, 0.88, 1) }
            }
        }
        RoundedText {
            id: primaryText
            anchors.centerIn: parent
            text: parent.title
            font.pixelSize: 16; font.bold: true
            color: Qt.rgba(0.03, 0.14, 0.2, 1)
        }
    }

    component SecondaryPill: Pill {
        implicitWidth: secondaryText.implicitWidth + 40
        implicitHeight: secondaryText.implicitHeight + 22
        Rectangle {
            anchors.fill: parent
            radius: height / 2
            color: Qt.rgba(1, 1, 1, 0.07)
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.12)
        }
        RoundedText {
            id: secondaryText
            anchors.centerIn: parent
            text: parent.title
            font.pixelSize: 14; font.weight: Font.DemiBold
            color: Qt.rgba(1, 1, 1, 0.88)
        }
    }

    component IconTitlePair: Row {
        property string symbol
        property string title
        property real iconSize: 10
        property real titleSize: 12
        property color tint: "white"
        spacing: 6
        Symbol { name: parent.symbol; size: parent.iconSize; tint: parent.tint; anchors.verticalCenter: parent.verticalCenter }
        RoundedText {
            text: parent.title
            font.pixelSize: parent.titleSize; font.weight: Font.DemiBold
            color: parent.tint
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    component IconPill: Pill {
        property string symbol
        implicitWidth: iconPair.implicitWidth + 22
        implicitHeight: iconPair.implicitHeight + 14
        Rectangle {
            anchors.fill: parent
            radius: height / 2
            color: Qt.rgba(1, 1, 1, 0.08)
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.12)
        }
        IconTitlePair {
            id: iconPair
            anchors.centerIn: parent
            symbol: parent.symbol
            title: parent.title
            tint: Qt.rgba(1, 1, 1, 0.85)
        }
    }

    // Breathes while `pulsing`; stands at full size otherwise.
    component PulsingDot: Item {
        id: dot
        property color color
        property bool pulsing
        width: 8; height: 8
        Rectangle { anchors.centerIn: parent; width: 16; height: 16; radius: 8; color: Palette.alpha(dot.color, 0.25) }
        Rectangle { anchors.fill: parent; radius: 4; color: dot.color }
        scale: 1.25
        SequentialAnimation on scale {
            running: dot.pulsing
            loops: Animation.Infinite
            NumberAnimation { to: 0.9; duration: 1100; easing.type: Easing.InOutQuad }
            NumberAnimation { to: 1.25; duration: 1100; easing.type: Easing.InOutQuad }
        }
        SequentialAnimation on opacity {
            running: dot.pulsing
            loops: Animation.Infinite
            NumberAnimation { to: 0.55; duration: 1100; easing.type: Easing.InOutQuad }
            NumberAnimation { to: 1; duration: 1100; easing.type: Easing.InOutQuad }
        }
    }
}
