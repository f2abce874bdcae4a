import QtQuick
import Vestibrook.Island

// A light band sweeping left to right over its parent, again and again while it is on screen (a
// hidden window keeps its items visible, so the window is asked too), only where the parent
// draws. Over a text it sweeps the drawn text, not the empty rest of a wide text box.
ShimmerOverlay {
    id: shimmer
    readonly property bool onScreen: visible && Window.window !== null && Window.window.visible

    width: parent.paintedWidth !== undefined ? Math.min(parent.width, parent.paintedWidth) : parent.width
    height: parent.height

    NumberAnimation on phase {
        from: -1
        to: 1.5
        duration: 1200
        loops: Animation.Infinite
        running: shimmer.onScreen
    }
}
