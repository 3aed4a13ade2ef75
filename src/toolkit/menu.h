// Pop-up menus from menu resources ("SMENU:menu_tray_login"):
//   <menuRoot trCtx=".." itemHeight="26" minWidth="126" maxWidth="300">
//     <item id="1">Connect</item>
//     <item id="2" text="Sub menu"><item id="19" height="390"><listview name=".."/></item></item>
//     <item id="3"><text name="..">Hosted text</text></item>
//     <item id="4" check="1">Check item</item>
//   </menuRoot>
// An item with sub-items opens them beside it; an item may host controls (a list view); a check
// item shows a box ticked while its control is checked (SetCheck on ItemById before TrackPopup).
// A click on a plain item closes the menu and sends its id to the owner's menu-command handlers.
#pragma once

#include <QPoint>
#include <QPointer>
#include <QString>
#include <vector>

#include "toolkit/control.h"
#include "toolkit/xml_node.h"

class QKeyEvent;

namespace tarvel::toolkit {

class CHostWnd;
class CMenuPopup;

class CMenu {
public:
    CMenu();
    ~CMenu();
    CMenu(const CMenu&) = delete;
    CMenu& operator=(const CMenu&) = delete;

    // Builds every level (hidden); false when the resource cannot be read.
    bool LoadMenu(const QString& id);
    bool IsLoaded() const { return !levels_.empty(); }
    // Controls hosted in items, at any level (the list view of a sub-item).
    CControl* FindChildByName(const QString& name) const;
    template <class T>
    T* FindChildByName2(const QString& name) const {
        return dynamic_cast<T*>(FindChildByName(name));
    }
    // The item control with this id, at any level.
    CControl* ItemById(int id) const;
    // Shows the menu with its top-left corner at a screen point (kept on the screen); returns
    // at once. Texts are translated in the menu's context when it opens.
    void TrackPopup(const QPoint& globalPos, CHostWnd* owner);
    // Closes every level (a click in a hosted list ends the menu this way).
    void Close();
    bool IsOpen() const;
    // Whether a screen point lies on one of the open levels.
    bool ContainsScreenPoint(const QPoint& global) const;
    // The window of a level (0 = top), nullptr when absent.
    QWidget* LevelWidget(int level) const;
    const QString& Context() const { return context_; }

    // Used by the menu's levels.
    void ItemClicked(CControl* item);
    void ItemHovered(CControl* item);
    // Keyboard in a level: Up/Down/Home/End move the current item, Right opens its sub-items,
    // Left or Escape closes a sub-level (Escape the whole menu at the top), a letter moves to the
    // next item that starts with it; Enter and Space press the current item. False: not taken.
    bool HandleKey(CMenuPopup* level, QKeyEvent* event);

private:
    CMenuPopup* BuildLevel(const CXmlNode& node, int depth);
    // Widens a level to its items' texts as they read now: a text set or translated after the menu
    // was built (a port number, the other language) is not cut off.
    void FitToTexts(CMenuPopup* level);
    void OpenSubmenu(CControl* item);

    QString context_;
    int itemHeight_ = 26;
    int minWidth_ = 0;
    int maxWidth_ = 10000;
    std::vector<QPointer<CMenuPopup>> levels_;
    QPointer<CHostWnd> owner_;
};

}  // namespace tarvel::toolkit
