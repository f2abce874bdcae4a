import QtQuick
import Vestibrook.Island

// Work in progress: a bright band sweeps through the text's own colour, from wholly before it
// to wholly past it, again and again while it is on screen.
ShimmerText {
    readonly property bool onScreen: visible && Window.window !== null && Window.window.visible
    maximumLineCount: 3
    font.family: "DejaVu Sans Mono"
    NumberAnimation on phase {
        from: -1.0; to: 1.5; duration: 1500
        easing.type: Easing.InOutQuad
        loops: Animation.Infinite
        running: onScreen
    }
}
