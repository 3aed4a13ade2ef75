/*
 * Shows a modal QMessageBox described by a Win32-style bit mask and turns the pressed button back
 * into a numeric id. The button labels come from the translator rather than from Qt.
 */
#include "toolkit/message_box.h"

#include <QAbstractButton>
#include <QMessageBox>

#include "toolkit/host_window.h"
#include "toolkit/translator.h"

namespace tarvel::toolkit {

int MessageBox(QWidget* owner, const QString& text, const QString& caption, unsigned type) {
    QMessageBox box(owner);
    box.setText(text);
    box.setWindowTitle(caption);
    // The mask has separate fields: bits 4 to 7 pick the icon, bits 0 to 3 the buttons. For 0x124
    // that means the question icon, Yes and No, with 0x100 making No the default.
    switch (type & 0xF0) {
        case kMbIconError: box.setIcon(QMessageBox::Critical); break;
        case kMbIconQuestion: box.setIcon(QMessageBox::Question); break;
        case kMbIconWarning: box.setIcon(QMessageBox::Warning); break;
        case kMbIconInformation: box.setIcon(QMessageBox::Information); break;
        default: break;
    }
    switch (type & 0xF) {
        case kMbOkCancel: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
        case kMbYesNo: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
        default: box.setStandardButtons(QMessageBox::Ok); break;
    }
    const auto tr = [](const char* text) {
        return CTranslatorManager::Instance().Tr(QStringLiteral("common"), QString::fromLatin1(text));
    };
    const std::pair<QMessageBox::StandardButton, const char*> labels[] = {
        {QMessageBox::Ok, "OK"}, {QMessageBox::Cancel, "Cancel"}, {QMessageBox::Yes, "Yes"}, {QMessageBox::No, "No"}};
    // All four labels are tried; button() returns null for those the box does not have.
    for (const auto& [which, label] : labels) {
        if (QAbstractButton* button = box.button(which)) button->setText(tr(label));
    }
    if ((type & 0xF) == kMbYesNo) box.setDefaultButton((type & kMbDefaultNo) ? QMessageBox::No : QMessageBox::Yes);
    box.setAccessibleName(caption);
    switch (box.exec()) {
        case QMessageBox::Cancel: return kIdCancel;
        case QMessageBox::Yes: return kIdYes;
        case QMessageBox::No: return kIdNo;
        default: return kIdOk;
    }
}

}  // namespace tarvel::toolkit
