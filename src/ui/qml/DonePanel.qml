import QtQuick
import QtQuick.Layouts
import "Palette.js" as Palette

// The done cards beside the island: one per finished turn, each with a bar that empties as its
// time runs out. Hovering pauses the countdown.
Column {
    id: panel
    property var done

    objectName: "donePanel"
    padding: 4
    spacing: 4

    Repeater {
        model: panel.done.cards
        Rectangle {
            id: card
            required property var model
            readonly property var entry: model.row
            width: 340
            implicitHeight: body.implicitHeight + 16
            radius: 16
            color: Qt.rgba(0.12, 0.12, 0.12, 1)

            MouseArea {
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onContainsMouseChanged: panel.done.setHovered(card.entry.id, containsMouse)
            }
            ColumnLayout {
                id: body
                x: 12
                y: 8
                width: parent.width - 24
                spacing: 2
                RowLayout {
                    spacing: 5
                    Layout.fillWidth: true
                    Text { text: card.entry.project; textFormat: Text.PlainText; font.pixelSize: 10; font.bold: true; color: "white" }
                    Text { text: qsTr("done"); font.pixelSize: 9; font.weight: Font.Medium; color: Palette.cyan }
                    Rectangle {
                        implicitWidth: tag.implicitWidth + 6
                        implicitHeight: tag.implicitHeight + 2
                        radius: 3
                        color: card.entry.isWorktree ? Qt.rgba(0, 0.78, 0.75, 0.15) : Qt.rgba(1, 1, 1, 0.08)
                        Text {
                            id: tag
                            anchors.centerIn: parent
                            text: card.entry.worktree
                            textFormat: Text.PlainText
                            font.pixelSize: 7
                            font.bold: true
                            color: card.entry.isWorktree ? "#00c7be" : Palette.islandQuiet
                        }
                    }
                    Text {
                        visible: text !== ""
                        text: card.entry.branch
                        textFormat: Text.PlainText
                        font.family: "DejaVu Sans Mono"
                        font.pixelSize: 7
                        color: Palette.islandQuiet
                    }
                    Item { Layout.fillWidth: true }
                    Text { text: card.entry.agent; textFormat: Text.PlainText; font.pixelSize: 7; font.weight: Font.Medium; color: Palette.islandQuiet }
                    IconButton {
                        objectName: "pin"
                        symbol: card.entry.pinned ? "pin.fill" : "pin"
                        restOpacity: card.entry.pinned ? 1 : 0.3
                        onClicked: panel.done.togglePin(card.entry.id)
                    }
                    IconButton { symbol: "xmark"; restOpacity: 0.3; onClicked: panel.done.close(card.entry.id) }
                }
                Text {
                    visible: text !== ""
                    text: card.entry.prompt
                    textFormat: Text.PlainText
                    leftPadding: 4
                    font.pixelSize: 10
                    color: Palette.islandQuiet
                    maximumLineCount: 2
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Text {
                    visible: text !== ""
                    text: card.entry.summary
                    textFormat: Text.PlainText
                    leftPadding: 4
                    rightPadding: 8
                    font.pixelSize: 10
                    color: Qt.rgba(1, 1, 1, 0.7)
                    maximumLineCount: 4
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Item {
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    implicitHeight: 2
                    Rectangle {
                        objectName: "countdown"
                        width: parent.width * card.entry.fraction
                        height: 2
                        color: Qt.rgba(0.2, 0.82, 0.96, 0.4)
                    }
                }
            }
        }
    }
}
