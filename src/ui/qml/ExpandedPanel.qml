import QtQuick
import QtQuick.Layouts
import "Palette.js" as Palette

// The open island: every counted session with its pending permissions and questions. The list
// has a height limit and scrolls beyond it.
Rectangle {
    id: panel
    property var island
    readonly property int maximumListHeight: 420

    objectName: "expandedPanel"
    width: 420
    implicitHeight: header.height + list.height + 24
    radius: 20
    color: "black"

    RowLayout {
        id: header
        x: 14
        y: 10
        width: parent.width - 28
        height: 20
        Text {
            text: panel.island.sessionsText
            textFormat: Text.PlainText
            font.pixelSize: 11
            font.weight: Font.DemiBold
            color: "white"
        }
        Item { Layout.fillWidth: true }
        IconButton { objectName: "collapse"; symbol: "arrow.down.right.and.arrow.up.left"; onClicked: panel.island.collapse() }
        IconButton { symbol: "xmark"; onClicked: panel.island.close() }
    }
    ListView {
        id: list
        objectName: "sessionList"
        x: 10
        y: header.y + header.height + 6
        width: parent.width - 20
        height: Math.min(contentHeight, panel.maximumListHeight)
        clip: true
        spacing: 6
        interactive: contentHeight > height
        model: panel.island.sessionRows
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
                                onDecided: (cardId, optionKey) => panel.island.decide(cardId, optionKey)
                            }
                        }
                        Component {
                            id: questionCard
                            QuestionCard {
                                card: modelData
                                onSelectedOption: (id, key) => panel.island.selectOption(id, key)
                                onSubmittedSelection: (id, keys) => panel.island.submitSelection(id, keys)
                                onSubmittedText: (id, text) => panel.island.submitText(id, text)
                            }
                        }
                    }
                }
            }
        }
    }
}
