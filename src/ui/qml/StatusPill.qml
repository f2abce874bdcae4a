import QtQuick
import "Palette.js" as Palette

// A capsule label in a tint colour, or in the neutral grey style.
Rectangle {
    property string title
    property color tint: Palette.secondary
    property bool neutral: false

    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 8
    radius: height / 2
    color: neutral ? Palette.faded(Palette.primary, 0.06) : Palette.faded(tint, 0.12)

    Text {
        id: label
        anchors.centerIn: parent
        text: parent.title
        textFormat: Text.PlainText
        font.pixelSize: 10
        font.weight: Font.DemiBold
        color: parent.neutral ? Palette.secondary : parent.tint
    }
}
