import QtQuick

// The island window's content: the minimal bar or the session panel, by display mode.
Item {
    id: view
    property var island

    implicitWidth: content.item ? content.item.width : 0
    implicitHeight: content.item ? content.item.implicitHeight : 0

    Loader {
        id: content
        sourceComponent: view.island.displayMode === "minimal" ? minimal : panel
    }
    Component { id: minimal; MinimalBar { island: view.island } }
    Component { id: panel; ExpandedPanel { island: view.island } }
}
