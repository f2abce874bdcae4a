import QtQuick
import QtQuick.Layouts

// The session area's placeholder during the first scan: three grey rows and a caption, faded
// in only when the wait lasts, so a short scan never flashes it. Its space is kept meanwhile.
Item {
    id: skeleton
    property bool shown: false

    objectName: "loadingSkeleton"
    implicitHeight: Math.max(200, rows.implicitHeight)

    component Bar: Rectangle {
        radius: 3
        Shimmer {}
    }

    Timer { interval: 300; running: true; onTriggered: skeleton.shown = true }

    ColumnLayout {
        id: rows
        width: parent.width
        spacing: 4
        opacity: skeleton.shown ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.InQuad } }

        Repeater {
            model: 3
            RowLayout {
                spacing: 8
                Layout.leftMargin: 18
                Layout.rightMargin: 18
                Layout.topMargin: 10
                Layout.bottomMargin: 10
                Rectangle { width: 10; height: 10; radius: 5; color: Qt.rgba(1, 1, 1, 0.08); Shimmer {} }
                Column {
                    spacing: 6
                    Bar { width: 120; height: 10; color: Qt.rgba(1, 1, 1, 0.08) }
                    Bar { width: 220; height: 8; color: Qt.rgba(1, 1, 1, 0.06) }
                }
                Item { Layout.fillWidth: true }
            }
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 4
            text: qsTr("Scanning sessions...")
            font.pixelSize: 10
            font.weight: Font.Medium
            color: Qt.rgba(1, 1, 1, 0.35)
        }
    }
}
