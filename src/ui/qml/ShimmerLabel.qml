import QtQuick
import Vestibrook.Island

// Work in progress: a bright band sweeps through the text's own colour, from wholly before it
// to wholly past it, again and again while it is on screen.
ShimmerText {
    running: visible && Window.window !== null && Window.window.visible
    maximumLineCount: 3
    font.family: "DejaVu Sans Mono"
}
