import QtQuick
import "Palette.js" as Palette

// The pairing step: the QR code and code of the current request, preparing, connected, or what
// to set up first when there is no backend.
Column {
    id: step
    required property var flow
    property bool pulsing
    readonly property var pairing: flow.pairing
    spacing: 18

    Column {
        width: step.width
        spacing: 8
        OnboardingControls.RoundedText {
            width: parent.width; horizontalAlignment: Text.AlignHCenter
            text: qsTr("iPhone과 연결")
            font.pixelSize: 30; font.bold: true
        }
        OnboardingControls.RoundedText {
            width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap
            text: qsTr("iPhone에서 Vestibrook 앱을 열고, QR을 스캔하거나 8자리 코드를 입력하세요.")
            font.pixelSize: 15; font.weight: Font.Medium
            color: Qt.rgba(1, 1, 1, 0.66)
        }
    }

    OnboardingControls.Card {
        width: Math.min(step.width, 760)
        anchors.horizontalCenter: parent.horizontalCenter

        // Connected
        Row {
            visible: step.pairing.cardState === "connected"
            height: visible ? 200 : 0
            spacing: 20
            Item {
                width: 88; height: 88
                anchors.verticalCenter: parent.verticalCenter
                Rectangle {
                    anchors.fill: parent; radius: 44
                    color: Palette.alpha(Palette.onboardingGreen, 0.2)
                    border.width: 1; border.color: Palette.alpha(Palette.onboardingGreen, 0.5)
                }
                Symbol { anchors.centerIn: parent; name: "checkmark.circle.fill"; size: 52; tint: Palette.onboardingGreen }
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                OnboardingControls.RoundedText { text: "연결 완료"; font.pixelSize: 22; font.bold: true }
                OnboardingControls.RoundedText {
                    text: step.pairing.deviceText
                    font.pixelSize: 14; font.weight: Font.Medium; color: Qt.rgba(1, 1, 1, 0.7)
                }
                Text {
                    visible: text !== ""
                    text: step.pairing.emailText; textFormat: Text.PlainText
                    font.family: Palette.monoFont; font.pixelSize: 12; font.weight: Font.Medium
                    color: Qt.rgba(1, 1, 1, 0.45)
                }
            }
        }

        // Code
        Item {
            visible: step.pairing.cardState === "code"
            width: parent.width
            height: visible ? Math.max(200, qrColumn.height, codePanel.height) : 0
            Column {
                id: qrColumn
                visible: step.pairing.qrSource !== ""
                width: visible ? implicitWidth : 0
                spacing: 10
                Rectangle {
                    width: 200; height: 200; radius: 18
                    color: "white"
                    Image {
                        anchors.centerIn: parent
                        width: 180; height: 180
                        smooth: false
                        source: step.pairing.cardState === "code" ? step.pairing.qrSource : ""
                        sourceSize: Qt.size(320, 320)
                        Accessible.name: "Pairing QR code"
                    }
                }
                OnboardingControls.IconTitlePair {
                    anchors.horizontalCenter: parent.horizontalCenter
                    symbol: "qrcode.viewfinder"; title: "QR 스캔"
                    iconSize: 11; titleSize: 12
                    tint: Qt.rgba(1, 1, 1, 0.58)
                }
            }
            Rectangle {
                id: divider
                visible: qrColumn.visible
                x: visible ? qrColumn.width + 24 : 0
                width: 1; height: parent.height
                color: Qt.rgba(1, 1, 1, 0.08)
                Rectangle {
                    anchors.centerIn: parent
                    width: orText.implicitWidth + 16; height: orText.implicitHeight + 12
                    radius: height / 2
                    color: Qt.rgba(0.01, 0.02, 0.06, 1)
                    OnboardingControls.RoundedText {
                        id: orText
                        anchors.centerIn: parent
                        text: "또는"; font.pixelSize: 11; font.weight: Font.DemiBold
                        color: Qt.rgba(1, 1, 1, 0.42)
                    }
                }
            }
            Column {
                id: codePanel
                anchors.left: divider.visible ? divider.right : parent.left
                anchors.leftMargin: divider.visible ? 24 : 0
                anchors.right: parent.right
                spacing: 12
                Row {
                    spacing: 8
                    OnboardingControls.PulsingDot {
                        anchors.verticalCenter: parent.verticalCenter
                        color: Palette.onboardingSky; pulsing: step.pulsing
                    }
                    OnboardingControls.RoundedText {
                        text: "연결 대기 중"; font.pixelSize: 12; font.weight: Font.DemiBold
                        color: Qt.rgba(1, 1, 1, 0.72)
                    }
                }
                OnboardingControls.RoundedText {
                    text: "8자리 코드"; font.pixelSize: 12; font.weight: Font.DemiBold
                    color: Qt.rgba(1, 1, 1, 0.48)
                }
                TextEdit {
                    text: step.pairing.codeText; textFormat: TextEdit.PlainText
                    readOnly: true; selectByMouse: step.pairing.hasCode
                    font.family: Palette.monoFont; font.pixelSize: 34; font.bold: true; font.letterSpacing: 2
                    color: Qt.rgba(1, 1, 1, step.pairing.hasCode ? 1 : 0.25)
                }
                Row {
                    spacing: 8
                    OnboardingControls.IconPill {
                        symbol: step.pairing.copiedCode ? "checkmark" : "doc.on.doc"
                        title: step.pairing.copiedCode ? "복사됨" : "코드"
                        onClicked: step.pairing.copyPairingCode()
                    }
                    OnboardingControls.IconPill {
                        visible: step.pairing.link !== ""
                        symbol: step.pairing.copiedURL ? "checkmark" : "link"
                        title: step.pairing.copiedURL ? "복사됨" : "URL"
                        onClicked: step.pairing.copyPairingURL()
                    }
                    OnboardingControls.IconPill {
                        symbol: "arrow.clockwise"; title: "재생성"
                        onClicked: step.pairing.launchPairingRequestTask()
                    }
                }
                TextEdit {
                    visible: step.pairing.link !== ""
                    width: parent.width
                    text: step.pairing.link; textFormat: TextEdit.PlainText
                    readOnly: true; selectByMouse: true; wrapMode: TextEdit.WrapAnywhere
                    font.family: Palette.monoFont; font.pixelSize: 11; font.weight: Font.Medium
                    color: Qt.rgba(1, 1, 1, 0.38)
                    height: Math.min(implicitHeight, font.pixelSize * 2.8); clip: true
                }
            }
        }

        // No backend to pair with
        Column {
            visible: step.pairing.cardState === "unconfigured"
            width: parent.width
            spacing: 10
            Row {
                spacing: 10
                Symbol { anchors.verticalCenter: parent.verticalCenter; name: "exclamationmark.triangle.fill"; size: 18; tint: Qt.rgba(1, 0.8, 0.3, 0.95) }
                OnboardingControls.RoundedText {
                    text: "먼저 백엔드를 설정해야 합니다"; font.pixelSize: 17; font.weight: Font.DemiBold
                    color: Qt.rgba(1, 1, 1, 0.92)
                }
            }
            OnboardingControls.RoundedText {
                width: parent.width; wrapMode: Text.Wrap
                text: "iPhone과 연결하려면 Vestibrook이 사용할 백엔드가 필요합니다. 환경 변수 VESTIBROOK_BACKEND_URL에 "
                      + "프로젝트 주소를, VESTIBROOK_BACKEND_KEY에 anon 키를 넣고 Vestibrook을 다시 시작하세요. "
                      + "찾는 방법은 설정 안내서(supabase/README.md)에 있습니다. 지금은 '나중에'를 눌러 계속할 수 있습니다."
                font.pixelSize: 13; font.weight: Font.Medium
                color: Qt.rgba(1, 1, 1, 0.66)
            }
            Text {
                width: parent.width; wrapMode: Text.Wrap
                text: step.pairing.setupProblem; textFormat: Text.PlainText
                font.family: Palette.monoFont; font.pixelSize: 11; font.weight: Font.Medium
                color: Qt.rgba(1, 0.55, 0.45, 0.9)
            }
        }

        // Preparing
        Item {
            visible: step.pairing.cardState === "preparing"
            width: parent.width
            height: visible ? 200 : 0
            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                spacing: 12
                Row {
                    spacing: 14
                    PixelGridLoading {
                        anchors.verticalCenter: parent.verticalCenter
                        size: 22; color: Qt.rgba(1, 1, 1, 0.9); inactiveColor: Qt.rgba(1, 1, 1, 0.14); preset: "centerOut"
                    }
                    Column {
                        spacing: 4
                        OnboardingControls.RoundedText {
                            text: "페어링 코드 준비 중"; font.pixelSize: 15; font.weight: Font.DemiBold
                            color: Qt.rgba(1, 1, 1, 0.92)
                        }
                        OnboardingControls.RoundedText {
                            text: step.pairing.error !== "" ? step.pairing.error : "잠시만 기다려주세요."
                            font.pixelSize: 13; font.weight: Font.Medium
                            color: step.pairing.error !== "" ? Qt.rgba(1, 0.27, 0.23, 0.9) : Qt.rgba(1, 1, 1, 0.56)
                        }
                    }
                }
                OnboardingControls.IconPill {
                    visible: step.pairing.error !== ""
                    symbol: "arrow.clockwise"; title: "다시 생성"
                    onClicked: step.pairing.launchPairingRequestTask()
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
            title: step.pairing.continueTitle
            onClicked: step.flow.continueToFeatures()
        }
    }
}
