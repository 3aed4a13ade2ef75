// The tray icon of a host window (layout element <shellnotifyicon id ico menu tip>): a left
// click minimises the window, or restores and raises it when it is minimised or hidden; a right
// click opens the menu at the cursor with the window as owner. Desktops that restart their tray
// get the icon again from Qt's tray support.
#pragma once

#include <QPoint>
#include <QString>
#include <functional>
#include <memory>

class QSystemTrayIcon;

namespace tarvel::toolkit {

class CHostWnd;
class CMenu;

class CTrayIcon {
public:
    CTrayIcon(CHostWnd* owner, int id, const QString& iconId, const QString& menuId);
    ~CTrayIcon();
    int Id() const { return id_; }
    void SetTip(const QString& tip);
    QString Tip() const;
    // Adds the icon to the desktop's tray; false when the desktop has none (the icon is kept and
    // appears when a tray comes up).
    bool Show();
    void Hide();
    bool IsVisible() const;
    // The tray menu, loaded on first use.
    CMenu* Menu();
    // Runs on the menu each time just before it opens (items that show a state: check marks, texts).
    void SetBeforeMenu(std::function<void(CMenu&)> prepare) { beforeMenu_ = std::move(prepare); }
    // What a click does (the icon's activation calls it).
    void Activate(bool rightButton, const QPoint& globalPos);

private:
    CHostWnd* owner_;
    int id_;
    QString menuId_;
    QSystemTrayIcon* icon_;
    std::unique_ptr<CMenu> menu_;
    std::function<void(CMenu&)> beforeMenu_;
};

}  // namespace tarvel::toolkit
