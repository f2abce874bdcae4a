import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import QtQuick.Templates as T
import "Palette.js" as Palette

// Pairing with the phone: QR code and code while not paired, the paired account after, bound
// to a PairingPanelModel.
ColumnLayout {
    id: panel
    required property var pairing
    spacing: 10

    component AccountRow: ColumnLayout {
        property string title
        property string value
        spacing: 2
        Layout.fillWidth: true
        Text { text: title; textFormat: Text.PlainText; font.pixelSize: 10; font.weight: Font.DemiBold; color: Palette.secondary }
        TextEdit {
            text: value; textFormat: TextEdit.PlainText; readOnly: true; selectByMouse: true
            font.pixelSize: 12; color: Palette.primary; wrapMode: TextEdit.Wrap; Layout.fillWidth: true
            Layout.maximumHeight: font.pixelSize * 2.6; clip: true
        }
    }

    Component.onCompleted: pairing.appear()

    RowLayout {
        Layout.fillWidth: true
        Text { text: Palette.glyph("iphone") + "  Mobile Pairing"; font.pixelSize: 12; font.weight: Font.DemiBold; color: Palette.primary }
        Item { Layout.fillWidth: true }
    }

    // Paired
    ColumnLayout {
        visible: panel.pairing.block === "paired"
        spacing: 8
        Layout.fillWidth: true
        Text { Layout.alignment: Qt.AlignHCenter; text: Palette.glyph("checkmark.circle.fill"); font.pixelSize: 44; color: Palette.green }
        Text { Layout.alignment: Qt.AlignHCenter; text: "Paired"; font.pixelSize: 11; color: Palette.green }
        AccountRow { title: "Connected device"; value: panel.pairing.deviceText }
        AccountRow { title: "Account"; value: panel.pairing.accountText }
        AccountRow { visible: panel.pairing.accountNameText !== ""; title: "Account name"; value: panel.pairing.accountNameText }
        Button {
            text: panel.pairing.disconnectTitle
            enabled: !panel.pairing.disconnecting
            palette.buttonText: Palette.red
            onClicked: panel.pairing.askToDisconnect()
        }
        // A failed disconnect leaves the pairing in place; say why.
        Text {
            visible: panel.pairing.error !== ""
            text: panel.pairing.error; textFormat: Text.PlainText
            font.pixelSize: 10; color: Palette.orange; wrapMode: Text.WordWrap; Layout.fillWidth: true
        }
    }

    // No backend to pair with
    ColumnLayout {
        visible: panel.pairing.block === "unconfigured"
        spacing: 10
        Layout.fillWidth: true
        Text { text: Palette.glyph("exclamationmark.triangle"); font.pixelSize: 24; color: Palette.orange }
        TextEdit {
            text: panel.pairing.setupText; textFormat: TextEdit.PlainText; readOnly: true; selectByMouse: true
            font.pixelSize: 10; color: Palette.secondary; wrapMode: TextEdit.Wrap
            Layout.fillWidth: true
        }
    }

    // Code: every part at the leading edge, in line with the header and the button below
    ColumnLayout {
        visible: panel.pairing.block === "code"
        spacing: 10
        Layout.fillWidth: true
        Rectangle {
            visible: panel.pairing.qrSource !== ""
            width: 160; height: 160; radius: 12
            color: Qt.rgba(1, 1, 1, 0.98)
            clip: true
            Image {
                anchors.fill: parent
                source: panel.pairing.block === "code" ? panel.pairing.qrSource : ""
                sourceSize: Qt.size(320, 320)
                smooth: true
                mipmap: true
                fillMode: Image.PreserveAspectFit
            }
        }
        TextEdit {
            visible: panel.pairing.shortCode !== ""
            Layout.topMargin: 8
            text: panel.pairing.shortCode; textFormat: TextEdit.PlainText; readOnly: true; selectByMouse: true
            font.family: "DejaVu Sans Mono"; font.pixelSize: 28; font.weight: Font.DemiBold; font.letterSpacing: 4
            color: Palette.primary
        }
        Button {
            visible: panel.pairing.qrSource !== ""
            Layout.topMargin: 4
            text: "Copy URL"
            onClicked: panel.pairing.copyPairingURL()
        }
        Text {
            text: panel.pairing.qrSource !== "" ? "Scan with the Vestibrook phone app" : "Type the code into the Vestibrook phone app"
            font.pixelSize: 10; color: Palette.secondary
        }
    }

    // Progress
    ColumnLayout {
        visible: panel.pairing.block === "progress"
        spacing: 10
        PixelGridLoading { size: 16; color: Palette.secondary; inactiveColor: Qt.rgba(1, 1, 1, 0.14); preset: "spiralClockwise" }
        Text { text: "Generating..."; font.pixelSize: 10; color: Palette.secondary }
    }

    // Error
    ColumnLayout {
        visible: panel.pairing.block === "error"
        spacing: 10
        Layout.fillWidth: true
        Text { text: Palette.glyph("exclamationmark.triangle"); font.pixelSize: 24; color: Palette.orange }
        Text {
            text: panel.pairing.error; textFormat: Text.PlainText
            font.pixelSize: 10; color: Palette.secondary; wrapMode: Text.WordWrap; horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
    }

    Button {
        visible: panel.pairing.showsGenerateButton
        enabled: !panel.pairing.generating
        text: "\u21BB " + panel.pairing.generateTitle
        palette.buttonText: Palette.orange
        onClicked: panel.pairing.requestPairingCode()
    }

    Connections {
        target: panel.pairing
        function onChanged() {
            if (panel.pairing.showDisconnectConfirmation !== confirmation.opened)
                panel.pairing.showDisconnectConfirmation ? confirmation.open() : confirmation.close()
        }
    }

    Dialog {
        id: confirmation
        objectName: "disconnectConfirmation"
        title: "Disconnect this computer?"
        modal: true
        // Centred in the window, not in the panel that declares it.
        anchors.centerIn: T.Overlay.overlay
        standardButtons: Dialog.Cancel
        onRejected: panel.pairing.cancelDisconnect()
        onClosed: panel.pairing.cancelDisconnect()
        ColumnLayout {
            spacing: 12
            Label {
                text: "The paired phone will stop receiving updates from this computer until you pair again."
                wrapMode: Text.WordWrap
                Layout.maximumWidth: 320
            }
            Button {
                text: "Disconnect"
                palette.buttonText: Palette.red
                onClicked: panel.pairing.confirmDisconnect()
            }
        }
    }
}
