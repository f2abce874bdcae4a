import QtQuick
import QtQuick.Layouts

// The row at the top of the open island: the usage summary (compact list only), then the
// window controls: settings, minimize or leave the expanded panel, close.
RowLayout {
    id: row
    property var island
    property var usage
    property bool expanded: false

    objectName: "usageHeader"
    spacing: 0
    Layout.preferredHeight: 20

    Row {
        visible: !row.expanded
        spacing: 14
        Repeater {
            model: row.usage.items
            UsageItem { entry: modelData; showsReset: true }
        }
    }
    Item { Layout.fillWidth: true }
    Row {
        spacing: 4
        IconButton { objectName: "settings"; symbol: "gearshape"; onClicked: row.island.openSettings() }
        IconButton {
            objectName: row.expanded ? "leaveExpanded" : "minimize"
            symbol: row.expanded ? "chevron.left" : "minus"
            onClicked: row.expanded ? row.island.collapse() : row.island.showMinimal()
        }
        IconButton { objectName: "close"; symbol: "xmark"; onClicked: row.island.close() }
    }
}
