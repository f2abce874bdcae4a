import QtQuick

// A named symbol in one colour; names without an icon draw a dot.
Image {
    property string name
    property color tint: "white"
    property real size: 10

    width: size
    height: size
    sourceSize: Qt.size(Math.ceil(size * 2), Math.ceil(size * 2))
    source: "image://symbol/" + name + "/" + String(Qt.rgba(tint.r, tint.g, tint.b, 1)).slice(1)
    smooth: true
}
