import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "Palette.js" as Palette

// A project's sessions (or every project's older ones) in a window of its own.
Rectangle {
    id: window
    property QtObject sessions

    objectName: "projectSessions"
    implicitWidth: 640
    implicitHeight: 560
    color: "black"

    component Label: Text { textFormat: Text.PlainText; elide: Text.ElideRight }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            spacing: 10
            Layout.margins: 12
            Layout.leftMargin: 18
            Layout.rightMargin: 18
            Symbol { name: "list.bullet.rectangle"; size: 16; tint: "#64d2ff" }
            ColumnLayout {
                spacing: 2
                Label { text: window.sessions.title; font.pixelSize: 15; font.bold: true; color: "white"; Layout.maximumWidth: 520 }
                Label { text: window.sessions.countText; font.pixelSize: 10; font.weight: Font.Medium; color: Qt.rgba(1, 1, 1, 0.35) }
            }
            Item { Layout.fillWidth: true }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(1, 1, 1, 0.08) }

        ListView {
            objectName: "projectSessionRows"
            visible: window.sessions.state === "list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            topMargin: 8
            bottomMargin: 8
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            model: window.sessions.rows
            delegate: ColumnLayout {
                id: entry
                required property var model
                readonly property var row: model.row
                width: ListView.view.width
                spacing: 0
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: lines.implicitHeight + 20
                    radius: 6
                    color: hover.hovered ? Qt.rgba(1, 1, 1, 0.06) : "transparent"
                    HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
                    TapHandler { onTapped: window.sessions.focusSession(entry.row.id) }
                    ColumnLayout {
                        id: lines
                        x: 18
                        y: 10
                        width: parent.width - 36
                        spacing: 7
                        RowLayout {
                            spacing: 6
                            Layout.fillWidth: true
                            Image { source: "image://character/" + entry.row.character; sourceSize: Qt.size(30, 30); Layout.preferredWidth: 15; Layout.preferredHeight: 15 }
                            Label { text: entry.row.statusWord; font.pixelSize: 10; font.weight: Font.Medium; color: entry.row.statusColor }
                            Label { text: entry.row.age; font.pixelSize: 9; font.family: "DejaVu Sans Mono"; color: Qt.rgba(1, 1, 1, 0.28) }
                            Item { Layout.fillWidth: true }
                            Label { visible: text !== ""; text: entry.row.branch; font.pixelSize: 8; font.family: "DejaVu Sans Mono"; color: Qt.rgba(1, 1, 1, 0.35); Layout.maximumWidth: 200 }
                            Label { visible: text !== ""; text: entry.row.project; font.pixelSize: 8; font.weight: Font.DemiBold; color: Qt.rgba(1, 1, 1, 0.35); Layout.maximumWidth: 160 }
                            Rectangle {
                                implicitWidth: agentTag.implicitWidth + 8
                                implicitHeight: agentTag.implicitHeight + 2
                                radius: 3
                                color: Qt.rgba(1, 1, 1, 0.08)
                                Label { id: agentTag; anchors.centerIn: parent; text: entry.row.agent; font.pixelSize: 8; font.weight: Font.Medium; color: Qt.rgba(1, 1, 1, 0.5) }
                            }
                        }
                        Label {
                            visible: entry.row.hasPrompt
                            text: entry.row.prompt
                            font.pixelSize: 11
                            color: Qt.rgba(1, 1, 1, 0.68)
                            maximumLineCount: 2
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                        RowLayout {
                            visible: entry.row.statusLine === "permission"
                            spacing: 4
                            Layout.fillWidth: true
                            Symbol { name: "exclamationmark.triangle.fill"; size: 8; tint: Palette.orange; opacity: 0.75 }
                            Label { text: entry.row.permissionTool || ""; font.pixelSize: 10; font.weight: Font.DemiBold; color: Palette.faded(Palette.orange, 0.8) }
                            Label { visible: text !== ""; text: entry.row.permissionDescription || ""; font.pixelSize: 10; font.family: "DejaVu Sans Mono"; color: Qt.rgba(1, 1, 1, 0.38); Layout.fillWidth: true }
                        }
                        Label {
                            visible: entry.row.statusLine === "text"
                            text: entry.row.statusText || ""
                            font.pixelSize: 11
                            color: Qt.rgba(1, 1, 1, 0.4)
                            maximumLineCount: 2
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                        ShimmerLabel {
                            visible: entry.row.statusLine === "shimmer"
                            text: entry.row.statusText || ""
                            font.pixelSize: 11
                            color: entry.row.statusColor
                            Layout.fillWidth: true
                        }
                        RowLayout {
                            visible: entry.row.tool !== ""
                            spacing: 3
                            Symbol { name: "wrench.fill"; size: 8; tint: "#af52de"; opacity: 0.6 }
                            Label { text: entry.row.tool; font.pixelSize: 10; font.family: "DejaVu Sans Mono"; color: Qt.rgba(0.69, 0.32, 0.87, 0.5) }
                        }
                        Label {
                            visible: text !== ""
                            text: entry.row.metrics
                            font.pixelSize: 9
                            font.family: "DejaVu Sans Mono"
                            color: Qt.rgba(1, 1, 1, 0.25)
                        }
                    }
                }
                Rectangle {
                    visible: !entry.row.last
                    Layout.fillWidth: true
                    Layout.leftMargin: 44
                    Layout.rightMargin: 18
                    implicitHeight: 1
                    color: Qt.rgba(1, 1, 1, 0.06)
                }
            }
        }
        ColumnLayout {
            visible: window.sessions.state !== "list"
            spacing: 8
            Layout.fillWidth: true
            Layout.fillHeight: true
            Item { Layout.fillHeight: true }
            PixelGridLoading { visible: window.sessions.state === "loading"; size: 18; color: Qt.rgba(1, 1, 1, 0.45); Layout.alignment: Qt.AlignHCenter }
            Symbol { visible: window.sessions.state === "empty"; name: "tray"; size: 26; tint: "white"; opacity: 0.25; Layout.alignment: Qt.AlignHCenter }
            Label {
                text: window.sessions.state === "loading" ? qsTr("Loading sessions...") : window.sessions.emptyText
                font.pixelSize: 12
                font.weight: Font.Medium
                color: Qt.rgba(1, 1, 1, 0.45)
                Layout.alignment: Qt.AlignHCenter
            }
            Item { Layout.fillHeight: true }
        }
    }
}
