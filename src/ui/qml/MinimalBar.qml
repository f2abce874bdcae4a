import QtQuick
import QtQuick.Layouts
import "Palette.js" as Palette

// The collapsed island: window controls, the mascot with a one-line status, the pending
// permission cards and the button that opens the session list.
Rectangle {
    id: bar
    property var island
    property var usage

    objectName: "minimalBar"
    width: 240
    implicitHeight: column.implicitHeight + 16
    radius: 20
    color: "black"
    // Drawn by the card itself: a desktop without a compositor draws no shadow around it.
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.16)

    ColumnLayout {
        id: column
        x: 14
        y: 8
        width: parent.width - 28
        spacing: 4

        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 20
            Row {
                objectName: "minimalUsage"
                spacing: 8
                Repeater {
                    model: bar.usage.items
                    UsageItem { entry: modelData }
                }
            }
            Item { Layout.fillWidth: true }
            IconButton { objectName: "toCompact"; symbol: "arrow.up.left.and.arrow.down.right"; onClicked: bar.island.showCompact() }
            IconButton { objectName: "minimalClose"; symbol: "xmark"; onClicked: bar.island.close() }
        }
        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            Image {
                source: "image://character/" + bar.island.character
                sourceSize: Qt.size(32, 32)
                Layout.preferredWidth: 16
                Layout.preferredHeight: 16
            }
            Text {
                objectName: "statusText"
                text: bar.island.statusText
                textFormat: Text.PlainText
                font.pixelSize: 11
                font.weight: bar.island.statusTone === "alert" ? Font.DemiBold : Font.Medium
                color: bar.island.statusTone === "alert" ? Palette.orange
                     : bar.island.statusTone === "running" ? Palette.green : Palette.secondary
            }
            Item { Layout.fillWidth: true }
        }
        Repeater {
            objectName: "minimalCards"
            model: bar.island.permissionCards
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: minimalCard.implicitHeight + 8
                radius: 6
                color: Qt.rgba(1, 0.62, 0.04, 0.08)
                border.color: Qt.rgba(1, 0.8, 0, 0.28)
                PermissionCard {
                    id: minimalCard
                    x: 6
                    y: 4
                    width: parent.width - 12
                    card: model.row
                    minimal: true
                    onDecided: (cardId, optionKey) => bar.island.decide(cardId, optionKey)
                }
            }
        }
        Item {
            objectName: "sessionsButton"
            Layout.fillWidth: true
            implicitHeight: sessionsRow.implicitHeight + 6
            Row {
                id: sessionsRow
                anchors.centerIn: parent
                spacing: 4
                Symbol { name: "chevron.down"; size: 8; opacity: 0.55; anchors.verticalCenter: parent.verticalCenter }
                Text { text: bar.island.sessionsText; textFormat: Text.PlainText; font.pixelSize: 10; font.weight: Font.Medium; color: Palette.islandQuiet }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: bar.island.showExpanded()
            }
        }
    }
    PulseBorder {
        active: bar.island.needsAttention
        cornerRadius: bar.radius
        lineColor: "#ffcc00"
        lineWidth: 2
    }
}
