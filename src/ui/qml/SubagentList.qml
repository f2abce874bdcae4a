import QtQuick
import QtQuick.Layouts
import "Palette.js" as Palette

// A session's sub-agents: counts, at most six rows and a line for the rest.
ColumnLayout {
    id: list
    property var agents: ({})

    visible: agents.title !== undefined
    spacing: 4

    component Small: Text { textFormat: Text.PlainText; font.pixelSize: 9; elide: Text.ElideRight }

    Item { implicitHeight: 0 }
    RowLayout {
        spacing: 4
        Symbol { name: "person.2"; size: 8; tint: Palette.faded(Palette.cyan, 0.6) }
        Small { text: list.agents.title || ""; font.weight: Font.Medium; color: Palette.faded(Palette.cyan, 0.8) }
        Small { visible: text !== ""; text: list.agents.running || ""; font.pixelSize: 8; color: Palette.faded(Palette.green, 0.8) }
        Small { visible: text !== ""; text: list.agents.done || ""; font.pixelSize: 8; color: "#8e8e93" }
    }
    Repeater {
        model: list.agents.rows || []
        RowLayout {
            required property var modelData
            spacing: 4
            Layout.leftMargin: 8
            Layout.fillWidth: true
            Image { source: "image://character/" + modelData.character; sourceSize: Qt.size(20, 20); Layout.preferredWidth: 10; Layout.preferredHeight: 10 }
            Small {
                text: modelData.name
                font.weight: modelData.running ? Font.DemiBold : Font.Normal
                color: modelData.running ? Palette.islandSecondary : Palette.islandQuiet
            }
            Small {
                visible: text !== ""
                text: modelData.description
                color: Palette.islandQuiet
                Layout.fillWidth: true
                Layout.maximumWidth: 260
            }
            Item { Layout.fillWidth: true }
            Small { visible: text !== ""; text: modelData.context; font.pixelSize: 8; font.family: "DejaVu Sans Mono"; color: Palette.islandQuiet }
            Small {
                text: modelData.elapsed
                font.pixelSize: 8
                font.family: "DejaVu Sans Mono"
                color: modelData.running ? Palette.faded(Palette.green, 0.8) : Palette.islandQuiet
            }
        }
    }
    Small {
        visible: text !== ""
        text: list.agents.more || ""
        font.pixelSize: 8
        color: Palette.islandQuiet
        Layout.leftMargin: 8
    }
}
