import QtQuick
import QtQuick.Layouts
import "Palette.js" as Palette

// The top of the expanded island: one line per subscription agent with its plan and its
// five-hour and seven-day windows, each a percentage, a bar and the time until it resets.
ColumnLayout {
    id: panel
    property var usage

    objectName: "usagePanel"
    spacing: 4

    Repeater {
        model: panel.usage.sections
        RowLayout {
            id: section
            required property var modelData
            objectName: "usageSection"
            spacing: 5
            Layout.bottomMargin: 6

            AgentLogo { agent: section.modelData.name; size: 14 }
            Column {
                Layout.preferredWidth: 52
                Text {
                    text: section.modelData.name
                    textFormat: Text.PlainText
                    font.family: "DejaVu Sans Mono"
                    font.pixelSize: 10
                    font.bold: true
                    color: "white"
                }
                Text {
                    objectName: "usagePlan"
                    visible: section.modelData.plan !== undefined
                    text: section.modelData.plan || ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    width: 52
                    font.family: "DejaVu Sans Mono"
                    font.pixelSize: 8
                    color: Palette.islandQuiet
                }
            }
            Repeater {
                model: section.modelData.windows
                RowLayout {
                    id: windowRow
                    required property var modelData
                    spacing: 3
                    Text {
                        text: windowRow.modelData.label
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignRight
                        Layout.preferredWidth: 14
                        font.family: "DejaVu Sans Mono"
                        font.pixelSize: 8
                        font.weight: Font.Medium
                        color: Palette.islandQuiet
                    }
                    Text {
                        text: windowRow.modelData.pctText
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignRight
                        Layout.preferredWidth: 28
                        font.family: "DejaVu Sans Mono"
                        font.pixelSize: 10
                        font.bold: true
                        color: Palette.named(windowRow.modelData.tone)
                    }
                    Item {
                        Layout.preferredWidth: 60
                        Layout.preferredHeight: 4
                        Rectangle { anchors.fill: parent; radius: 2; color: Qt.rgba(1, 1, 1, 0.1) }
                        Rectangle {
                            width: parent.width * windowRow.modelData.fill
                            height: parent.height
                            radius: 2
                            color: Palette.named(windowRow.modelData.tone)
                        }
                    }
                    Row {
                        spacing: 1
                        Layout.preferredWidth: 42
                        Symbol { name: "arrow.counterclockwise"; size: 7; opacity: 0.3; anchors.verticalCenter: parent.verticalCenter }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: windowRow.modelData.reset
                            textFormat: Text.PlainText
                            font.family: "DejaVu Sans Mono"
                            font.pixelSize: 8
                            color: Palette.islandQuiet
                        }
                    }
                }
            }
        }
    }
}
