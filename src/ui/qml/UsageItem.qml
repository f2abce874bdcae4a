import QtQuick
import "Palette.js" as Palette

// One agent's five-hour use: its mark, the percentage in its colour band and, when asked for,
// the time until the window resets.
Row {
    id: item
    property var entry: ({})
    property bool showsReset: false

    objectName: "usageItem"
    spacing: 3

    AgentLogo { agent: item.entry.agent || ""; size: 12; anchors.verticalCenter: parent.verticalCenter }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: item.entry.pctText || ""
        textFormat: Text.PlainText
        font.family: "DejaVu Sans Mono"
        font.pixelSize: 9
        font.bold: true
        color: item.entry.tone === "dim" ? Palette.islandQuiet : Palette.named(item.entry.tone)
    }
    Text {
        visible: item.showsReset
        anchors.verticalCenter: parent.verticalCenter
        text: item.entry.reset || ""
        textFormat: Text.PlainText
        font.family: "DejaVu Sans Mono"
        font.pixelSize: 8
        color: Palette.islandQuiet
    }
}
