import QtQuick

// An outline that breathes while something waits for the user, only while it is on screen;
// not drawn otherwise.
Rectangle {
    id: border
    property bool active: false
    property color lineColor: "#ffcc00"
    readonly property bool onScreen: visible && Window.window !== null && Window.window.visible

    anchors.fill: parent
    color: "transparent"
    border.width: 2
    border.color: lineColor
    visible: active
    opacity: 0.85

    SequentialAnimation on opacity {
        running: border.active && border.onScreen
        loops: Animation.Infinite
        NumberAnimation { to: 0.38; duration: 1000; easing.type: Easing.InOutQuad }
        NumberAnimation { to: 0.85; duration: 1000; easing.type: Easing.InOutQuad }
    }
}
