import QtQuick
import QtQuick.Layouts
import "Palette.js" as Palette

// One action row of the status menu.
Rectangle {
    id: button
    property string title
    property string subtitle
    property string symbol
    property color tint: Palette.accent
    property bool active: false
    signal clicked()

    implicitHeight: row.implicitHeight + 18
    radius: 12
    opacity: enabled ? 1 : 0.45
    color: Palette.faded(Palette.primary, active ? 0.08 : (mouse.pressed ? 0.07 : 0.04))
    border.color: Palette.faded(Palette.primary, 0.06)
    border.width: 1

    RowLayout {
        id: row
        x: 10
        width: parent.width - 20
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10

        Rectangle {
            width: 28; height: 28; radius: 9
            color: Palette.faded(button.tint, button.active ? 0.22 : 0.14)
            Symbol { anchors.centerIn: parent; name: button.symbol; tint: button.tint; size: 14 }
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Text { text: button.title; textFormat: Text.PlainText; font.pixelSize: 12; font.weight: Font.DemiBold; color: Palette.primary }
            Text {
                text: button.subtitle; textFormat: Text.PlainText; font.pixelSize: 10; color: Palette.secondary
                maximumLineCount: 2; wrapMode: Text.WordWrap; elide: Text.ElideRight; Layout.fillWidth: true
            }
        }
        Symbol {
            Layout.leftMargin: 8
            name: button.active ? "checkmark.circle.fill" : "chevron.right"
            tint: button.active ? button.tint : Palette.secondary
            opacity: button.active ? 1 : 0.7
            size: 12
        }
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        onClicked: button.clicked()
    }
}
