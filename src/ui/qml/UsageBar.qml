import QtQuick
import "Palette.js" as Palette

// A thin bar filled to a percentage, coloured by its level.
Item {
    property int pct: 0
    property string level: "green"
    property real barHeight: 5

    implicitHeight: barHeight

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: Palette.faded(Palette.primary, 0.08)
    }
    Rectangle {
        height: parent.height
        width: parent.width * Math.max(0, Math.min(parent.pct, 100)) / 100
        radius: height / 2
        color: Palette.named(parent.level)
    }
}
