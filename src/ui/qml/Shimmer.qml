import QtQuick

// A light band sweeping left to right over its parent shape, again and again, while it is on
// screen (a hidden window keeps its items visible, so the window is asked too).
Item {
    id: shimmer
    readonly property bool onScreen: visible && Window.window !== null && Window.window.visible

    anchors.fill: parent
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
