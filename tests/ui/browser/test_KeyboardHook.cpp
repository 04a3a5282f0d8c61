/*
 * Checks the keyboard hook between keys typed on a tab's page and the tab list, the chat rule and
 * the main menu, using fake browsers from TabListFixture. Press hands a spontaneous key press to
 * the current tab's browser widget, as the window system would, and PageKeys reads how many keys
 * that fake browser was finally given, so each test can tell an acted-on key from one passed to
 * the page. Tests that close tabs call Flush before counting them. HotKeysEnabled is a global
 * switch that one test clears, so the fixture sets it back on when it is destroyed.
 */
#include <gtest/gtest.h>

#include <QtTest/qtestspontaneevent.h>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include "TabListFixture.h"
#include "common/HotKeys.h"
#include "ui/browser/KeyboardHook.h"

namespace velm::test {
namespace {

class KeyboardHook : public TabListFixture {
 protected:
  // Without this connection, the Ctrl+F4 presses that the main menu handles would close nothing,
  // and the tests that expect a tab to close with hot keys cleared or in a modal dialog would
  // fail.
  KeyboardHook() {
    // The main menu's hidden "Закрыть страницу" closes the current tab, as the main window's does.
    QObject::connect(Env.miClosePage, &QAction::triggered, [this] {
      if (List->CurrentTab()) List->CurrentTab()->Close();
    });
  }
  // HotKeysEnabled is global. A test that clears it would otherwise leave every later test in the
  // run without hot keys.
  ~KeyboardHook() override { HotKeysEnabled = true; }

  // A key typed on the current tab's page, as the window system delivers it.
  void Press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* page = List->CurrentTab()->Browser->Widget();
    QKeyEvent press(QEvent::KeyPress, key, mods);
    // Only spontaneous presses are judged. KeyReleaseAndRepeatedDeliveriesNeverAct shows that a
    // press sent again without this mark closes nothing.
    QSpontaneKeyEvent::setSpontaneous(&press);
    qApp->notify(page, &press);
  }
  int PageKeys() const {
    // The cast holds because the tab list's factory in this fixture builds TFakeWebBrowser
    // objects. KeysReceived grows only for keys the hook let through to the page.
    return static_cast<TFakeWebBrowser*>(List->CurrentTab()->Browser)->KeysReceived;
  }
};

TEST_F(KeyboardHook, CtrlWAndCtrlF4CloseTheNewTabNotItsOpener) {
  OpenTabs(2);
  const int32_t second = List->TabAt(1)->Id;
  // NewTab brings the third tab to the front, so Ctrl+W below acts on it and not on the second tab
  // that opened it.
  List->NewTab();
  const int32_t third = List->TabAt(2)->Id;
  Press(Qt::Key_W, Qt::ControlModifier);
  Flush();
  ASSERT_EQ(List->Count(), 2);
  EXPECT_EQ(List->FindTab(third), nullptr);
  EXPECT_NE(List->FindTab(second), nullptr);
  // This makes the second tab current. After Ctrl+F4 one tab is left, because the first tab is
  // never closed.
  Env.PageControl->setCurrentIndex(1);
  Press(Qt::Key_F4, Qt::ControlModifier);
  Flush();
  EXPECT_EQ(List->Count(), 1);
}

TEST_F(KeyboardHook, CtrlWOnTheFirstTabIsSwallowed) {
  OpenTabs(1);
  Press(Qt::Key_W, Qt::ControlModifier);
  // No tab closes, and PageKeys stays 0 as well: the key is taken, not passed on to the page.
  EXPECT_EQ(List->Count(), 1);
  EXPECT_EQ(PageKeys(), 0);
}

TEST_F(KeyboardHook, CloseKeysByModifiers) {
  struct Case {
    int Key;
    Qt::KeyboardModifiers Mods;
    bool Closes;
  };
  const Case cases[] = {
      {Qt::Key_W, Qt::ControlModifier | Qt::AltModifier, true},  // AltGr
      {0x0426, Qt::ControlModifier, true},                       // Ц, the W key in Russian
      {Qt::Key_W, Qt::AltModifier, false},
      {Qt::Key_W, Qt::NoModifier, false},
      {Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier, false},
      {Qt::Key_F4, Qt::NoModifier, false},
  };
  for (const Case& c : cases) {
    // The old list is destroyed and its pending work flushed before a new list is built on the
    // same page control, so each case starts from two fresh tabs.
    List.reset();
    Flush();
    List = std::make_unique<TVelmTabList>(
        Env.PageControl, Env.StatusPanel, QPixmap(), QPixmap(), TBrowserTestEnv::ListSettings(),
        [](QWidget* sheet) -> IWebBrowser* { return new TFakeWebBrowser(sheet); });
    OpenTabs(2);
    Press(c.Key, c.Mods);
    Flush();
    // A closing key takes the count from 2 to 1 and never reaches the page. Any other key is given
    // to the page exactly once.
    EXPECT_EQ(List->Count(), c.Closes ? 1 : 2) << std::hex << c.Key << " " << c.Mods;
    EXPECT_EQ(PageKeys(), c.Closes ? 0 : 1) << std::hex << c.Key << " " << c.Mods;
  }
}

TEST_F(KeyboardHook, CtrlTabAndCtrlShiftTabWrap) {
  OpenTabs(3);
  // OpenTabs leaves the last of the three tabs visible. Ctrl+Tab from index 2 then wraps to 0, and
  // going backward from 0 wraps to 2.
  ASSERT_EQ(Visible(), 2);
  Press(Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_EQ(Visible(), 0);
  EXPECT_EQ(List->CurrentTab(), List->TabAt(0));
  Press(Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(Visible(), 2);
  // Ctrl+Shift+Tab counts as a step backward whether it arrives as Key_Tab or as Key_Backtab, so
  // index 2 goes to 1.
  Press(Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(Visible(), 1);
  EXPECT_EQ(List->CurrentTab(), List->TabAt(1));
}

TEST_F(KeyboardHook, KeyReleaseAndRepeatedDeliveriesNeverAct) {
  OpenTabs(2);
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_W, Qt::ControlModifier);
  QSpontaneKeyEvent::setSpontaneous(&release);
  qApp->notify(List->CurrentTab()->Browser->Widget(), &release);
  EXPECT_EQ(List->Count(), 2);
  // The page's unhandled key comes back to the window, not spontaneous.
  QKeyEvent again(QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier);
  QApplication::sendEvent(&Env.Window, &again);
  Flush();
  EXPECT_EQ(List->Count(), 2);
}

TEST_F(KeyboardHook, WithHotKeysClearedOnlyTheMainMenuAnswers) {
  OpenTabs(3);
  int formScripts = 0;
  // Fake(2) is the current tab's browser because it was opened last. formScripts staying 0 shows
  // that Enter did not run the chat rule.
  Fake(2)->FormScript = [&](auto&, auto&, auto&) {
    ++formScripts;
    return TFormScriptResult{TFormScriptStatus::Ran, {}};
  };
  HotKeysEnabled = false;
  Press(Qt::Key_W, Qt::ControlModifier);
  Press(Qt::Key_Tab, Qt::ControlModifier);
  Press(Qt::Key_Return);
  EXPECT_EQ(List->Count(), 3);
  EXPECT_EQ(Visible(), 2);
  EXPECT_EQ(formScripts, 0);
  // All three keys went to the page unchanged, and the tabs and the visible index stayed the same.
  EXPECT_EQ(PageKeys(), 3);
  // The hidden "Закрыть страницу" (Ctrl+F4) and "Открыть ссылку..." (Ctrl+U) still run.
  Press(Qt::Key_U, Qt::ControlModifier);
  EXPECT_EQ(Env.OpenUrlRuns, 1);
  Press(Qt::Key_F4, Qt::ControlModifier);
  Flush();
  EXPECT_EQ(List->Count(), 2);
}

TEST_F(KeyboardHook, KeysTypedIntoAModalDialogStillReachTheMainMenu) {
  OpenTabs(2);
  QDialog dialog(&Env.Window);
  auto* edit = new QLineEdit(&dialog);
  // While modal is in scope, Ctrl+W and Enter typed into the dialog's edit leave the tabs alone.
  // Ctrl+U and Ctrl+F4 still reach the main window's menu, although the key went to a widget of
  // the dialog.
  THotKeysDisabled modal;
  auto type = [&](int key, Qt::KeyboardModifiers mods) {
    QKeyEvent press(QEvent::KeyPress, key, mods);
    QSpontaneKeyEvent::setSpontaneous(&press);
    qApp->notify(edit, &press);
  };
  type(Qt::Key_W, Qt::ControlModifier);
  type(Qt::Key_Return, Qt::NoModifier);
  EXPECT_EQ(List->Count(), 2);
  type(Qt::Key_U, Qt::ControlModifier);
  EXPECT_EQ(Env.OpenUrlRuns, 1);
  type(Qt::Key_F4, Qt::ControlModifier);
  Flush();
  EXPECT_EQ(List->Count(), 1);
}

TEST_F(KeyboardHook, AKeyIsJudgedOnceHoweverQtPassesItOn) {
  OpenTabs(1);
  int scripts = 0;
  Fake(0)->FormScript = [&](auto&, auto&, auto&) {
    ++scripts;
    return TFormScriptResult{TFormScriptStatus::Failed, "no chat"};
  };
  // A child that ignores keys: Qt offers the same key to the browser next.
  auto* inner = new QWidget(Fake(0));
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QSpontaneKeyEvent::setSpontaneous(&press);
  // The inner child ignores the key, so Qt passes it on to the fake browser. The script, the beep
  // for the Failed status and the page's key each count once, not once per widget.
  qApp->notify(inner, &press);
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(Env.Beeps, 1);
  EXPECT_EQ(PageKeys(), 1);

  // From the window system a key reaches the window first, then its focus widget.
  Env.Window.show();
  Env.Window.activateWindow();
  // The window must be active, or QApplication would have no focus widget to route the window's
  // key to.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Env.Window));
  Fake(0)->setFocusPolicy(Qt::StrongFocus);
  Fake(0)->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), Fake(0));
  QKeyEvent fromSystem(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QSpontaneKeyEvent::setSpontaneous(&fromSystem);
  qApp->notify(Env.Window.windowHandle(), &fromSystem);
  EXPECT_EQ(scripts, 2);
  EXPECT_EQ(Env.Beeps, 2);
  EXPECT_EQ(PageKeys(), 2);
}

TEST_F(KeyboardHook, CopyAndPasteKeysAreNeverGivenToTheMenu) {
  OpenTabs(1);
  QMenu* edit = Env.Window.menuBar()->addMenu(QStringLiteral("Edit"));
  edit->menuAction()->setVisible(false);
  int copies = 0;
  QAction* copy = edit->addAction(QStringLiteral("Copy"));
  copy->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
  QObject::connect(copy, &QAction::triggered, [&] { ++copies; });
  // Ctrl+C is given to the page and the hidden Edit menu's Copy never fires, so copying in the
  // page keeps working.
  Press(Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(copies, 0);
  EXPECT_EQ(PageKeys(), 1);
  // A disabled item still takes its key.
  Env.miOpenUrl->setEnabled(false);
  // Ctrl+U is still taken for the disabled item: OpenUrlRuns stays 0 and PageKeys stays 1.
  Press(Qt::Key_U, Qt::ControlModifier);
  EXPECT_EQ(Env.OpenUrlRuns, 0);
  EXPECT_EQ(PageKeys(), 1);
}

TEST_F(KeyboardHook, EnterRunsTheChatRule) {
  OpenTabs(1);
  struct Case {
    TFormScriptStatus Status;
    Qt::KeyboardModifiers Mods;
    int Key;
    int ExpectedScripts;
    bool ReachesPage;
    bool Logged;
  };
  // Plain Return and keypad Enter run chatSend() in the "chat" frame's "message" field. Ran keeps
  // the key from the page. NoForm and Composing let it through silently. Failed lets it through,
  // logs the error and beeps. Shift or Ctrl with Return skips the script.
  const Case cases[] = {
      {TFormScriptStatus::Ran, Qt::NoModifier, Qt::Key_Return, 1, false, false},
      {TFormScriptStatus::Ran, Qt::KeypadModifier, Qt::Key_Enter, 1, false, false},
      {TFormScriptStatus::NoForm, Qt::NoModifier, Qt::Key_Return, 1, true, false},
      {TFormScriptStatus::Composing, Qt::NoModifier, Qt::Key_Return, 1, true, false},
      {TFormScriptStatus::Failed, Qt::NoModifier, Qt::Key_Return, 1, true, true},
      {TFormScriptStatus::Ran, Qt::ShiftModifier, Qt::Key_Return, 0, true, false},
      {TFormScriptStatus::Ran, Qt::ControlModifier, Qt::Key_Return, 0, true, false},
  };
  for (const Case& c : cases) {
    int scripts = 0;
    Fake(0)->FormScript = [&](const std::u16string& frame, const std::u16string& field,
                              const std::u16string& script) {
      ++scripts;
      EXPECT_EQ(frame, u"chat");
      EXPECT_EQ(field, u"message");
      EXPECT_EQ(script, u"chatSend()");
      return TFormScriptResult{c.Status, "chatSend is not defined"};
    };
    const int keysBefore = PageKeys();
    const int beepsBefore = Env.Beeps;
    // Only the log text this press adds is searched, so earlier cases' lines can't match.
    const std::size_t logBefore = Env.LogText().size();
    Press(c.Key, c.Mods);
    EXPECT_EQ(scripts, c.ExpectedScripts) << static_cast<int>(c.Status) << " " << c.Mods;
    EXPECT_EQ(PageKeys() - keysBefore, c.ReachesPage ? 1 : 0) << static_cast<int>(c.Status);
    const std::string added = Env.LogText().substr(logBefore);
    EXPECT_EQ(added.find("Exception in ProcessEnterKeyDown: chatSend is not defined") !=
                  std::string::npos,
              c.Logged);
    EXPECT_EQ(Env.Beeps - beepsBefore, c.Logged ? 1 : 0);
  }
}

TEST(KeyCombination, AltAloneIsASystemKeyAndAltGrCountsAsCtrl) {
  QKeyEvent altW(QEvent::KeyPress, Qt::Key_W, Qt::AltModifier);
  QKeyEvent altGrW(QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier | Qt::AltModifier);
  QKeyEvent backtab(QEvent::KeyPress, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
  QKeyEvent ctrlOnly(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier);
  // Alt alone yields no combination, while Ctrl+Alt (AltGr) is read as Ctrl. Backtab with
  // Ctrl+Shift maps to Ctrl+Shift+Tab, and a bare modifier key yields nothing.
  EXPECT_TRUE(KeyCombination(altW).isEmpty());
  EXPECT_EQ(KeyCombination(altGrW), QKeySequence(Qt::CTRL | Qt::Key_W));
  EXPECT_EQ(KeyCombination(backtab), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab));
  EXPECT_TRUE(KeyCombination(ctrlOnly).isEmpty());
}

}  // namespace
}  // namespace velm::test
