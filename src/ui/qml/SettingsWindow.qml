import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import "Palette.js" as Palette

// The settings window: a sidebar of tabs and the selected tab's body, bound to a
// SettingsViewModel and, on the pairing tab, a PairingPanelModel.
ApplicationWindow {
    id: window
    required property var settingsModel
    required property var pairingModel

    title: "Vestibrook Settings"
    color: Palette.surface
    palette.window: Palette.surface
    palette.windowText: Palette.primary
    palette.text: Palette.primary
    palette.base: "#2a2d33"
    palette.button: "#30333a"
    palette.buttonText: Palette.primary
    palette.highlight: Palette.accent
    palette.mid: "#3a3d44"

    component NumberLabel: Text {
        textFormat: Text.PlainText
        font.family: "DejaVu Sans Mono"
        color: Palette.secondary
    }

    // A stepper whose box shows the number, so the row needs no second copy of it; the number
    // can be typed and the wheel turns it.
    component NumberStepper: SpinBox {
        editable: true
        wheelEnabled: true
        inputMethodHints: Qt.ImhDigitsOnly
        Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
        font.family: "DejaVu Sans Mono"
        palette.text: Palette.secondary
    }

    // Controls line up at the right edge of the form, their labels at the left.
    component SettingsSwitch: Switch {
        id: toggle
        property var target
        property string key
        Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
        rightPadding: 0  // the track ends where the steppers and sliders end
        // The store may refuse a change (a login item that cannot be registered): show what it holds.
        checked: target[key]
        onToggled: {
            target[key] = checked
            checked = Qt.binding(function() { return toggle.target[toggle.key] })
        }
    }

    // An open dialog takes Esc first: shortcuts outside a modal popup wait while it is open.
    Shortcut {
        sequences: ["Esc", "Ctrl+W"]
        onActivated: window.close()
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        // One stop of the Tab chain; the arrow keys choose the tab.
        ListView {
            id: sidebar
            objectName: "sidebar"
            Layout.preferredWidth: 180
            Layout.fillHeight: true
            topMargin: 10
            focus: true
            activeFocusOnTab: true
            // A fixed list: a click that moves a few pixels must still select, not start a flick.
            interactive: false
            currentIndex: window.settingsModel.selectionIndex
            Keys.onUpPressed: window.settingsModel.selectNeighbour(-1)
            Keys.onDownPressed: window.settingsModel.selectNeighbour(1)
            model: window.settingsModel.tabs
            delegate: ItemDelegate {
                id: tab
                objectName: "tab-" + modelData.id
                width: sidebar.width
                focusPolicy: Qt.NoFocus
                highlighted: window.settingsModel.selection === modelData.id
                text: modelData.title
                onClicked: window.settingsModel.selection = modelData.id
                // The sidebar's own colour behind every tab but the chosen one, which is ringed
                // while the keys move through the sidebar.
                background: Rectangle {
                    color: tab.highlighted ? Palette.accent : tab.hovered ? Palette.faded(Palette.primary, 0.06) : "transparent"
                    border.width: tab.highlighted && sidebar.activeFocus ? 2 : 0
                    border.color: Palette.faded("white", 0.75)
                }
                // Glyphs differ in width: each sits in a box of one width, so the titles line up.
                contentItem: Row {
                    spacing: 8
                    Text {
                        width: 18
                        anchors.verticalCenter: parent.verticalCenter
                        horizontalAlignment: Text.AlignHCenter
                        text: Palette.glyph(modelData.symbol)
                        font: tab.font
                        color: tab.highlighted ? "white" : Palette.secondary
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: tab.text
                        font: tab.font
                        color: tab.highlighted ? "white" : Palette.primary
                    }
                }
            }
        }
        Rectangle { Layout.fillHeight: true; width: 1; color: Palette.faded(Palette.primary, 0.1) }

        Loader {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 16
            sourceComponent: {
                switch (window.settingsModel.selection) {
                case "pairing": return pairingBody
                case "character": return characterBody
                case "notifications": return notificationsBody
                case "agents": return agentsBody
                default: return generalBody
                }
            }
        }
    }

    Component {
        id: generalBody
        GridLayout {
            columns: 2
            rowSpacing: 12
            columnSpacing: 16
            Label { text: "Launch at login" }
            SettingsSwitch { objectName: "launchAtLogin"; target: window.settingsModel.settings; key: "launchAtLogin" }
            Label { text: "Remember window position" }
            SettingsSwitch { target: window.settingsModel.settings; key: "rememberPosition" }
            Label { text: "Session history" }
            NumberStepper {
                objectName: "sessionHistoryStepper"
                from: 5; to: 50; stepSize: 5
                value: window.settingsModel.settings.sessionHistoryCount
                onValueModified: window.settingsModel.settings.sessionHistoryCount = value
            }
            Label { text: "Conversation history (turns to upload)" }
            NumberStepper {
                objectName: "syncTurnsStepper"
                from: 1; to: 30; stepSize: 1
                value: window.settingsModel.settings.syncTurns
                onValueModified: window.settingsModel.settings.syncTurns = value
            }
            Item { Layout.fillHeight: true }
        }
    }

    Component {
        id: pairingBody
        Item {
            PairingPanel {
                pairing: window.pairingModel
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
            }
        }
    }

    Component {
        id: characterBody
        ColumnLayout {
            spacing: 16
            Item { Layout.fillHeight: true }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 20
                Repeater {
                    model: window.settingsModel.characterCards
                    Rectangle {
                        id: card
                        readonly property string styleName: model.row.id
                        width: 100; height: 90; radius: 8
                        color: model.row.selected ? Palette.faded(Palette.accent, 0.1) : "transparent"
                        border.color: model.row.selected ? Palette.accent : Palette.faded("#808080", 0.3)
                        border.width: model.row.selected ? 2 : 1
                        ColumnLayout {
                            anchors.centerIn: parent
                            spacing: 6
                            Row {
                                Layout.alignment: Qt.AlignHCenter
                                spacing: 6
                                height: 28
                                Repeater {
                                    model: ["working", "done", "ready"]
                                    Image {
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: 20; height: 20
                                        sourceSize: Qt.size(40, 40)
                                        source: "image://character/" + card.styleName + "/" + modelData
                                    }
                                }
                            }
                            RowLayout {
                                Layout.preferredWidth: 70
                                Layout.alignment: Qt.AlignHCenter
                                spacing: 0
                                Text { text: "run"; font.pixelSize: 8; color: Palette.green }
                                Item { Layout.fillWidth: true }
                                Text { text: "done"; font.pixelSize: 8; color: Palette.cyan }
                                Item { Layout.fillWidth: true }
                                Text { text: "idle"; font.pixelSize: 8; color: "#8e8e93" }
                            }
                            Text {
                                Layout.alignment: Qt.AlignHCenter
                                text: model.row.title; textFormat: Text.PlainText
                                font.pixelSize: 11; font.weight: Font.Medium
                                color: model.row.selected ? Palette.accent : Palette.secondary
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: window.settingsModel.chooseCharacter(model.row.id)
                        }
                    }
                }
            }
            Label { Layout.alignment: Qt.AlignHCenter; text: "Synced across all devices"; font.pixelSize: 11; color: Palette.secondary }
            Item { Layout.fillHeight: true }
        }
    }

    Component {
        id: notificationsBody
        ColumnLayout {
            spacing: 12
            RowLayout {
                Layout.fillWidth: true
                Label { text: "Done notification" }
                Item { Layout.fillWidth: true }
                NumberLabel {
                    Layout.preferredWidth: 30
                    horizontalAlignment: Text.AlignRight
                    text: window.settingsModel.doneNotificationLabel
                }
            }
            Slider {
                Layout.fillWidth: true
                from: 3; to: 30; stepSize: 1; snapMode: Slider.SnapAlways
                value: window.settingsModel.settings.doneNotificationDuration
                onMoved: window.settingsModel.settings.doneNotificationDuration = value
            }
            RowLayout {
                Label { text: "Sound" }
                Item { Layout.fillWidth: true }
                SettingsSwitch { target: window.settingsModel.settings; key: "soundEnabled" }
            }
            Item { Layout.fillHeight: true }
        }
    }

    Component {
        id: agentsBody
        ColumnLayout {
            spacing: 8
            Repeater {
                model: window.settingsModel.agentRows
                RowLayout {
                    spacing: 16
                    Label { text: model.row.title; textFormat: Text.PlainText; Layout.preferredWidth: 80 }
                    Switch {
                        text: "Monitor"
                        checked: model.row.monitor
                        onToggled: {
                            window.settingsModel.setAgentMonitor(model.row.id, checked)
                            checked = Qt.binding(function() { return model.row.monitor })
                        }
                    }
                    Switch {
                        text: "Sound"
                        checked: model.row.sound
                        enabled: model.row.soundSwitchEnabled
                        onToggled: {
                            window.settingsModel.setAgentSound(model.row.id, checked)
                            checked = Qt.binding(function() { return model.row.sound })
                        }
                    }
                }
            }
            Item { Layout.fillHeight: true }
        }
    }
}
