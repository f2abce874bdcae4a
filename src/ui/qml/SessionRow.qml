import QtQuick
import QtQuick.Layouts
import "Palette.js" as Palette

// One session of the island's lists. `large` is the expanded panel's row; the compact list's
// row indents every line under the agent line instead.
ColumnLayout {
    id: session
    property var row: ({})
    property QtObject island
    property bool large: false
    readonly property int indent: large ? 0 : 21
    readonly property int promptSize: large ? 11 : 10
    readonly property bool normal: row.form === "normal"

    spacing: large ? 8 : 2

    component Label: Text { textFormat: Text.PlainText; elide: Text.ElideRight }
    component Tag: Rectangle {
        property alias text: tagText.text
        property real size: 7
        // Small type gets a narrower margin.
        implicitWidth: tagText.implicitWidth + 2 * (size >= 8 ? 4 : 3)
        implicitHeight: tagText.implicitHeight + 2
        radius: 3
        color: Qt.rgba(1, 1, 1, 0.08)
        Label { id: tagText; anchors.centerIn: parent; font.pixelSize: parent.size; font.weight: Font.Medium; color: Palette.islandQuiet }
    }
    RowLayout {
        spacing: session.large ? 6 : 5
        Layout.fillWidth: true
        Image {
            source: "image://character/" + session.row.character
            sourceSize: Qt.size(32, 32)
            Layout.preferredWidth: session.large ? 14 : 16
            Layout.preferredHeight: session.large ? 14 : 16
        }
        Label {
            text: session.row.statusWord || ""
            font.pixelSize: 9
            font.weight: Font.Medium
            color: statusFade.value
            ColorFade { id: statusFade; target: session.row.statusColor || "white" }
        }
        Label { text: session.row.age || ""; font.pixelSize: 9; font.family: "DejaVu Sans Mono"; color: session.row.ageColor || "white" }
        Item { Layout.fillWidth: true }
        Tag { text: session.row.agent || ""; size: session.large ? 8 : 7 }
    }
    RowLayout {
        spacing: 4
        Layout.leftMargin: session.indent
        Rectangle {
            readonly property bool worktree: session.row.worktree === true
            implicitWidth: badgeRow.implicitWidth + (worktree && session.large ? 8 : 6)
            implicitHeight: badgeRow.implicitHeight + 2
            radius: 3
            color: worktree ? Qt.rgba(0, 0.78, 0.75, 0.15) : Qt.rgba(1, 1, 1, 0.08)
            Row {
                id: badgeRow
                anchors.centerIn: parent
                spacing: 2
                Symbol { visible: parent.parent.worktree; name: "arrow.branch"; size: session.large ? 8 : 7; tint: "#00c7be" }
                Label {
                    text: session.row.badge || ""
                    font.pixelSize: session.large ? 8 : 7
                    font.bold: true
                    color: parent.parent.worktree ? "#00c7be" : Palette.islandQuiet
                }
            }
        }
        Label {
            visible: text !== ""
            text: session.row.branch || ""
            font.pixelSize: session.large ? 8 : 7
            font.family: "DejaVu Sans Mono"
            color: Palette.islandQuiet
            Layout.maximumWidth: 300
        }
    }
    ShimmerLabel {
        visible: session.row.form === "compacting"
        text: session.row.compactingText || ""
        font.pixelSize: 10
        color: Qt.rgba(0.749, 0.353, 0.949, 1)
        Layout.leftMargin: session.indent
        Layout.fillWidth: true
    }
    RowLayout {
        visible: (session.row.prompt || "") !== ""
        spacing: session.large ? 4 : 3
        Layout.leftMargin: session.indent
        Layout.fillWidth: true
        Symbol {
            visible: session.row.promptIcon === "peers" || session.row.promptIcon === "skill"
            name: session.row.promptIcon === "peers" ? "bubble.left.and.bubble.right.fill" : "wand.and.stars"
            size: session.large ? 8 : 7
            tint: session.row.promptIcon === "peers" ? Palette.cyan : "#af52de"
            opacity: 0.7
        }
        Label {
            text: session.row.prompt || ""
            font.pixelSize: session.promptSize
            color: session.large ? Palette.islandSecondary : Palette.islandQuiet
            maximumLineCount: session.large ? 2 : 1
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    ColumnLayout {
        visible: cardRepeater.count > 0
        spacing: 6
        Layout.leftMargin: session.indent
        Layout.fillWidth: true
        Repeater {
            id: cardRepeater
            model: session.row.cards || null
            Loader {
                required property var model
                readonly property var card: model.row
                Layout.fillWidth: true
                sourceComponent: card.kind === "question" ? questionCard
                               : card.kind === "permissionRequested" ? requestedCard : permissionCard
                Component {
                    id: requestedCard
                    ShimmerLabel { text: parent.card.text || ""; font.pixelSize: 10; color: Palette.orange }
                }
                Component {
                    id: permissionCard
                    PermissionCard { card: parent.card; expanded: session.large; onDecided: (id, key) => session.island.decide(id, key) }
                }
                Component {
                    id: questionCard
                    QuestionCard {
                        card: parent.card
                        onSelectedOption: (id, key) => session.island.selectOption(id, key)
                        onSubmittedSelection: (id, keys) => session.island.submitSelection(id, keys)
                        onSubmittedText: (id, text) => session.island.submitText(id, text)
                    }
                }
            }
        }
    }
    Label {
        visible: session.normal && !session.row.statusShimmer && (session.row.statusText || "") !== ""
        text: session.row.statusText || ""
        font.pixelSize: session.large ? 11 : 10
        color: session.row.statusTextColor || "white"
        maximumLineCount: session.large ? 2 : 1
        wrapMode: Text.Wrap
        Layout.leftMargin: session.indent
        Layout.rightMargin: session.large ? 0 : 20
        Layout.fillWidth: true
    }
    ShimmerLabel {
        visible: session.normal && session.row.statusShimmer === true
        text: session.row.statusText || ""
        font.pixelSize: session.large ? 11 : 10
        color: session.row.statusTextColor || "white"
        Layout.leftMargin: session.indent
        Layout.fillWidth: true
    }
    RowLayout {
        visible: (session.row.tool || "") !== ""
        spacing: 3
        Layout.leftMargin: session.indent
        Layout.fillWidth: true
        Symbol { name: "wrench.fill"; size: 8; tint: "#af52de"; opacity: 0.6 }
        ShimmerLabel { text: session.row.tool || ""; font.pixelSize: 10; color: "#af52de"; maximumLineCount: 1; Layout.fillWidth: true }
    }
    TokenUsageLine { tokens: session.row.tokens || ({}); Layout.leftMargin: session.indent }
    SubagentList { agents: session.row.codexSubagents || ({}); Layout.leftMargin: session.indent; Layout.fillWidth: true }
    SubagentList { agents: session.row.claudeSubagents || ({}); Layout.leftMargin: session.indent; Layout.fillWidth: true }
    RowLayout {
        visible: session.row.showsActivity === true
        spacing: 6
        Layout.fillWidth: true
        RowLayout {
            visible: (session.row.activityTool || "") !== ""
            spacing: 2
            // Shrinks to elide a long name, never grows past it.
            Layout.fillWidth: true
            Layout.maximumWidth: implicitWidth
            Symbol { name: "wrench.fill"; size: 7; tint: "#af52de"; opacity: 0.6 }
            Label { text: session.row.activityTool || ""; font.pixelSize: 9; font.family: "DejaVu Sans Mono"; color: "#af52de"; Layout.fillWidth: true }
        }
        RowLayout {
            visible: (session.row.activitySubagents || "") !== ""
            spacing: 2
            Symbol { name: "arrow.triangle.branch"; size: 7; tint: Palette.cyan; opacity: 0.5 }
            Label { text: session.row.activitySubagents || ""; font.pixelSize: 9; color: Palette.faded(Palette.cyan, 0.8) }
        }
        Item { Layout.fillWidth: true }
    }
}
