import QtQuick
import "Palette.js" as Palette

// The Accessibility step: why the permission matters, whether it is granted, and the request.
Column {
    id: step
    required property var flow
    property bool pulsing
    readonly property bool granted: flow.accessibilityGranted
    readonly property color stateColor: granted ? Palette.onboardingGreen : Palette.onboardingSky
    spacing: 22

    Column {
        width: step.width
        spacing: 8
        OnboardingControls.RoundedText {
            width: parent.width; horizontalAlignment: Text.AlignHCenter
            text: qsTr("먼저 권한을 허용하세요")
            font.pixelSize: 30; font.bold: true
        }
        OnboardingControls.RoundedText {
            width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap
            text: qsTr("권한 승인/거절과 터미널 포커싱이 먼저 준비되어야 세션 상태가 정확하게 표시됩니다.")
            font.pixelSize: 15; font.weight: Font.Medium
            color: Qt.rgba(1, 1, 1, 0.66)
        }
    }

    OnboardingControls.Card {
        width: Math.min(step.width, 760)
        anchors.horizontalCenter: parent.horizontalCenter
        Item {
            width: parent.width
            height: Math.max(76, texts.height)
            Rectangle {
                id: tile
                width: 76; height: 76; radius: 18
                anchors.verticalCenter: parent.verticalCenter
                color: Palette.alpha(step.stateColor, 0.18)
                Symbol {
                    anchors.centerIn: parent
                    name: step.granted ? "checkmark.shield.fill" : "lock.shield.fill"
                    size: 32
                    tint: step.stateColor
                }
            }
            Column {
                id: texts
                anchors.left: tile.right; anchors.leftMargin: 18
                anchors.right: settingsButton.visible ? settingsButton.left : parent.right
                anchors.rightMargin: settingsButton.visible ? 18 : 0
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Row {
                    spacing: 8
                    OnboardingControls.PulsingDot {
                        anchors.verticalCenter: parent.verticalCenter
                        color: step.stateColor; pulsing: step.pulsing
                    }
                    OnboardingControls.RoundedText {
                        text: step.granted ? qsTr("접근성 권한 허용됨") : qsTr("접근성 권한 필요")
                        font.pixelSize: 16; font.bold: true
                    }
                }
                OnboardingControls.RoundedText {
                    width: parent.width; wrapMode: Text.Wrap
                    text: qsTr("시스템 설정에서 Vestibrook를 허용하면 앱이 권한 요청을 가장 먼저 처리하고, 승인 후 세션 스캔을 다시 시작합니다.")
                    font.pixelSize: 13; font.weight: Font.Medium
                    color: Qt.rgba(1, 1, 1, 0.62)
                }
            }
            OnboardingControls.IconPill {
                id: settingsButton
                visible: !step.granted
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                symbol: "gearshape.fill"
                title: "시스템 설정 열기"
                onClicked: step.flow.requestAccessibilityFromOnboarding()
            }
        }
    }

    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 12
        OnboardingControls.SecondaryPill {
            anchors.verticalCenter: parent.verticalCenter
            title: "이전"
            onClicked: step.flow.back()
        }
        OnboardingControls.PrimaryPill {
            title: step.granted ? "다음 단계" : "권한 허용"
            onClicked: step.granted ? step.flow.continueToPairing() : step.flow.requestAccessibilityFromOnboarding()
        }
    }
}
