import QtQuick
import QtQuick.Layouts

// The expanded island: a wide card whose top is the usage panel, then the sessions of the
// last 48 hours grouped by project.
Rectangle {
    id: panel
    property var island
    property var usage
    property QtObject sessions

    objectName: "expandedPanel"
    width: 580
    implicitHeight: column.implicitHeight + 8
    radius: 20
    color: "black"
    // Drawn by the card itself: a desktop without a compositor draws no shadow around it.
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.16)

    ColumnLayout {
        id: column
        y: 8
        width: parent.width
        spacing: 0

        UsageHeaderRow {
            island: panel.island
            usage: panel.usage
            expanded: true
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
        }
        UsagePanel {
            usage: panel.usage
            Layout.fillWidth: true
            Layout.leftMargin: 18
            Layout.rightMargin: 18
            Layout.topMargin: 4
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.topMargin: 6
            implicitHeight: 1
            color: Qt.rgba(1, 1, 1, 0.08)
        }
        SessionList {
            list: panel.sessions
            Layout.fillWidth: true
            Layout.bottomMargin: 6
        }
    }
}
