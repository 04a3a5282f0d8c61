/*
 * A QTabBar that leaves drawing and mouse handling to std::function handlers set by its user, and
 * shows a single hint text as its tooltip. Mouse events go to QTabBar first, so clicks still
 * select tabs, and are then reported in the strip's coordinates.
 */
#include "ui/browser/TabStrip.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QWheelEvent>

namespace velm {

bool InCloseZone(const QRect& r, int x, int y) {
  // Example: for a rect at x 0, y 0, 100 wide and 20 high, the zone is 81 < x < 98 and 2 < y < 16.
  return RectRight(r) - 19 < x && x < RectRight(r) - 2 && r.y() + 2 < y && y < RectBottom(r) - 4;
}

QPoint ClosePicturePosition(const QRect& r) {
  // The picture is 17 pixels square: for the rect above, its corner goes to (83, 1), centred in
  // the height.
  return QPoint(RectRight(r) - 17, r.y() + (r.height() - 17) / 2);
}

TTabStrip::TTabStrip(QWidget* parent) : QTabBar(parent) {
  setMouseTracking(true);
  setExpanding(false);
  setDrawBase(false);
}

void TTabStrip::SetHint(const QString& text) {
  fHint = text;
  fShowHints = true;
}

void TTabStrip::HideHint() {
  fShowHints = false;
  fHint.clear();
  QToolTip::hideText();
}

bool TTabStrip::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    if (fShowHints && !fHint.isEmpty())
      QToolTip::showText(help->globalPos(), fHint, this, QRect(), kTabHintShowMs);
    else
      QToolTip::hideText();
    // Every tooltip event is consumed here, so QTabBar's own per-tab tooltips never show.
    return true;
  }
  return QTabBar::event(event);
}

void TTabStrip::paintEvent(QPaintEvent* event) {
  if (!OnDrawTab) {
    QTabBar::paintEvent(event);
    return;
  }
  QPainter painter(this);
  for (int i = 0; i < count(); ++i) {
    // Hidden tabs are skipped; a closing tab is hidden before its page is removed.
    if (!isTabVisible(i)) continue;
    OnDrawTab(painter, i, tabRect(i), i == currentIndex());
  }
}

void TTabStrip::mouseMoveEvent(QMouseEvent* event) {
  QTabBar::mouseMoveEvent(event);
  QPoint p = event->position().toPoint();
  if (OnMouseMove) OnMouseMove(p.x(), p.y());
}

void TTabStrip::mousePressEvent(QMouseEvent* event) {
  QTabBar::mousePressEvent(event);
  QPoint p = event->position().toPoint();
  event->accept();
  if (OnMouseDown) OnMouseDown(event->button(), p.x(), p.y());
}

void TTabStrip::mouseReleaseEvent(QMouseEvent* event) {
  QTabBar::mouseReleaseEvent(event);
  QPoint p = event->position().toPoint();
  event->accept();
  if (OnMouseUp) OnMouseUp(event->button(), p.x(), p.y());
}

void TTabStrip::wheelEvent(QWheelEvent* event) {
  // The base handler is not called, so the wheel never changes the current tab.
  event->accept();
}

void TTabStrip::leaveEvent(QEvent* event) {
  QTabBar::leaveEvent(event);
  if (OnMouseLeave) OnMouseLeave();
}

}  // namespace velm
