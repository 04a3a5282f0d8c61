/*
 * Gives the page control's strip the tab list's look and mouse behaviour: the constructor installs
 * the handlers, and the destructor clears them and deletes the context menu. It tracks the tab
 * under the mouse and whether the mouse is over that tab's close zone, redraws on any change, and
 * sets the hint to the tab's title. Releasing the button over a closable tab's close zone closes
 * that tab. A right click selects the tab and pops up a menu whose commands find the tab again by
 * its id.
 */
#include "ui/browser/TabStripControl.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QMenu>
#include <QPainter>
#include <QPalette>

#include "platform/Encoding.h"
#include "ui/browser/PageControl.h"
#include "ui/browser/TabList.h"

namespace velm {

TTabStripControl::TTabStripControl(TTabList& list, const QPixmap& hotCloseImage,
                                   const QPixmap& closeImage)
    : fList(list), fHotCloseImage(hotCloseImage), fCloseImage(closeImage) {
  CreateTabMenu();
  TTabStrip* strip = fList.PageControl()->Strip();
  strip->OnDrawTab = [this](QPainter& p, int i, const QRect& r, bool active) {
    DrawTab(p, i, r, active);
  };
  strip->OnMouseMove = [this](int x, int y) { MouseMove(x, y); };
  strip->OnMouseLeave = [this] { MouseLeave(); };
  strip->OnMouseDown = [this](int button, int x, int y) { MouseDown(button, x, y); };
  strip->OnMouseUp = [this](int, int x, int y) { MouseUp(x, y); };
}

TTabStripControl::~TTabStripControl() {
  TTabStrip* strip = fList.PageControl()->Strip();
  // The handlers capture this, so they are cleared before the control is freed.
  strip->OnDrawTab = nullptr;
  strip->OnMouseMove = nullptr;
  strip->OnMouseLeave = nullptr;
  strip->OnMouseDown = nullptr;
  strip->OnMouseUp = nullptr;
  delete fTabMenu;
}

void TTabStripControl::CreateTabMenu() {
  fTabMenu = new QMenu;
  miRefresh = fTabMenu->addAction(QString::fromUtf8("Обновить страницу"));
  miClose = fTabMenu->addAction(QString::fromUtf8("Закрыть страницу"));
  // Shortcut text only: the key itself is the keyboard hook's.
  miClose->setText(QString::fromUtf8("Закрыть страницу\tCtrl+F4"));
  miCopyLink = fTabMenu->addAction(QString::fromUtf8("Копировать ссылку на эту страницу"));
  QObject::connect(miRefresh, &QAction::triggered, [this] { MenuCommand(&TTab::Refresh); });
  QObject::connect(miClose, &QAction::triggered, [this] { MenuCommand(&TTab::Close); });
  QObject::connect(miCopyLink, &QAction::triggered, [this] { MenuCommand(&TTab::CopyLink); });
}

void TTabStripControl::MenuCommand(void (TTab::*command)()) {
  // The tab is looked up when the command runs, so a tab closed in the meantime gets nothing.
  if (TTab* tab = fList.FindTab(fMenuTabId)) (tab->*command)();
}

void TTabStripControl::DrawTab(QPainter& painter, int index, const QRect& rect, bool active) {
  TTab* tab = fList.TabAt(index);
  if (!tab) return;
  TPageControl* pages = fList.PageControl();
  const QPalette& palette = pages->palette();
  painter.fillRect(rect, palette.color(active ? QPalette::Light : QPalette::Button));
  painter.setPen(palette.color(QPalette::ButtonText));
  const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
  QString caption = pages->tabText(index);
  if (tab->Closable) {
    // The 15-pixel right margin keeps the text clear of the close picture.
    painter.drawText(rect.adjusted(3, 0, -15, 0), flags, caption);
    const QPixmap& picture = (fHoverIndex == index && fHoverOnClose) ? fHotCloseImage : fCloseImage;
    painter.drawPixmap(ClosePicturePosition(rect), picture);
  } else {
    painter.drawText(rect.adjusted(3, 0, -1, 0), flags, caption);
  }
}

void TTabStripControl::MouseMove(int x, int y) {
  TTabStrip* strip = fList.PageControl()->Strip();
  // MouseLeave's (-1, -1) means the mouse is outside, which clears the hover.
  int index = (x < 0 && y < 0) ? -1 : strip->tabAt(QPoint(x, y));
  bool onClose = index >= 0 && InCloseZone(strip->tabRect(index), x, y);
  bool changed = index != fHoverIndex;
  if (changed || onClose != fHoverOnClose) {
    fHoverIndex = index;
    fHoverOnClose = onClose;
    strip->update();
  }
  // The hint changes only when the mouse moves to another tab, not within one.
  if (!changed) return;
  if (strip->ShowingHints()) {
    strip->HideHint();
    QCoreApplication::processEvents();
  }
  if (TTab* tab = fList.TabAt(fHoverIndex)) {
    std::string title = Utf16ToCp1251(tab->Title);
    // In the hint, the title goes through client text and any '|' shows as '/'.
    for (char& c : title)
      if (c == '|') c = '/';
    strip->SetHint(QString::fromStdU16String(Cp1251ToUtf16(title)));
  }
}

void TTabStripControl::MouseLeave() {
  MouseMove(-1, -1);
}

void TTabStripControl::MouseUp(int x, int y) {
  // Hover is updated from the release point first, so a press on the close zone that is released
  // elsewhere closes nothing.
  MouseMove(x, y);
  if (!fHoverOnClose || fHoverIndex < 0) return;
  TTab* tab = fList.TabAt(fHoverIndex);
  if (!tab || !tab->Closable) return;
  // No tab is current until the sync in CloseTab picks the tab of the visible page.
  fList.SetCurrentTab(nullptr);
  fList.CloseTab(tab);
}

void TTabStripControl::MouseDown(int button, int x, int y) {
  if (button != Qt::RightButton) return;
  QPoint at = QCursor::pos();
  TPageControl* pages = fList.PageControl();
  int index = pages->Strip()->tabAt(QPoint(x, y));
  TTab* tab = fList.TabAt(index);
  if (!tab) return;
  // Changing the index runs SyncCurrentTab through the page-change connection, so CurrentTab below
  // is the clicked tab.
  if (pages->currentIndex() != index) pages->setCurrentIndex(index);
  // The first tab cannot close, so its menu has no Close item.
  miClose->setVisible(tab->Closable);
  fMenuTabId = fList.CurrentTab() ? fList.CurrentTab()->Id : 0;
  fTabMenu->popup(at);
}

}  // namespace velm
