import QtQuick

// The island window's content, by display mode: the minimal bar, the compact list or the
// expanded panel. It is centred in the window and its implicit size is what the window fits
// itself to, up to `maximumHeight`.
Item {
    id: view
    property var island
    property var usage
    property QtObject compact
    property QtObject sessions
    /// The tallest the window may grow, set by the window as it moves.
    property real maximumHeight: Number.MAX_VALUE

    implicitWidth: content.item ? content.item.width : 0
    implicitHeight: content.item ? content.item.implicitHeight : 0

    Loader {
        id: content
        anchors.horizontalCenter: parent.horizontalCenter
        sourceComponent: view.island.displayMode === "minimal" ? minimal
                       : view.island.displayMode === "compact" ? compactList : expanded
    }
    Component { id: minimal; MinimalBar { island: view.island; usage: view.usage } }
    Component {
        id: compactList
        CompactList {
            list: view.compact
            maximumHeight: view.maximumHeight
            header: Component { UsageHeaderRow { island: view.island; usage: view.usage } }
        }
    }
    Component { id: expanded; ExpandedPanel { island: view.island; usage: view.usage; sessions: view.sessions } }
}
