import QtQuick

// A round window control: a symbol that brightens and gains a disc while hovered.
Item {
    id: control
    property string symbol
    property real symbolSize: 9
    property color hoverTint: "white"
    property real restOpacity: 0.35
    signal clicked()

    implicitWidth: 18
    implicitHeight: 18

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: area.containsMouse ? Qt.rgba(1, 1, 1, 0.12) : "transparent"
    }
    Symbol {
        anchors.centerIn: parent
        name: control.symbol
        size: control.symbolSize
        opacity: area.containsMouse ? 0.8 : control.restOpacity
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: control.clicked()
    }
}
