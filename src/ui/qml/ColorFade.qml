import QtQuick

// Follows `target` with an ease-in-out fade over `duration` ms, changing `value` once every
// `step` ms: under the software renderer each frame costs a whole render pass however little it
// changes, and a colour moving at twenty steps a second looks no different from sixty.
QtObject {
    id: fade
    property color target: "white"
    property int duration: 300
    property int step: 50
    property color value

    property color start
    property real progress: 1
    // The first colour shows at once, as a Behavior's would.
    property bool shown: false
    Component.onCompleted: {
        value = target
        shown = true
    }
    readonly property Timer ticks: Timer {
        interval: fade.step
        repeat: true
        onTriggered: fade.advance()
    }

    function eased(t) {
        return t < 0.5 ? 2 * t * t : 1 - Math.pow(-2 * t + 2, 2) / 2
    }

    function advance() {
        progress = Math.min(1, progress + step / duration)
        const e = eased(progress)
        value = Qt.rgba(start.r + (target.r - start.r) * e, start.g + (target.g - start.g) * e,
                        start.b + (target.b - start.b) * e, start.a + (target.a - start.a) * e)
        if (progress >= 1) {
            value = target
            ticks.stop()
        }
    }

    onTargetChanged: {
        if (!shown)
            return
        start = value
        progress = 0
        ticks.restart()
    }
}
