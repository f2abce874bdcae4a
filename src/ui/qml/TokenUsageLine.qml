import QtQuick
import "Palette.js" as Palette

// Context and output tokens, the model and the reasoning effort under a session row.
Row {
    id: line
    property var tokens: ({})

    visible: tokens.hasTokens !== undefined
    spacing: 4

    component Dot: Rectangle { width: 5; height: 5; radius: 2.5; anchors.verticalCenter: parent.verticalCenter }
    component Piece: Text {
        textFormat: Text.PlainText
        font.family: "DejaVu Sans Mono"
        font.pixelSize: 9
    }

    Dot { visible: line.tokens.hasTokens === true; color: Qt.rgba(0.04, 0.52, 1, 0.6) }
    Piece { visible: line.tokens.hasTokens === true; text: line.tokens.contextText || ""; color: line.tokens.contextColor || "white" }
    Piece { visible: line.tokens.hasTokens === true; text: "·"; color: Qt.rgba(1, 1, 1, 0.15) }
    Dot { visible: line.tokens.hasTokens === true; color: Qt.rgba(0.2, 0.78, 0.35, 0.6) }
    Piece { visible: line.tokens.hasTokens === true; text: line.tokens.outputText || ""; color: Palette.islandQuiet }
    Piece { visible: !!line.tokens.model && line.tokens.hasTokens === true; text: "·"; color: Qt.rgba(1, 1, 1, 0.15) }
    Piece { visible: !!line.tokens.model; text: line.tokens.model || ""; color: Palette.islandQuiet }
    Piece {
        visible: line.tokens.showsEffort === true
        text: line.tokens.effortLabel || ""
        font.pixelSize: 8
        font.weight: Font.Medium
        color: line.tokens.effortColor || "white"
    }
}
