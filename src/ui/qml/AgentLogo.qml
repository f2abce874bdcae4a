import QtQuick

// An agent's mark at a given size, from its name in any letter case; unknown agents get a chip.
Item {
    id: logo
    property string agent
    property real size: 12
    readonly property var marks: ({
        "claude": { "color": "#d97757", "glyph": "\u2733" },
        "claude code": { "color": "#d97757", "glyph": "\u2733" },
        "codex": { "color": "#10a37f", "glyph": "\u25CE" },
        "gemini": { "color": "#4285f4", "glyph": "\u2726" },
        "opencode": { "color": "#3c3c3c", "glyph": "\u25A2" },
        "copilot": { "color": "#6e40c9", "glyph": "\u25C9" },
        "kiro": { "color": "#7b61ff", "glyph": "\u25C6" },
        "droid": { "color": "#ff6b35", "glyph": "\u25B2" }
    })
    readonly property var mark: marks[agent.toLowerCase()]

    implicitWidth: size
    implicitHeight: size

    Rectangle {
        visible: logo.mark !== undefined
        anchors.fill: parent
        radius: logo.size / 4
        color: logo.mark ? logo.mark.color : "transparent"
        Text {
            anchors.centerIn: parent
            text: logo.mark ? logo.mark.glyph : ""
            color: "white"
            font.pixelSize: logo.size * 0.7
        }
    }
    Symbol {
        visible: logo.mark === undefined
        anchors.centerIn: parent
        name: "cpu"
        size: logo.size * 0.8
        opacity: 0.5
    }
}
