import QtQuick

// A 3 by 3 grid of squares lighting up one after another in the preset's pattern.
Item {
    id: grid
    property real size: 16
    property color color: "white"
    property color inactiveColor: Qt.rgba(1, 1, 1, 0.14)
    property string preset: "centerOut"

    readonly property var delays: ({
        "waveLeftRight": [0, 0.09, 0.18, 0, 0.09, 0.18, 0, 0.09, 0.18],
        "centerOut": [0.24, 0.12, 0.24, 0.12, 0, 0.12, 0.24, 0.12, 0.24],
        "cornersFirst": [0, 0.18, 0, 0.18, 0.32, 0.18, 0, 0.18, 0],
        "spiralClockwise": [0, 0.08, 0.16, 0.56, 0.64, 0.24, 0.48, 0.40, 0.32]
    })
    readonly property real cell: size / 3.35
    readonly property real gap: size * 0.045
    // A hidden window keeps its items visible: the window is asked too.
    readonly property bool onScreen: visible && Window.window !== null && Window.window.visible

    width: size
    height: size

    Grid {
        anchors.centerIn: parent
        columns: 3
        spacing: grid.gap

        Repeater {
            model: 9
            Rectangle {
                id: square
                property real level: 0
                width: grid.cell
                height: grid.cell
                radius: Math.max(grid.cell * 0.12, 1)
                color: Qt.tint(Qt.rgba(grid.inactiveColor.r, grid.inactiveColor.g, grid.inactiveColor.b,
                                       grid.inactiveColor.a * 0.42),
                               Qt.rgba(grid.color.r, grid.color.g, grid.color.b, grid.color.a * level))

                SequentialAnimation {
                    running: grid.onScreen
                    PauseAnimation { duration: (grid.delays[grid.preset] || grid.delays.centerOut)[index] * 1000 }
                    SequentialAnimation {
                        loops: Animation.Infinite
                        NumberAnimation { target: square; property: "level"; to: 1; duration: 260; easing.type: Easing.InOutQuad }
                        NumberAnimation { target: square; property: "level"; to: 0; duration: 260; easing.type: Easing.InOutQuad }
                    }
                }
            }
        }
    }
}
