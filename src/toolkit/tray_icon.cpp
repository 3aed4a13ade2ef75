/*
 * Puts an icon in the system tray and turns clicks on it into actions on the owner window. The
 * activated signal leads to Activate, which opens the menu for a context click and otherwise
 * switches the owner between minimized and restored. The owner must outlive this object, as clicks
 * act on it directly.
 */
#include "toolkit/tray_icon.h"

#include <QCursor>
#include <QSystemTrayIcon>

#include "toolkit/host_window.h"
#include "toolkit/menu.h"
#include "toolkit/resources.h"

namespace tarvel::toolkit {

CTrayIcon::CTrayIcon(CHostWnd* owner, int id, const QString& iconId, const QString& menuId)
    : owner_(owner), id_(id), menuId_(menuId), icon_(new QSystemTrayIcon(owner)) {
    icon_->setIcon(LoadIconResource(iconId));
    QObject::connect(icon_, &QSystemTrayIcon::activated, icon_, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) Activate(false, QCursor::pos());
        if (reason == QSystemTrayIcon::Context) Activate(true, QCursor::pos());
    });
}

CTrayIcon::~CTrayIcon() = default;

void CTrayIcon::SetTip(const QString& tip) { icon_->setToolTip(tip); }

QString CTrayIcon::Tip() const { return icon_->toolTip(); }

bool CTrayIcon::Show() {
    icon_->show();
    // Tells whether the desktop has a tray, not whether the icon itself appeared.
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void CTrayIcon::Hide() { icon_->hide(); }

bool CTrayIcon::IsVisible() const { return icon_->isVisible(); }

CMenu* CTrayIcon::Menu() {
    // The menu is loaded on first use and kept. A failed load resets it, so the next call tries
    // again.
    if (!menu_) {
        menu_ = std::make_unique<CMenu>();
        if (!menu_->LoadMenu(menuId_)) menu_.reset();
    }
    return menu_.get();
}

void CTrayIcon::Activate(bool rightButton, const QPoint& globalPos) {
    if (rightButton) {
        if (CMenu* menu = Menu()) {
            // Runs before each popup, so the callback can adjust the menu while it is still
            // closed.
            if (beforeMenu_) beforeMenu_(*menu);
            menu->TrackPopup(globalPos, owner_);
        }
        return;
    }
    if (owner_->IsMinimizedOrHidden()) {
        owner_->RestoreAndRaise();
    } else {
        owner_->Minimize();
    }
}

}  // namespace tarvel::toolkit
