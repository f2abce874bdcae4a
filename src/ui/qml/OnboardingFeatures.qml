import QtQuick
import "Palette.js" as Palette

// The feature tour: what pairing gives, the supported agents, and the way on to the scan.
Column {
    id: step
    required property var flow
    spacing: 22

    Column {
        width: step.width
        spacing: 8
        OnboardingControls.RoundedText {
            width: parent.width; horizontalAlignment: Text.AlignHCenter
            text: qsTr("한 번 연결하면")
            font.pixelSize: 30; font.bold: true
        }
        OnboardingControls.RoundedText {
            width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap
            text: qsTr("어디서나 에이전트의 흐름을 지켜볼 수 있습니다.")
            font.pixelSize: 15; font.weight: Font.Medium
            color: Qt.rgba(1, 1, 1, 0.62)
        }
    }

    Row {
        id: cards
        width: step.width
        spacing: 16
        Repeater {
            model: [
                ["eye.fill", "실시간 모니터링", "실행 중인 세션과 토큰 사용량, 도구 호출을 실시간으로 확인합니다.", "green"],
                ["checkmark.shield.fill", "원격 권한 승인", "파일 수정과 명령 실행 요청을 iPhone에서 즉시 승인하거나 거절합니다.", "orange"],
                ["bell.badge.fill", "완료 푸시 알림", "에이전트 응답이 끝나면 푸시 알림으로 즉시 알려드립니다.", "sky"]
            ]
            OnboardingControls.Card {
                id: card
                readonly property color accent: Palette.onboarding(modelData[3])
                width: (cards.width - 32) / 3
                Column {
                    width: parent.width
                    spacing: 14
                    Rectangle {
                        width: 50; height: 50; radius: 14
                        color: Palette.alpha(card.accent, 0.18)
                        border.width: 1; border.color: Palette.alpha(card.accent, 0.45)
                        Symbol { anchors.centerIn: parent; name: modelData[0]; size: 22; tint: card.accent }
                    }
                    OnboardingControls.RoundedText { text: modelData[1]; font.pixelSize: 18; font.bold: true }
                    OnboardingControls.RoundedText {
                        width: parent.width; wrapMode: Text.Wrap
                        text: modelData[2]
                        font.pixelSize: 14; font.weight: Font.Medium
                        color: Qt.rgba(1, 1, 1, 0.7)
                    }
                }
            }
        }
    }

    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        topPadding: 2
        spacing: 10
        Repeater {
            model: [["Claude Code", "orange"], ["Codex", "purple"], ["Gemini CLI", "blue"]]
            Rectangle {
                readonly property color accent: Palette.onboarding(modelData[1])
                width: badge.implicitWidth + 28; height: badge.implicitHeight + 16
                radius: height / 2
                color: Qt.rgba(1, 1, 1, 0.05)
                border.width: 1; border.color: Palette.alpha(accent, 0.3)
                Row {
                    id: badge
                    anchors.centerIn: parent
                    spacing: 8
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 8; height: 8; radius: 4; color: parent.parent.accent
                    }
                    OnboardingControls.RoundedText {
                        text: modelData[0]; font.pixelSize: 13; font.weight: Font.DemiBold
                        color: Qt.rgba(1, 1, 1, 0.82)
                    }
                }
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
            title: "세션 스캔"
            onClicked: step.flow.continueToScan()
        }
    }
}
