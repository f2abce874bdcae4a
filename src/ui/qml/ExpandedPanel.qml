import QtQuick
import QtQuick.Layouts
import "Palette.js" as Palette

// The open island. Compact: the usage summary with the window controls above the sessions.
// Expanded: a wider card whose top is the usage panel, then the sessions, a placeholder while
// the first scan runs, or the empty state.
Rectangle {
    id: panel
    property var island
    property var usage
    readonly property bool expanded: island.displayMode === "expanded"

    objectName: "expandedPanel"
    width: expanded ? 580 : 420
    implicitHeight: column.implicitHeight + 8
    radius: 20
    color: "black"

    ColumnLayout {
        id: column
        y: 8
        width: parent.width
        spacing: 0

        RowLayout {
            objectName: "usageHeader"
            Layout.fillWidth: true
            Layout.leftMargin: panel.expanded ? 20 : 14
            Layout.rightMargin: panel.expanded ? 20 : 14
            Layout.preferredHeight: 20
            spacing: 0
            Row {
                visible: !panel.expanded
                spacing: 14
                Repeater {
                    model: panel.usage.items
                    UsageItem { entry: modelData; showsReset: true }
                }
            }
            Item { Layout.fillWidth: true }
            Row {
                spacing: 4
                IconButton { objectName: "settings"; symbol: "gearshape"; onClicked: panel.island.openSettings() }
                IconButton {
                    objectName: panel.expanded ? "leaveExpanded" : "minimize"
                    symbol: panel.expanded ? "chevron.left" : "minus"
                    onClicked: panel.expanded ? panel.island.collapse() : panel.island.showMinimal()
                }
                IconButton { objectName: "close"; symbol: "xmark"; onClicked: panel.island.close() }
            }
        }
        UsagePanel {
            visible: panel.expanded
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
            Layout.bottomMargin: 6
            implicitHeight: 1
            color: Qt.rgba(1, 1, 1, 0.08)
        }
        Loader {
            objectName: "panelArea"
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            Layout.bottomMargin: 6
            sourceComponent: panel.island.panelArea === "loading" ? loading
                           : panel.island.panelArea === "empty" ? waiting : sessions
        }
    }

    Component { id: loading; LoadingSkeleton {} }
    Component {
        id: sessions
        SessionListArea {
            island: panel.island
            maximumHeight: Math.min(400, panel.island.listHeightLimit)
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
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("Island is waiting")
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: Qt.rgba(1, 1, 1, 0.5)
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("Start coding to light it up")
                font.pixelSize: 12
                color: Qt.rgba(1, 1, 1, 0.25)
            }
        }
    }
}
