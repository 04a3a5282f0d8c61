// The strip of the main window's tabs as the player meets it: each tab drawn as a button with
// its caption and, when it may close, a close button that lights up under the mouse; the title
// as a hint; a right click's menu to reload, close or copy the address.
#pragma once

#include <QPixmap>
#include <cstdint>

class QAction;
class QMenu;
class QPainter;
class QRect;

namespace velm {

class TTab;
class TTabList;

class TTabStripControl {
 public:
  // Takes over the strip of the list's page control until it goes.
  TTabStripControl(TTabList& list, const QPixmap& hotCloseImage, const QPixmap& closeImage);
  ~TTabStripControl();
  TTabStripControl(const TTabStripControl&) = delete;
  TTabStripControl& operator=(const TTabStripControl&) = delete;

  // The strip's handlers (coordinates of the strip).
  void DrawTab(QPainter& painter, int index, const QRect& rect, bool active);
  void MouseMove(int x, int y);
  void MouseLeave();
  void MouseUp(int x, int y);
  void MouseDown(int button, int x, int y);

  int HoverIndex() const { return fHoverIndex; }
  bool HoverOnClose() const { return fHoverOnClose; }
  QMenu* TabMenu() const { return fTabMenu; }
  QAction* miRefresh = nullptr;
  QAction* miClose = nullptr;
  QAction* miCopyLink = nullptr;

 private:
  void CreateTabMenu();
  void MenuCommand(void (TTab::*command)());

  TTabList& fList;
  QPixmap fHotCloseImage;
  QPixmap fCloseImage;
  QMenu* fTabMenu = nullptr;
  int fHoverIndex = -1;
  bool fHoverOnClose = false;
  // The tab the menu was opened on, by id: it may close while the menu is up.
  int32_t fMenuTabId = 0;
};

}  // namespace velm
