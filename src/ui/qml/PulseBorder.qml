import QtQuick

// An outline that breathes while something waits for the user; still (and not drawn) otherwise.
Rectangle {
    id: border
    property bool active: false
    property color lineColor: "#ffcc00"

    anchors.fill: parent
    color: "transparent"
    border.width: 2
    border.color: lineColor
    visible: active
    opacity: 1

    SequentialAnimation on opacity {
        running: border.active && border.visible
        loops: Animation.Infinite
        NumberAnimation { to: 0.25; duration: 800; easing.type: Easing.InOutQuad }
        NumberAnimation { to: 1; duration: 800; easing.type: Easing.InOutQuad }
    }
}
