import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "Palette.js" as Palette

// The expanded panel's sessions of the last 48 hours: filter chips, then the main area the
// presenter picks (`list.mainArea`): one section per project with pin and mute, the notice and
// the older-sessions link; the skeleton during the first scan; no match; or the empty state.
ColumnLayout {
    id: panel
    property QtObject list

    objectName: "sessionList"
    spacing: 0

    component Label: Text { textFormat: Text.PlainText; elide: Text.ElideRight }
    // An item of a project's menu, drawn dark like the island it opens over.
    component ProjectMenuItem: MenuItem {
        id: item
        property string symbol
        implicitHeight: 26
        contentItem: Row {
            spacing: 8
            leftPadding: 4
            Symbol { name: item.symbol; size: 10; tint: "white"; anchors.verticalCenter: parent.verticalCenter }
            Label { text: item.text; font.pixelSize: 12; color: "white"; anchors.verticalCenter: parent.verticalCenter }
        }
        background: Rectangle { radius: 5; color: item.highlighted ? Qt.rgba(1, 1, 1, 0.12) : "transparent" }
    }

    RowLayout {
        visible: panel.list.showsChips
        spacing: 6
        Layout.leftMargin: 18
        Layout.rightMargin: 18
        Layout.topMargin: 6
        Layout.bottomMargin: 6
        Repeater {
            model: panel.list.chips
            Rectangle {
                required property var modelData
                readonly property color tint: modelData.colour
                implicitWidth: chipRow.implicitWidth + 16
                implicitHeight: chipRow.implicitHeight + 8
                radius: 8
                color: modelData.on ? Qt.rgba(tint.r, tint.g, tint.b, 0.15) : Qt.rgba(1, 1, 1, 0.06)
                border.width: modelData.on ? 1 : 0
                border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.3)
                Row {
                    id: chipRow
                    anchors.centerIn: parent
                    spacing: 3
                    Symbol { name: modelData.symbol; size: 6; tint: modelData.on ? parent.parent.tint : Qt.rgba(1, 1, 1, 0.35); anchors.verticalCenter: parent.verticalCenter }
                    Label { text: modelData.label; font.pixelSize: 9; font.weight: Font.Medium; color: modelData.on ? parent.parent.tint : Palette.islandQuiet }
                    Label { text: modelData.count; font.pixelSize: 9; font.bold: true; font.family: "DejaVu Sans Mono"; color: modelData.on ? parent.parent.tint : Palette.islandQuiet }
                }
                MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: panel.list.toggleStateFilter(modelData.key) }
            }
        }
        Item { Layout.fillWidth: true }
    }

    Loader {
        objectName: "mainArea"
        Layout.fillWidth: true
        sourceComponent: panel.list.mainArea === "skeleton" ? skeleton
                       : panel.list.mainArea === "noMatch" ? noMatch
                       : panel.list.mainArea === "empty" ? waiting : sectionList
    }

    Component { id: skeleton; LoadingSkeleton {} }

    Component {
        id: noMatch
        Column {
            objectName: "noMatchingSessions"
            topPadding: 24
            bottomPadding: 24
            spacing: 8
            Symbol { name: "line.3.horizontal.decrease.circle"; size: 24; opacity: 0.2; anchors.horizontalCenter: parent.horizontalCenter }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("No matching sessions")
                font.pixelSize: 12
                font.weight: Font.Medium
                color: Palette.islandQuiet
            }
            Rectangle {
                objectName: "resetFilters"
                anchors.horizontalCenter: parent.horizontalCenter
                implicitWidth: resetLabel.implicitWidth + 20
                implicitHeight: resetLabel.implicitHeight + 8
                radius: 5
                color: "#2632d2f5"  // cyan at 15 %
                Label { id: resetLabel; anchors.centerIn: parent; text: qsTr("Reset filters"); font.pixelSize: 10; font.weight: Font.DemiBold; color: Palette.cyan }
                MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: panel.list.resetFilters() }
            }
        }
    }

    Component {
        id: waiting
        Column {
            objectName: "islandWaiting"
            topPadding: 30
            bottomPadding: 30
            spacing: 10
            Symbol { name: "sparkles"; size: 28; opacity: 0.25; anchors.horizontalCenter: parent.horizontalCenter }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("Island is waiting")
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: Palette.islandSecondary
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("Start coding to light it up")
                font.pixelSize: 12
                color: Palette.islandQuiet
            }
        }
    }

    Component {
        id: sectionList
        ListView {
            id: sections
            objectName: "sessionSections"
            implicitHeight: Math.max(panel.list.minimumListHeight, Math.min(contentHeight, Math.min(panel.list.heightLimit, 400)))
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: panel.list.items
            header: RowLayout {
                width: ListView.view.width
                height: implicitHeight + 16
                spacing: 6
                Item { implicitWidth: 12 }
                Symbol { name: "clock"; size: 9; tint: "white"; opacity: 0.32 }
                Label { text: qsTr("Showing sessions active within the last 48 hours."); font.pixelSize: 10; font.weight: Font.Medium; color: Palette.islandQuiet; Layout.fillWidth: true }
            }
            footer: ColumnLayout {
                width: ListView.view.width
                spacing: 0
                Rectangle {
                    visible: panel.list.showsOlderLink
                    Layout.fillWidth: true
                    implicitHeight: linkRow.implicitHeight + 20
                    color: Qt.rgba(1, 1, 1, 0.035)
                    Row {
                        id: linkRow
                        x: 18
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 6
                        Symbol { name: "archivebox"; size: 10; tint: "#64d2ff" }
                        Label { text: qsTr("View older sessions"); font.pixelSize: 10; font.weight: Font.DemiBold; color: "#64d2ff" }
                    }
                    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: panel.list.openOlderSessions() }
                }
                Item { implicitHeight: 28 }
            }
            delegate: Loader {
                id: entryLoader
                required property var model
                readonly property var entry: model.row
                width: ListView.view.width
                sourceComponent: entry.kind === "section" ? sectionRow : sessionRow
                Component {
                    id: sectionRow
                    ColumnLayout {
                        spacing: 0
                        Rectangle {
                            Layout.fillWidth: true
                            implicitHeight: header.implicitHeight + 12
                            color: headerHover.hovered ? Qt.rgba(1, 1, 1, 0.08) : Qt.rgba(1, 1, 1, 0.04)
                            HoverHandler { id: headerHover; cursorShape: Qt.PointingHandCursor }
                            TapHandler { onTapped: panel.list.toggleProjectExpansion(entryLoader.entry.id) }
                            TapHandler { acceptedButtons: Qt.RightButton; onTapped: eventPoint => menu.popup(eventPoint.position.x, eventPoint.position.y) }
                            RowLayout {
                                id: header
                                x: 18
                                width: parent.width - 36
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 6
                                Symbol { name: entryLoader.entry.expanded ? "chevron.down" : "chevron.right"; size: 9; tint: "white"; opacity: 0.4 }
                                Symbol { visible: entryLoader.entry.pinned; name: "pin.fill"; size: 8; tint: Palette.cyan; opacity: 0.7 }
                                Symbol { visible: entryLoader.entry.muted; name: "speaker.slash.fill"; size: 8; tint: Palette.red; opacity: 0.7 }
                                Label { text: entryLoader.entry.name; font.pixelSize: 12; font.bold: true; color: "white"; Layout.fillWidth: true }
                                IconButton {
                                    symbol: entryLoader.entry.pinned ? "pin.fill" : "pin"
                                    onClicked: panel.list.togglePin(entryLoader.entry.id)
                                }
                                IconButton {
                                    symbol: entryLoader.entry.muted ? "speaker.slash.fill" : "speaker.wave.2"
                                    onClicked: panel.list.toggleMute(entryLoader.entry.id)
                                }
                                Label { text: entryLoader.entry.countText; font.pixelSize: 9; color: Palette.islandQuiet }
                            }
                            Menu {
                                id: menu
                                objectName: "projectMenu"
                                padding: 4
                                background: Rectangle {
                                    implicitWidth: 200
                                    radius: 8
                                    color: Palette.islandMenu
                                    border.color: Qt.rgba(1, 1, 1, 0.16)
                                }
                                ProjectMenuItem {
                                    text: entryLoader.entry.pinText
                                    symbol: entryLoader.entry.pinMenuSymbol
                                    onTriggered: panel.list.togglePin(entryLoader.entry.id)
                                }
                                ProjectMenuItem {
                                    text: entryLoader.entry.muteText
                                    symbol: entryLoader.entry.muteMenuSymbol
                                    onTriggered: panel.list.toggleMute(entryLoader.entry.id)
                                }
                            }
                        }
                        Rectangle {
                            visible: !entryLoader.entry.expanded && !entryLoader.entry.last
                            Layout.fillWidth: true
                            Layout.leftMargin: 14
                            Layout.rightMargin: 14
                            Layout.topMargin: 4
                            Layout.bottomMargin: 4
                            implicitHeight: 1
                            color: Qt.rgba(1, 1, 1, 0.1)
                        }
                    }
                }
                Component {
                    id: sessionRow
                    ColumnLayout {
                        spacing: 0
                        Rectangle {
                            Layout.fillWidth: true
                            implicitHeight: rowContent.implicitHeight + 20
                            radius: 6
                            color: rowHover.hovered ? Qt.rgba(1, 1, 1, 0.06) : "transparent"
                            Behavior on color { ColorAnimation { duration: 150; easing.type: Easing.OutQuad } }
                            HoverHandler { id: rowHover; cursorShape: Qt.PointingHandCursor }
                            TapHandler { onTapped: panel.list.focusSession(entryLoader.entry.id) }
                            SessionRow {
                                id: rowContent
                                x: 18
                                y: 10
                                width: parent.width - 36
                                large: true
                                row: entryLoader.entry
                                island: panel.list.island
                            }
                        }
                        Rectangle {
                            visible: entryLoader.entry.sectionDivider
                            Layout.fillWidth: true
                            Layout.leftMargin: 14
                            Layout.rightMargin: 14
                            Layout.topMargin: 4
                            Layout.bottomMargin: 4
                            implicitHeight: 1
                            color: Qt.rgba(1, 1, 1, 0.1)
                        }
                        Rectangle {
                            visible: !entryLoader.entry.last
                            Layout.fillWidth: true
                            Layout.leftMargin: 32
                            Layout.rightMargin: 18
                            implicitHeight: 1
                            color: Qt.rgba(1, 1, 1, 0.06)
                        }
                    }
                }
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 24
                enabled: false
                gradient: Gradient {
                    GradientStop { position: 0; color: Qt.rgba(0, 0, 0, 0) }
                    GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.9) }
                }
            }
        }
    }
}
