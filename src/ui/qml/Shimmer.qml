import QtQuick

// A light band sweeping left to right over its parent shape, again and again, while it is on
// screen (a hidden window keeps its items visible, so the window is asked too). Over a text it
// covers the drawn text only, not the empty rest of a wide text box.
Item {
    id: shimmer
    readonly property bool onScreen: visible && Window.window !== null && Window.window.visible

    width: parent.paintedWidth !== undefined ? Math.min(parent.width, parent.paintedWidth) : parent.width
    height: parent.paintedHeight !== undefined ? Math.min(parent.height, parent.paintedHeight) : parent.height
    clip: true

    Rectangle {
        id: band
        width: shimmer.width * 0.6
        height: shimmer.height
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: Qt.rgba(1, 1, 1, 0) }
            GradientStop { position: 0.5; color: Qt.rgba(1, 1, 1, 0.18) }
            GradientStop { position: 1.0; color: Qt.rgba(1, 1, 1, 0) }
        }
        NumberAnimation on x {
            from: -shimmer.width
            to: shimmer.width * 1.5
            duration: 1200
            loops: Animation.Infinite
            running: shimmer.onScreen
        }
    }
}
