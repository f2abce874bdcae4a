import QtQuick
import QtQuick.Layouts
import "Palette.js" as Palette

// A pending permission: the tool, what it is about to do and one button per option. `minimal`
// is the bar's variant: buttons on the title line and the raw description on one line.
ColumnLayout {
    id: card
    property var card: ({})
    property bool minimal: false
    signal decided(string cardId, string optionKey)
    // The bar's card keeps its buttons on the title line only while they fit beside the tool.
    readonly property bool optionsInline: minimal && toolName.implicitWidth + 17 + inlineOptions.implicitWidth <= width

    spacing: minimal ? 3 : 4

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

    RowLayout {
        spacing: 4
        Layout.fillWidth: true
        Symbol {
            name: "exclamationmark.triangle.fill"
            tint: card.minimal ? Palette.orange : Palette.red
            size: 9
        }
        Text {
            id: toolName
            objectName: "permissionTool"
            text: card.card.tool || ""
            textFormat: Text.PlainText
            font.family: "DejaVu Sans Mono"
            font.pixelSize: card.minimal ? 10 : 11
            font.weight: Font.DemiBold
            color: card.minimal ? Palette.orange : Palette.red
            elide: Text.ElideRight
            Layout.fillWidth: true
            Layout.minimumWidth: Math.min(implicitWidth, 48)
        }
        Options { id: inlineOptions; visible: card.optionsInline }
    }
    Text {
        visible: text !== ""
        text: (card.minimal ? card.card.rawDescription : card.card.description) || ""
        textFormat: Text.PlainText
        font.family: "DejaVu Sans Mono"
        font.pixelSize: 9
        color: Qt.rgba(1, 1, 1, card.minimal ? 0.55 : 0.6)
        maximumLineCount: card.minimal ? 1 : 3
        wrapMode: card.minimal ? Text.NoWrap : Text.WrapAnywhere
        elide: Text.ElideRight
        Layout.fillWidth: true
    }
    Options { visible: !card.optionsInline }
}
