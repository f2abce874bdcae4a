import QtQuick

// The island window's content, by display mode: the minimal bar, or the session panel. It is
// centred in the window and its implicit size is what the window fits itself to.
Item {
    id: view
    property var island
    property var usage

    implicitWidth: content.item ? content.item.width : 0
    implicitHeight: content.item ? content.item.implicitHeight : 0

    Loader {
        id: content
        anchors.horizontalCenter: parent.horizontalCenter
        sourceComponent: view.island.displayMode === "minimal" ? minimal : panel
    }
    Component { id: minimal; MinimalBar { island: view.island; usage: view.usage } }
    Component { id: panel; ExpandedPanel { island: view.island; usage: view.usage } }
}
