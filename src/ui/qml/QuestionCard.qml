import QtQuick
import QtQuick.Layouts
import "Palette.js" as Palette

// A pending question: pick an option, tick several and submit, or type an answer.
ColumnLayout {
    id: card
    property var card: ({})
    property var selected: []
    signal selectedOption(string questionId, string key)
    signal submittedSelection(string questionId, var keys)
    signal submittedText(string questionId, string text)

    spacing: 6
    opacity: card.card.busy ? 0.82 : 1

    function toggle(key) {
        var keys = selected.slice()
        var at = keys.indexOf(key)
        if (at >= 0)
            keys.splice(at, 1)
        else
            keys.push(key)
        selected = keys
    }

    RowLayout {
        spacing: 4
        Symbol { name: "person.crop.circle.badge.questionmark"; tint: Palette.orange; size: 10 }
        Text {
            text: "AskUserQuestion"
            textFormat: Text.PlainText
            font.family: "DejaVu Sans Mono"
            font.pixelSize: 11
            font.weight: Font.DemiBold
            color: Palette.orange
        }
        Text {
            visible: card.card.busy || false
            text: qsTr("Applying...")
            font.pixelSize: 9
            color: Qt.rgba(1, 1, 1, 0.58)
        }
    }
    Text {
        objectName: "questionText"
        text: card.card.question || ""
        textFormat: Text.PlainText
        font.pixelSize: 10
        color: Qt.rgba(1, 1, 1, 0.8)
        wrapMode: Text.Wrap
        maximumLineCount: 3
        elide: Text.ElideRight
        Layout.fillWidth: true
    }
    Repeater {
        model: card.card.options || []
        Rectangle {
            id: optionRow
            readonly property bool ticked: card.selected.indexOf(modelData.key) >= 0
            Layout.fillWidth: true
            implicitHeight: 26
            radius: 5
            color: Qt.rgba(1, 1, 1, 0.05)
            Row {
                anchors.verticalCenter: parent.verticalCenter
                x: 6
                spacing: 6
                Rectangle {
                    width: 18; height: 18; radius: 4
                    color: Qt.rgba(1, 0.62, 0.04, 0.18)
                    Text {
                        anchors.centerIn: parent
                        text: card.card.multiSelect && optionRow.ticked ? "✓" : modelData.key
                        textFormat: Text.PlainText
                        font.family: "DejaVu Sans Mono"
                        font.pixelSize: 9
                        font.bold: true
                        color: Palette.yellow
                    }
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: modelData.label
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    font.weight: Font.Medium
                    color: Qt.rgba(1, 1, 1, 0.86)
                }
            }
            MouseArea {
                anchors.fill: parent
                enabled: !card.card.busy
                cursorShape: Qt.PointingHandCursor
                onClicked: card.card.multiSelect ? card.toggle(modelData.key)
                                                 : card.selectedOption(card.card.id, modelData.key)
            }
        }
    }
    SubmitButton {
        visible: card.card.multiSelect || false
        Layout.fillWidth: true
        active: card.selected.length > 0 && !card.card.busy
        onClicked: card.submittedSelection(card.card.id, card.selected)
    }
    RowLayout {
        visible: card.card.freeText || false
        spacing: 6
        Layout.fillWidth: true
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 24
            radius: 5
            color: Qt.rgba(1, 1, 1, 0.06)
            TextInput {
                id: answer
                anchors.fill: parent
                anchors.leftMargin: 7
                anchors.rightMargin: 7
                verticalAlignment: TextInput.AlignVCenter
                enabled: !card.card.busy
                font.pixelSize: 10
                color: Qt.rgba(1, 1, 1, 0.88)
                clip: true
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: answer.text === ""
                    text: qsTr("Type something")
                    font.pixelSize: 10
                    color: Palette.islandQuiet
                }
            }
        }
        SubmitButton {
            active: answer.text.trim() !== "" && !card.card.busy
            onClicked: card.submittedText(card.card.id, answer.text.trim())
        }
    }

    RowLayout {
        objectName: "answerFailure"
        visible: (card.card.failure || "") !== ""
        spacing: 4
        Layout.fillWidth: true
        Symbol { name: "exclamationmark.triangle.fill"; tint: Palette.orange; size: 9; Layout.alignment: Qt.AlignTop; Layout.topMargin: 2 }
        Text {
            text: card.card.failure || ""
            textFormat: Text.PlainText
            font.pixelSize: 10
            color: Palette.orange
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    component SubmitButton: Rectangle {
        property bool active: false
        signal clicked()
        implicitWidth: submitLabel.implicitWidth + 16
        implicitHeight: submitLabel.implicitHeight + 10
        radius: 5
        enabled: active
        opacity: active ? 1 : 0.45
        color: Qt.rgba(0.2, 0.78, 0.35, 0.14)
        Text {
            id: submitLabel
            anchors.centerIn: parent
            text: qsTr("Submit")
            font.pixelSize: 10
            font.weight: Font.DemiBold
            color: Palette.green
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: parent.clicked()
        }
    }
}
