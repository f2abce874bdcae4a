import QtQuick
import "Palette.js" as Palette

// The header's pill while the first usage load runs.
Rectangle {
    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 8
    radius: height / 2
    color: Palette.faded(Palette.primary, 0.06)

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        PixelGridLoading {
            anchors.verticalCenter: parent.verticalCenter
            size: 12
            color: Palette.faded(Palette.primary, 0.48)
            inactiveColor: Qt.rgba(1, 1, 1, 0.14)
            preset: "centerOut"
        }
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 58
            height: 10
            radius: 4
            color: Palette.faded(Palette.primary, 0.10)
            Shimmer {}
        }
    }
}
