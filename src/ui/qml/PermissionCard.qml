import QtQuick
import QtQuick.Layouts
import "Palette.js" as Palette

// A pending permission: the tool, what it is about to do and one button per option. `expanded`
// is the larger type of the expanded panel's rows; `minimal` is the bar's variant: buttons on
// the title line and the raw description on one line, without its box.
Item {
    id: card
    property var card: ({})
    property bool minimal: false
    property bool expanded: false
    signal decided(string cardId, string optionKey)

    // A card of a pending request stands a little apart from its neighbours; the stand-in that
    // the session's own record gives, and the bar's card, do not.
    readonly property int padding: minimal || card.card.fallback ? 0 : 2
    // The bar's card keeps its buttons on the title line only while they fit beside the tool.
    readonly property bool optionsInline: minimal && toolName.implicitWidth + 17 + inlineOptions.implicitWidth <= width
    readonly property bool hasOptions: (card.card.options || []).length > 0
    readonly property string description: (minimal ? card.card.rawDescription : card.card.description) || ""

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight + 2 * padding

    component Options: Row {
        spacing: card.minimal ? 4 : 6
        Repeater {
            model: card.card.options || []
            OptionButton {
                option: modelData
                cardBusy: card.card.busy || false
                onClicked: card.decided(card.card.id, modelData.key)
            }
        }
    }

    ColumnLayout {
        id: column
        y: card.padding
        width: card.width
        spacing: card.minimal ? 3 : 4

        RowLayout {
            spacing: 4
            Layout.fillWidth: true
            Symbol {
                name: "exclamationmark.triangle.fill"
                tint: card.minimal ? Palette.orange : Palette.red
                size: card.minimal || card.expanded ? 9 : 8
            }
            Text {
                id: toolName
                objectName: "permissionTool"
                text: card.card.tool || ""
                textFormat: Text.PlainText
                font.family: Palette.monoFont
                font.pixelSize: card.expanded && !card.minimal ? 11 : 10
                font.weight: Font.DemiBold
                color: card.minimal ? Palette.orange : Palette.red
                opacity: card.minimal ? 1 : 0.9
                elide: Text.ElideRight
                Layout.fillWidth: true
                Layout.minimumWidth: Math.min(implicitWidth, 48)
            }
            // Only the bar's card may hold its buttons here; the others would make them for nothing.
            Loader { id: inlineOptions; active: card.minimal; visible: card.optionsInline; sourceComponent: Options {} }
        }
        Text {
            objectName: "permissionDescription"
            visible: card.minimal && text !== ""
            text: card.minimal ? card.description : ""
            textFormat: Text.PlainText
            font.family: Palette.monoFont
            font.pixelSize: 9
            color: Qt.rgba(1, 1, 1, 0.55)
            maximumLineCount: 1
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Rectangle {
            objectName: "permissionDescriptionBox"
            visible: !card.minimal && card.description !== ""
            implicitHeight: boxedDescription.implicitHeight + 6
            radius: 4
            color: Qt.rgba(1, 1, 1, 0.06)
            Layout.fillWidth: true
            Text {
                id: boxedDescription
                objectName: "permissionDescription"
                x: 6
                y: 3
                width: parent.width - 12
                text: card.minimal ? "" : card.description
                textFormat: Text.PlainText
                font.family: Palette.monoFont
                font.pixelSize: card.expanded ? 10 : 9
                color: Qt.rgba(1, 1, 1, 0.6)
                maximumLineCount: card.expanded ? 3 : 2
                wrapMode: Text.WrapAnywhere
                elide: Text.ElideRight
            }
        }
        Options { visible: card.hasOptions && !card.optionsInline }
    }
}
