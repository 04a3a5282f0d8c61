/*
 * Tests the page control's tab strip. The fixture opens three loaded tabs, shows the window and
 * sends synthetic mouse, leave and wheel events straight to the strip widget with sendEvent. The
 * tests then check hover state, painted pixels, hints, tab closing and the tab menu. Tab closing
 * takes effect only after Flush, so every count check follows it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QWheelEvent>

#include "TabListFixture.h"
#include "ui/browser/TabStripControl.h"

namespace velm::test {
namespace {

class TabStrip : public TabListFixture {
 protected:
  // After setup the last opened tab is current, which is why the drawing test expects Rect(2) to
  // be lit.
  TabStrip() {
    OpenTabs(3);
    Fake(0)->Complete(u"http://game.example/", u"Главная");
    Fake(1)->Complete(u"http://game.example/forum", u"Форум|Тема");
    Fake(2)->Complete(u"http://game.example/info", u"Инфо");
    Env.Window.show();
    // Lets the shown window lay out, so tabRect returns real geometry before any event is aimed at
    // it.
    QApplication::processEvents();
  }
  TTabStrip* Strip() const { return Env.PageControl->Strip(); }
  QRect Rect(int i) const { return Strip()->tabRect(i); }
  QPoint Middle(int i) const { return Rect(i).center(); }
  void Mouse(QEvent::Type type, QPoint at, Qt::MouseButton button = Qt::NoButton) {
    // Only a press reports its button as held; moves and releases report no buttons, as a real
    // mouse does after letting go.
    Qt::MouseButtons buttons = type == QEvent::MouseButtonPress ? Qt::MouseButtons(button)
                                                                : Qt::MouseButtons(Qt::NoButton);
    QMouseEvent event(type, QPointF(at), Strip()->mapToGlobal(QPointF(at)), button, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(Strip(), &event);
  }
  void Move(QPoint at) { Mouse(QEvent::MouseMove, at); }
  void Click(QPoint at, Qt::MouseButton button) {
    Mouse(QEvent::MouseButtonPress, at, button);
    Mouse(QEvent::MouseButtonRelease, at, button);
  }
  // A point 10 px in from the right edge at mid-height, which the CloseZoneEdges cases prove lies
  // inside the zone.
  QPoint CloseZone(int i) const {
    return QPoint(RectRight(Rect(i)) - 10, Rect(i).y() + Rect(i).height() / 2);
  }
};

TEST_F(TabStrip, CloseZoneEdges) {
  const QRect r = Rect(1);
  ASSERT_GT(r.height(), 8);
  const int y = r.y() + r.height() / 2;
  struct Case {
    int X;
    int Y;
    bool OnClose;
  };
  // Neighbouring pairs pin each edge of the zone: columns RectRight-18 to RectRight-3 and rows y+3
  // to RectBottom-5 are inside. For example RectRight-19 misses, and so does row y+2.
  const Case cases[] = {
      {RectRight(r) - 19, y, false},
      {RectRight(r) - 18, y, true},
      {RectRight(r) - 3, y, true},
      {RectRight(r) - 2, y, false},
      {RectRight(r) - 10, r.y() + 2, false},
      {RectRight(r) - 10, r.y() + 3, true},
      {RectRight(r) - 10, RectBottom(r) - 5, true},
      {RectRight(r) - 10, RectBottom(r) - 4, false},
  };
  for (const Case& c : cases) {
    Move(QPoint(c.X, c.Y));
    // Prints the offsets from the right and top edges, so a failure names its case.
    EXPECT_EQ(List->Strip().HoverIndex(), 1) << c.X - RectRight(r) << " " << c.Y - r.y();
    EXPECT_EQ(List->Strip().HoverOnClose(), c.OnClose) << c.X - RectRight(r) << " " << c.Y - r.y();
  }
  // The first tab has a zone too, though no button is drawn there.
  Move(CloseZone(0));
  EXPECT_EQ(List->Strip().HoverIndex(), 0);
  EXPECT_TRUE(List->Strip().HoverOnClose());
  // Leaving the strip must clear both the hovered index and the close flag.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(Strip(), &leave);
  EXPECT_EQ(List->Strip().HoverIndex(), -1);
  EXPECT_FALSE(List->Strip().HoverOnClose());
}

TEST_F(TabStrip, DrawsButtonFacesCaptionRoomAndTheLitCloseButton) {
  auto pixel = [&](QPoint at) { return Strip()->grab().toImage().pixelColor(at); };
  const QPalette& palette = Env.PageControl->palette();
  const QRect first = Rect(0);
  const QRect active = Rect(2);
  // Offset (8, 8) samples inside the 16-pixel picture rather than at its border.
  const QPoint button1 = ClosePicturePosition(Rect(1)) + QPoint(8, 8);
  // The active tab is lit; the others have the button face.
  EXPECT_EQ(pixel(QPoint(active.x() + 1, active.y() + 1)), palette.color(QPalette::Light));
  EXPECT_EQ(pixel(QPoint(first.x() + 1, first.y() + 1)), palette.color(QPalette::Button));
  // The first tab has no close picture; the others the dark one, lit under the mouse.
  EXPECT_EQ(pixel(ClosePicturePosition(first) + QPoint(8, 8)), palette.color(QPalette::Button));
  EXPECT_EQ(pixel(button1), QColor(Qt::blue));
  Move(CloseZone(1));
  EXPECT_EQ(pixel(button1), QColor(Qt::red));
  Move(Middle(1));
  EXPECT_EQ(pixel(button1), QColor(Qt::blue));
}

TEST_F(TabStrip, ReleasingAnyButtonOverTheCloseButtonClosesThatTab) {
  const int32_t third = List->TabAt(2)->Id;
  // Releasing the right button also closes the tab, but the press has opened the tab menu, which
  // is hidden before the next click.
  Click(CloseZone(1), Qt::RightButton);
  List->Strip().TabMenu()->hide();
  Flush();
  ASSERT_EQ(List->Count(), 2);
  EXPECT_EQ(List->TabAt(1)->Id, third);
  Click(CloseZone(1), Qt::LeftButton);
  Flush();
  EXPECT_EQ(List->Count(), 1);
  // The first tab's zone closes nothing.
  Click(CloseZone(0), Qt::LeftButton);
  EXPECT_EQ(List->Count(), 1);
  EXPECT_EQ(List->CurrentTab(), List->TabAt(0));
}

TEST_F(TabStrip, HintShowsTheTitleWithSlashesAndMovesWithTheMouse) {
  Move(Middle(1));
  EXPECT_TRUE(Strip()->ShowingHints());
  EXPECT_EQ(Strip()->Hint(), QString::fromUtf8("Форум/Тема"));
  // The tab caption keeps the "|" and is padded with five spaces for the button, while the hint
  // shows "/".
  EXPECT_EQ(Env.PageControl->tabText(1), QString::fromUtf8("Форум|Тема     "));
  Move(Middle(2));
  EXPECT_EQ(Strip()->Hint(), QString::fromUtf8("Инфо"));
  Move(QPoint(RectRight(Rect(2)) + 40, Rect(2).center().y()));
  EXPECT_FALSE(Strip()->ShowingHints());
}

TEST_F(TabStrip, TheWheelDoesNotSwitchTabs) {
  Env.PageControl->setCurrentIndex(1);
  // One step up, then two down; no direction may move the current index away from 1.
  for (int delta : {120, -120, -120}) {
    QWheelEvent wheel(QPointF(Middle(1)), Strip()->mapToGlobal(QPointF(Middle(1))), QPoint(),
                      QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(Strip(), &wheel);
  }
  EXPECT_EQ(Env.PageControl->currentIndex(), 1);
}

TEST_F(TabStrip, RightClickOnAHiddenTabShowsItAndTheMenuActsOnIt) {
  Env.PageControl->setCurrentIndex(0);
  // A press alone, with no release, must both select the hidden tab and open the menu for it.
  Mouse(QEvent::MouseButtonPress, Middle(1), Qt::RightButton);
  EXPECT_EQ(Visible(), 1);
  EXPECT_EQ(List->CurrentTab(), List->TabAt(1));
  EXPECT_TRUE(List->Strip().miClose->isVisible());
  List->Strip().miRefresh->trigger();
  EXPECT_EQ(Fake(1)->RefreshCount, 1);
  List->Strip().miCopyLink->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("http://game.example/forum"));
  // Close acts on the right-clicked tab, so after Flush two tabs remain.
  List->Strip().miClose->trigger();
  Flush();
  EXPECT_EQ(List->Count(), 2);
  List->Strip().TabMenu()->hide();

  // On the first tab the close item is hidden.
  Mouse(QEvent::MouseButtonPress, Middle(0), Qt::RightButton);
  EXPECT_FALSE(List->Strip().miClose->isVisible());
  EXPECT_EQ(List->Strip().miClose->text(), QString::fromUtf8("Закрыть страницу\tCtrl+F4"));
  List->Strip().TabMenu()->hide();
}

}  // namespace
}  // namespace velm::test
