import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Palette.js" as Palette

// The compact island's card: live sessions grouped by project, and the footer that opens the
// expanded panel. The island puts its usage row and banner in `header`. The card stays within
// `maximumHeight`: the list scrolls past what is left of it.
Rectangle {
    id: card
    property QtObject list
    property Component header: null
    property real maximumHeight: Number.MAX_VALUE
    readonly property real maximumListHeight: Math.max(
        60, maximumHeight - 20 - headerLoader.height - footerArea.implicitHeight - 2 * column.spacing)

    objectName: "compactList"
    width: 480
    implicitHeight: column.implicitHeight + 20
    radius: 20
    color: "black"
    // Drawn by the card itself: a desktop without a compositor draws no shadow around it.
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.16)

    ColumnLayout {
        id: column
        x: 18
        y: 10
        width: parent.width - 36
        spacing: 4

        Loader { id: headerLoader; active: card.header !== null; sourceComponent: card.header; Layout.fillWidth: true }
        RowLayout {
            visible: card.list.isEmpty
            spacing: 6
            Layout.fillWidth: true
            Image { source: "image://character/" + card.list.character; sourceSize: Qt.size(32, 32); Layout.preferredWidth: 16; Layout.preferredHeight: 16 }
            Text {
                text: card.list.emptyText
                textFormat: Text.PlainText
                font.pixelSize: 11
                font.weight: Font.Medium
                color: card.list.scanning ? Qt.rgba(1, 1, 1, 0.55) : "#8e8e93"
                Shimmer { visible: card.list.scanning }
            }
            Item { Layout.fillWidth: true }
        }
        ListView {
            id: groups
            objectName: "compactGroups"
            visible: !card.list.isEmpty
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(contentHeight, card.maximumListHeight)
            clip: true
            // Against the limit, not the height: the height follows the content only at the next
            // layout pass, and the scroll bar must not flash in for a card that fits.
            interactive: contentHeight > card.maximumListHeight
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { id: scrollBar; policy: groups.interactive ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }
            model: card.list.items
            delegate: Loader {
                id: entryLoader
                required property var model
                readonly property var entry: model.row
                // Clear of the scroll bar, which would cover the cards' right-hand buttons.
                width: ListView.view.width - (groups.interactive ? scrollBar.width + 4 : 0)
                sourceComponent: entry.kind === "header" ? headerRow : sessionRow
                Component {
                    id: headerRow
                    RowLayout {
                        spacing: 4
                        height: implicitHeight + 4
                        Text {
                            text: entryLoader.entry.name
                            textFormat: Text.PlainText
                            font.pixelSize: 10
                            font.bold: true
                            color: "white"
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                        Text {
                            text: entryLoader.entry.countText
                            textFormat: Text.PlainText
                            font.pixelSize: 8
                            font.family: "DejaVu Sans Mono"
                            color: entryLoader.entry.countColor
                        }
                    }
                }
                Component {
                    id: sessionRow
                    Rectangle {
                        implicitHeight: rowContent.implicitHeight + 4
                        radius: 6
                        color: hover.hovered ? Qt.rgba(1, 1, 1, 0.06) : "transparent"
                        HoverHandler { id: hover }
                        TapHandler { onTapped: card.list.focusSession(entryLoader.entry.id) }
                        SessionRow {
                            id: rowContent
                            y: 2
                            width: parent.width
                            row: entryLoader.entry
                            island: card.list.island
                        }
                    }
                }
            }
        }
        MouseArea {
            id: footerArea
            Layout.fillWidth: true
            implicitHeight: footer.implicitHeight + 6
            cursorShape: Qt.PointingHandCursor
            onClicked: card.list.openExpanded()
            Row {
                id: footer
                anchors.centerIn: parent
                spacing: 4
                Symbol { name: "chevron.down"; size: 8; tint: "white"; opacity: 0.4; anchors.verticalCenter: parent.verticalCenter }
                Text { text: card.list.footerText; textFormat: Text.PlainText; font.pixelSize: 10; font.weight: Font.Medium; color: Palette.islandQuiet }
            }
        }
    }
    PulseBorder {
        objectName: "scanOutline"
        active: card.list.scanning
        cornerRadius: card.radius
        lineColor: "white"
        lineWidth: 1
    }
}
