import QtQuick
import "Palette.js" as Palette

// A decision button of a permission card, tinted by what it does.
Rectangle {
    id: button
    property var option: ({})
    property bool cardBusy: false
    signal clicked()

    readonly property color tint: option.tint === "deny" ? Palette.red : Palette.green
    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 6
    radius: 4
    color: Qt.rgba(tint.r, tint.g, tint.b, option.submitting || !cardBusy ? 0.15 : 0.08)

    Text {
        id: label
        anchors.centerIn: parent
        text: button.option.text || ""
        textFormat: Text.PlainText
        font.pixelSize: 9
        font.weight: Font.DemiBold
        color: button.tint
    }
    MouseArea {
        anchors.fill: parent
        enabled: !button.cardBusy
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
