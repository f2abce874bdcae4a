import QtQuick
import "Palette.js" as Palette

// The last step: what the local scan found, a rescan, and the start of the app.
Column {
    id: step
    required property var flow
    spacing: 20

    Column {
        width: step.width
        spacing: 8
        OnboardingControls.RoundedText {
            width: parent.width; horizontalAlignment: Text.AlignHCenter
            text: qsTr("준비 완료")
            font.pixelSize: 30; font.bold: true
        }
        OnboardingControls.RoundedText {
            width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap
            text: qsTr("최근 로컬 세션을 스캔했습니다. 지금 바로 확인할 수 있습니다.")
            font.pixelSize: 15; font.weight: Font.Medium
            color: Qt.rgba(1, 1, 1, 0.62)
        }
    }

    Row {
        visible: step.flow.isScanning
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 10
        PixelGridLoading {
            anchors.verticalCenter: parent.verticalCenter
            size: 15; color: Qt.rgba(1, 1, 1, 0.82); inactiveColor: Qt.rgba(1, 1, 1, 0.14); preset: "waveLeftRight"
        }
        OnboardingControls.RoundedText {
            text: qsTr("스캔 중"); font.pixelSize: 12; font.weight: Font.DemiBold
            color: Qt.rgba(1, 1, 1, 0.66)
        }
    }

    Row {
        id: cards
        width: step.width
        spacing: 14
        Repeater {
            model: step.flow.agentCards
            Item {
                width: (cards.width - 28) / 3
                height: 150
                OnboardingControls.Card {
                    id: card
                    readonly property color accent: Palette.onboarding(modelData.accent)
                    // One size for the three, so that their lines share one baseline.
                    anchors.fill: parent
                    Column {
                        width: parent.width
                        spacing: 10
                        Row {
                            spacing: 8
                            AgentLogo { agent: modelData.name; size: 14; anchors.verticalCenter: parent.verticalCenter }
                            OnboardingControls.RoundedText {
                                text: modelData.name; font.pixelSize: 13; font.weight: Font.DemiBold
                                color: Qt.rgba(1, 1, 1, 0.78)
                            }
                        }
                        Item {
                            width: parent.width
                            height: count.implicitHeight
                            OnboardingControls.RoundedText {
                                id: count
                                visible: !modelData.comingSoon
                                text: modelData.value; font.pixelSize: 40; font.bold: true
                            }
                            OnboardingControls.RoundedText {
                                visible: modelData.comingSoon
                                anchors.baseline: count.baseline
                                width: parent.width; elide: Text.ElideRight
                                fontSizeMode: Text.HorizontalFit; minimumPixelSize: 18
                                text: modelData.value; font.pixelSize: 24; font.bold: true
                                color: card.accent
                            }
                        }
                        Row {
                            visible: modelData.showsActive
                            spacing: 6
                            Rectangle {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 6; height: 6; radius: 3; color: Palette.onboardingGreen
                            }
                            OnboardingControls.RoundedText {
                                text: modelData.footer; font.pixelSize: 12; font.weight: Font.Medium; color: card.accent
                            }
                        }
                        OnboardingControls.RoundedText {
                            visible: !modelData.showsActive && modelData.footer !== ""
                            text: modelData.footer; font.pixelSize: 12; font.weight: Font.Medium
                            color: Qt.rgba(1, 1, 1, 0.45)
                        }
                    }
                }
            }
        }
    }

    OnboardingControls.Card {
        width: Math.min(step.width, 760)
        anchors.horizontalCenter: parent.horizontalCenter
        Row {
            spacing: 14
            Rectangle {
                width: 40; height: 40; radius: 10
                color: Qt.rgba(1, 1, 1, 0.08)
                Symbol { anchors.centerIn: parent; name: "folder.fill"; size: 18; tint: Qt.rgba(1, 1, 1, 0.75) }
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 3
                OnboardingControls.RoundedText {
                    text: step.flow.summaryText; font.pixelSize: 15; font.weight: Font.DemiBold
                }
                OnboardingControls.RoundedText {
                    text: qsTr("Dynamic Island에서 바로 이어서 볼 수 있습니다.")
                    font.pixelSize: 13; font.weight: Font.Medium
                    color: Qt.rgba(1, 1, 1, 0.58)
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
        OnboardingControls.SecondaryPill {
            anchors.verticalCenter: parent.verticalCenter
            title: "다시 스캔"
            onClicked: step.flow.startLocalSessionScan()
        }
        OnboardingControls.PrimaryPill {
            title: "Vestibrook 시작"
            onClicked: step.flow.start()
        }
    }
}
