import QtQuick
import QtQuick.Layouts
import "Palette.js" as Palette

// One agent's usage: its windows, model tiers, tokens and costs, from a presenter row.
Rectangle {
    id: card
    property var row: ({})

    implicitHeight: content.implicitHeight + 18
    radius: 10
    color: Palette.faded(Palette.primary, 0.035)
    border.color: Palette.faded(Palette.primary, 0.06)
    border.width: 1

    component WindowBlock: ColumnLayout {
        property var window: ({})
        spacing: 3
        RowLayout {
            spacing: 6
            Layout.fillWidth: true
            Text { text: window.label || ""; textFormat: Text.PlainText; font.family: "DejaVu Sans Mono"; font.pixelSize: 9; color: Palette.secondary; Layout.preferredWidth: 22 }
            Text { text: window.name || ""; textFormat: Text.PlainText; font.pixelSize: 10; font.weight: Font.Medium; color: Palette.secondary }
            Item { Layout.fillWidth: true }
            Text { text: window.reset || ""; textFormat: Text.PlainText; font.family: "DejaVu Sans Mono"; font.pixelSize: 9; color: Palette.secondary }
        }
        RowLayout {
            spacing: 7
            Layout.fillWidth: true
            UsageBar { Layout.fillWidth: true; pct: window.pct || 0; level: window.level || "green"; barHeight: 5 }
            Text {
                text: window.pctText || ""; textFormat: Text.PlainText
                font.family: "DejaVu Sans Mono"; font.pixelSize: 11; font.weight: Font.DemiBold
                color: Palette.named(window.level); horizontalAlignment: Text.AlignRight; Layout.preferredWidth: 34
            }
        }
    }

    component ValueColumn: Column {
        property var entry: ({})
        spacing: 1
        Text {
            text: entry.label; textFormat: Text.PlainText; font.pixelSize: 9
            color: entry.color ? Palette.faded(Palette.named(entry.color), 0.7) : Palette.secondary
        }
        Text { text: entry.value; textFormat: Text.PlainText; font.family: "DejaVu Sans Mono"; font.pixelSize: 10; font.weight: Font.Medium; color: Palette.primary }
    }

    ColumnLayout {
        id: content
        x: 10; y: 9
        width: card.width - 20
        spacing: 8

        RowLayout {
            spacing: 6
            Layout.fillWidth: true
            Rectangle {
                visible: card.row.logo !== ""
                width: 13; height: 13; radius: 3
                color: card.row.logo === "claude" ? "#d97757" : "#10a37f"
                Text { anchors.centerIn: parent; text: card.row.logo === "claude" ? "\u2733" : "\u25CE"; color: "white"; font.pixelSize: 9 }
            }
            Text { text: card.row.title || ""; textFormat: Text.PlainText; font.pixelSize: 12; font.weight: Font.DemiBold; color: Palette.primary }
            Item { Layout.fillWidth: true }
            Rectangle {
                visible: (card.row.plan || "") !== ""
                implicitWidth: planText.implicitWidth + 12
                implicitHeight: planText.implicitHeight + 4
                radius: 4
                color: Palette.faded(Palette.cyan, 0.14)
                Text {
                    id: planText
                    anchors.centerIn: parent
                    text: card.row.plan || ""; textFormat: Text.PlainText
                    font.family: "DejaVu Sans Mono"; font.pixelSize: 9; font.weight: Font.Medium; color: Palette.cyan
                }
            }
        }

        WindowBlock { window: card.row.session || ({}); Layout.fillWidth: true }
        WindowBlock { window: card.row.weekly || ({}); Layout.fillWidth: true }

        ColumnLayout {
            visible: (card.row.tiers || []).length > 0
            spacing: 6
            Layout.fillWidth: true
            Text { text: "Models"; font.pixelSize: 10; font.weight: Font.Medium; color: Palette.secondary }
            Repeater {
                model: card.row.tiers || []
                RowLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Text {
                        text: modelData.name; textFormat: Text.PlainText; elide: Text.ElideRight
                        font.family: "DejaVu Sans Mono"; font.pixelSize: 9; color: Palette.secondary; Layout.preferredWidth: 74
                    }
                    UsageBar { Layout.fillWidth: true; pct: modelData.pct; level: modelData.level; barHeight: 6 }
                    Text {
                        text: modelData.pctText; textFormat: Text.PlainText
                        font.family: "DejaVu Sans Mono"; font.pixelSize: 9; font.weight: Font.DemiBold
                        color: Palette.named(modelData.level); horizontalAlignment: Text.AlignRight; Layout.preferredWidth: 30
                    }
                }
            }
        }

        RowLayout {
            visible: (card.row.tokenColumns || []).length + (card.row.costColumns || []).length > 0
            spacing: (card.row.tokenColumns || []).length > 0 ? 10 : 16
            Layout.fillWidth: true
            Repeater { model: card.row.tokenColumns || []; ValueColumn { entry: modelData } }
            Item { visible: (card.row.tokenColumns || []).length > 0; Layout.fillWidth: true }
            Repeater { model: card.row.costColumns || []; ValueColumn { entry: modelData } }
        }
    }
}
