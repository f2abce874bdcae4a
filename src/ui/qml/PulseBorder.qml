import QtQuick

// A rounded outline that breathes while `active`: the stroke and its glow brighten and widen,
// then dim, once a second each way, only while it is on screen. Nothing is drawn otherwise.
// The glow is a few fading rings on both sides of the stroke, so it needs no compositor.
Item {
    id: pulse
    property bool active: false
    property real cornerRadius: 20
    property color lineColor: "#ffcc00"
    property real lineWidth: 2
    readonly property bool onScreen: visible && Window.window !== null && Window.window.visible
    /// 0 dim, 1 bright; swings while active.
    property real level: 1
    readonly property real strokeOpacity: 0.38 + (0.85 - 0.38) * level
    readonly property real glowOpacity: 0.12 + (0.35 - 0.12) * level
    readonly property real glowRadius: 3 + 4 * level
    readonly property int glowRings: 4

    anchors.fill: parent
    visible: active

    // The rings are made only while the outline shows: hidden, they would still be redrawn each
    // time the card they surround changes size.
    Loader {
        anchors.fill: parent
        active: pulse.active
        sourceComponent: Item {
            Repeater {
                model: pulse.glowRings * 2
                Rectangle {
                    // Rings alternate outside and inside the stroke, fading with their distance.
                    readonly property int step: Math.floor(index / 2) + 1
                    readonly property real offset: (index % 2 === 0 ? -1 : 1) * pulse.glowRadius * step / pulse.glowRings
                    x: offset; y: offset
                    width: pulse.width - 2 * offset
                    height: pulse.height - 2 * offset
                    radius: Math.max(0, pulse.cornerRadius - offset)
                    color: "transparent"
                    border.width: 1
                    border.color: Qt.rgba(pulse.lineColor.r, pulse.lineColor.g, pulse.lineColor.b,
                                          pulse.glowOpacity * (1 - (step - 1) / pulse.glowRings) / 2)
                }
            }
            Rectangle {
                anchors.fill: parent
                radius: pulse.cornerRadius
                color: "transparent"
                border.width: pulse.lineWidth
                border.color: Qt.rgba(pulse.lineColor.r, pulse.lineColor.g, pulse.lineColor.b, pulse.strokeOpacity)
            }
        }
    }

    SequentialAnimation on level {
        running: pulse.active && pulse.onScreen
        loops: Animation.Infinite
        NumberAnimation { from: 1; to: 0; duration: 1000; easing.type: Easing.InOutQuad }
        NumberAnimation { from: 0; to: 1; duration: 1000; easing.type: Easing.InOutQuad }
    }
}
