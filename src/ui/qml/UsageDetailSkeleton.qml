import QtQuick
import "Palette.js" as Palette

// The usage section's placeholder while the first load runs: three chips and two cards.
Column {
    spacing: 10

    Row {
        spacing: 8
        Repeater {
            model: 3
            Rectangle {
                width: 64; height: 24; radius: 8
                color: Palette.faded(Palette.primary, 0.08)
                Shimmer {}
            }
        }
    }
    Repeater {
        model: 2
        Rectangle {
            width: parent.width
            height: bars.implicitHeight + 20
            radius: 12
            color: Palette.faded(Palette.primary, 0.04)
            Column {
                id: bars
                x: 10; y: 10
                width: parent.width - 20
                spacing: 8
                Repeater {
                    model: [{ "w": 90, "r": 6, "o": 0.08 }, { "w": -1, "r": 8, "o": 0.06 }, { "w": -1, "r": 8, "o": 0.05 }]
                    Rectangle {
                        width: modelData.w > 0 ? modelData.w : bars.width
                        height: 12
                        radius: Math.min(modelData.r, height / 2)
                        color: Palette.faded(Palette.primary, modelData.o)
                        Shimmer {}
                    }
                }
            }
        }
    }
}
