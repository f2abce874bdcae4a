import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "Palette.js" as Palette

// The status item's popover: header, usage section and actions, bound to a StatusMenuPresenter.
// Its implicit size is the content's; the window may give it less height, and then the usage
// section scrolls.
Rectangle {
    id: view
    required property var menu

    // Shown again each time the popover opens.
    function appear() { menu.refreshOnAppear() }

    implicitWidth: 364
    implicitHeight: cards.implicitHeight + 24
    color: Palette.surface
    radius: 12

    component WarningRow: Rectangle {
        property string text
        Layout.fillWidth: true
        implicitHeight: warning.implicitHeight + 16
        radius: 10
        color: Palette.faded(Palette.orange, 0.12)
        RowLayout {
            id: warning
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Symbol { name: "exclamationmark.triangle.fill"; tint: Palette.orange; size: 12 }
            Text { text: parent.parent.text; font.pixelSize: 11; font.weight: Font.Medium; color: Palette.secondary }
        }
    }

    component Card: Rectangle {
        default property alias content: inner.data
        Layout.fillWidth: true
        implicitHeight: inner.implicitHeight + 24
        radius: 14
        color: Palette.faded(Palette.primary, 0.05)
        border.color: Palette.faded(Palette.primary, 0.08)
        border.width: 1
        ColumnLayout {
            id: inner
            x: 12; y: 12
            width: parent.width - 24
            spacing: 10
        }
    }

    Component.onCompleted: appear()

    Shortcut {
        sequence: "Ctrl+Q"
        onActivated: view.menu.quit()
    }

    // The header and the actions always show; where the screen is too short for everything,
    // the usage section between them gives up height and scrolls.
    ColumnLayout {
        id: cards
        x: 12; y: 12
        width: 340
        height: parent.height - 24
        spacing: 10

        Card {
            RowLayout {
                spacing: 10
                Layout.fillWidth: true
                Rectangle {
                    Layout.alignment: Qt.AlignTop
                    width: 32; height: 32; radius: 10
                    color: Palette.faded(Palette.accent, 0.15)
                    Symbol { anchors.centerIn: parent; name: "cpu.fill"; tint: Palette.accent; size: 16 }
                }
                ColumnLayout {
                    Layout.alignment: Qt.AlignTop
                    spacing: 3
                    Text { text: "Vestibrook"; font.pixelSize: 14; font.bold: true; color: Palette.primary }
                    Text { text: view.menu.subtitle; textFormat: Text.PlainText; font.pixelSize: 11; color: Palette.secondary }
                }
                Item { Layout.fillWidth: true; Layout.minimumWidth: 8 }
                ColumnLayout {
                    Layout.alignment: Qt.AlignTop | Qt.AlignRight
                    spacing: 6
                    LoadingStatusPill { visible: view.menu.showsLoadingPill; Layout.alignment: Qt.AlignRight }
                    StatusPill {
                        visible: !view.menu.showsLoadingPill
                        Layout.alignment: Qt.AlignRight
                        title: view.menu.statusPillTitle
                        neutral: view.menu.statusPillNeutral
                        tint: view.menu.statusPillNeutral ? Palette.secondary : Palette.green
                    }
                    StatusPill {
                        visible: view.menu.showsRefreshingPill
                        Layout.alignment: Qt.AlignRight
                        title: "Refreshing"
                        tint: Palette.blue
                    }
                }
            }
        }

        Flickable {
            id: scroller
            objectName: "popoverScroller"
            Layout.fillWidth: true
            Layout.fillHeight: true
            implicitHeight: usageCard.implicitHeight
            contentWidth: width
            contentHeight: usageCard.implicitHeight
            clip: true
            interactive: contentHeight > height
            boundsBehavior: Flickable.StopAtBounds
            // Shown while the section scrolls, so a cut card reads as more to scroll to.
            ScrollBar.vertical: ScrollBar { policy: scroller.interactive ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }

            Card {
                id: usageCard
                width: scroller.width
                ColumnLayout {
                    spacing: 9
                    Layout.fillWidth: true
                    RowLayout {
                        Layout.fillWidth: true
                        Text { text: "Usage"; font.pixelSize: 11; font.weight: Font.DemiBold; color: Palette.primary }
                        Item { Layout.fillWidth: true }
                    }
                    UsageDetailSkeleton {
                        visible: view.menu.usageState === "skeleton"
                        Layout.fillWidth: true
                    }
                    ColumnLayout {
                        visible: view.menu.usageState === "empty"
                        spacing: 4
                        Layout.fillWidth: true
                        Text { text: "No usage data yet"; font.pixelSize: 11; font.weight: Font.Medium; color: Palette.primary }
                        Text {
                            text: "Vestibrook will show usage after it finds local Claude or Codex data."
                            font.pixelSize: 10; color: Palette.secondary; wrapMode: Text.WordWrap; Layout.fillWidth: true
                        }
                    }
                    Repeater {
                        model: view.menu.usageCards
                        UsageCard { row: model.row; Layout.fillWidth: true }
                    }
                }
            }
        }

        Card {
            Text { text: "Actions"; font.pixelSize: 11; font.weight: Font.DemiBold; color: Palette.primary }
            MenuActionButton {
                visible: view.menu.showsIslandRow
                Layout.fillWidth: true
                title: view.menu.islandVisible ? "Turn Island Off" : "Turn Island On"
                subtitle: view.menu.islandVisible ? "Hide the floating island window" : "Bring the floating island back onscreen"
                symbol: view.menu.islandVisible ? "eye.slash.fill" : "eye.fill"
                active: view.menu.islandVisible
                onClicked: view.menu.toggleIsland()
            }
            MenuActionButton {
                Layout.fillWidth: true
                title: "Pair Mobile"; subtitle: "Open Settings directly to the pairing tab"; symbol: "qrcode"
                onClicked: view.menu.openPairing()
            }
            MenuActionButton {
                Layout.fillWidth: true
                title: "Settings"; subtitle: "Open Vestibrook settings"; symbol: "gearshape"
                onClicked: view.menu.openSettings()
            }
            MenuActionButton {
                visible: view.menu.showsUpdateRow
                enabled: view.menu.canCheckForUpdates
                Layout.fillWidth: true
                title: "Check for Updates"; subtitle: "Look for a newer release for this computer"; symbol: "arrow.down.circle"
            }
            WarningRow { visible: view.menu.showsHooksWarning; text: "Agent hooks cannot reach Vestibrook." }
            WarningRow { visible: view.menu.showsBackendWarning; text: "Supabase is not configured." }
            MenuActionButton {
                Layout.fillWidth: true
                title: "Quit Vestibrook"; subtitle: "Completely terminate the app"; symbol: "power"; tint: Palette.red
                onClicked: view.menu.quit()
            }
        }
    }
}
