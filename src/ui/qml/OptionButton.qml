import QtQuick
import "Palette.js" as Palette

// A decision button of a permission card, tinted by what it does. The option whose decision is
// on its way spins beside its "Approving" or "Denying"; the card's other options dim.
Rectangle {
    id: button
    property var option: ({})
    property bool cardBusy: false
    signal clicked()

    readonly property color tint: option.tint === "deny" ? Palette.red : Palette.green
    readonly property bool submitting: option.submitting === true
    implicitWidth: content.implicitWidth + 16
    implicitHeight: content.implicitHeight + 6
    radius: 4
    enabled: !cardBusy
    color: Qt.rgba(tint.r, tint.g, tint.b, submitting || !cardBusy ? 0.15 : 0.08)

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 5
        // Made only while a decision is on its way: a card's buttons are many and rarely spin.
        Loader {
            objectName: "optionProgress"
            active: button.submitting
            visible: active
            width: 8
            height: 8
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: Item {
                // Eight spokes fading round, as a system spinner turns: a step every 1/8 turn.
                Item {
                    id: spokes
                    anchors.centerIn: parent
                    width: 9
                    height: 9
                    Repeater {
                        model: 8
                        Rectangle {
                            x: (spokes.width - width) / 2
                            width: 1.2
                            height: 2.6
                            radius: 0.6
                            color: button.tint
                            opacity: 1 - index / 9
                            transform: Rotation { origin.x: 0.6; origin.y: spokes.height / 2; angle: -index * 45 }
                        }
                    }
                    RotationAnimation on rotation {
                        running: button.visible
                        from: 0
                        to: 360
                        duration: 800
                        loops: Animation.Infinite
                    }
                }
            }
        }
        Text {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            text: button.option.text || ""
            textFormat: Text.PlainText
            font.pixelSize: 9
            font.weight: Font.DemiBold
            color: button.tint
        }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
