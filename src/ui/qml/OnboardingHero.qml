import QtQuick
import Vestibrook.Onboarding

// The welcome step: the gathering characters, the name, the tagline, three chips and the start button.
Column {
    id: hero
    required property var flow
    spacing: 24

    OnboardingCanvas {
        width: hero.width
        height: 318
        scene: OnboardingCanvas.Constellation
        time: hero.flow.reduceMotion ? 5.0 : hero.flow.time
        active: hero.flow.showConstellation
        Accessible.name: qsTr("점들이 Vestibrook 고양이, 문어, 유령 캐릭터 모양으로 모입니다")
        Rectangle {
            anchors.bottom: parent.bottom; anchors.bottomMargin: 6
            anchors.horizontalCenter: parent.horizontalCenter
            width: 420; height: 1; radius: 0.5
            color: Qt.rgba(1, 1, 1, 0.06)
        }
    }

    Column {
        width: hero.width
        spacing: 10
        OnboardingControls.RoundedText {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: "Vestibrook"
            font.pixelSize: 58; font.weight: Font.Black
            style: Text.Raised; styleColor: Qt.rgba(0, 0, 0, 0.9)
        }
        OnboardingControls.RoundedText {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: qsTr("AI 코딩 에이전트를 한 화면에.")
            font.pixelSize: 20; font.weight: Font.DemiBold
            color: Qt.rgba(1, 1, 1, 0.9)
        }
        OnboardingControls.RoundedText {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            lineHeight: 1.2
            text: qsTr("Claude Code · Codex · Gemini 세션을 실시간으로 추적하고,\niPhone으로 이어서 확인합니다.")
            font.pixelSize: 15; font.weight: Font.Medium
            color: Qt.rgba(1, 1, 1, 0.62)
        }
    }

    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 10
        Repeater {
            model: [["waveform.path.ecg", "실시간 세션"], ["iphone.and.arrow.forward", "원격 모니터링"], ["bell.badge", "완료 알림"]]
            Rectangle {
                width: chip.implicitWidth + 28
                height: chip.implicitHeight + 18
                radius: height / 2
                color: Qt.rgba(1, 1, 1, 0.06)
                border.width: 1
                border.color: Qt.rgba(1, 1, 1, 0.1)
                OnboardingControls.IconTitlePair {
                    id: chip
                    anchors.centerIn: parent
                    spacing: 8
                    symbol: modelData[0]; title: modelData[1]
                    iconSize: 12; titleSize: 13
                    tint: Qt.rgba(1, 1, 1, 0.82)
                }
            }
        }
    }

    Item {
        width: hero.width
        height: start.height + 4
        OnboardingControls.PrimaryPill {
            id: start
            anchors.bottom: parent.bottom
            anchors.horizontalCenter: parent.horizontalCenter
            title: "시작하기"
            onClicked: hero.flow.heroStartAction()
        }
    }
}
