import QtQuick
import QtQuick.Layouts
import "Palette.js" as Palette

// The sessions of the open island, each with its pending permissions and questions; it keeps
// a height limit and scrolls beyond it. The session panel's list goes here.
ListView {
    id: list
    property var island
    property real maximumHeight: 400

    objectName: "sessionList"
    implicitHeight: Math.min(contentHeight, maximumHeight)
    clip: true
    spacing: 6
    interactive: contentHeight > height
    model: list.island.sessionRows
    delegate: Rectangle {
        id: row
        required property var model
        readonly property var session: model.row
        width: ListView.view.width
        implicitHeight: rowColumn.implicitHeight + 16
        radius: 12
        color: Qt.rgba(1, 1, 1, 0.06)
        ColumnLayout {
            id: rowColumn
            x: 10
            y: 8
            width: parent.width - 20
            spacing: 4
            RowLayout {
                spacing: 6
                Layout.fillWidth: true
                Rectangle {
                    width: 7; height: 7; radius: 3.5
                    color: row.session.state === "permission" ? Palette.orange
                         : row.session.state === "active" ? Palette.green
                         : row.session.state === "compacting" ? Palette.cyan : Palette.secondary
                }
                Text {
                    text: row.session.project
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.bold: true
                    color: "white"
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Text {
                    visible: text !== ""
                    text: row.session.branch
                    textFormat: Text.PlainText
                    font.family: "DejaVu Sans Mono"
                    font.pixelSize: 8
                    color: Qt.rgba(1, 1, 1, 0.35)
                }
                Text {
                    text: row.session.agent
                    textFormat: Text.PlainText
                    font.pixelSize: 8
                    font.weight: Font.Medium
                    color: Qt.rgba(1, 1, 1, 0.5)
                }
            }
            Text {
                visible: text !== ""
                text: row.session.message
                textFormat: Text.PlainText
                font.pixelSize: 10
                color: Qt.rgba(1, 1, 1, 0.6)
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Repeater {
                model: row.session.cards
                Loader {
                    Layout.fillWidth: true
                    sourceComponent: modelData.kind === "question" ? questionCard : permissionCard
                    Component {
                        id: permissionCard
                        PermissionCard {
                            card: modelData
                            onDecided: (cardId, optionKey) => list.island.decide(cardId, optionKey)
                        }
                    }
                    Component {
                        id: questionCard
                        QuestionCard {
                            card: modelData
                            onSelectedOption: (id, key) => list.island.selectOption(id, key)
                            onSubmittedSelection: (id, keys) => list.island.submitSelection(id, keys)
                            onSubmittedText: (id, text) => list.island.submitText(id, text)
                        }
                    }
                }
            }
        }
    }
}
