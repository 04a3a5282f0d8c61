/*
 * Tests the connected-modules form: its fixed layout, captions and font, how its controls follow a
 * resize, the list of loaded plug-ins with the details of the selected one, and its modal display
 * through ShowConnectedModules. Each test loads plug-ins through a TPluginFolder and only then
 * builds the form. The modal test checks that hot keys are off while the form is open and back on
 * once it closes.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include "common/HotKeys.h"
#include "plugins/support/GuiTestSupport.h"
#include "plugins/support/PluginTestSupport.h"
#include "ui/app/PluginsControl.h"
#include "ui/widgets/UiFonts.h"

using namespace velm;
using velm::test::TPluginFolder;

TEST(ConnectedModules, FormAsDesignedAndEmptyWithoutPlugins) {
  test::GuiApp();
  TPluginFolder f;
  // A load with nothing installed leaves the plug-in table empty, which the checks below expect.
  f.Load();
  TfConnectedModules form;
  EXPECT_EQ(form.windowTitle(), QString::fromUtf8("Подключенные модули"));
  EXPECT_EQ(form.size(), QSize(409, 269));
  EXPECT_EQ(form.font().pixelSize(), 11);
  // Tahoma as the client replaces it on this platform.
  EXPECT_EQ(form.font().family(), UiFontPixels("Tahoma", 11).family());
  EXPECT_EQ(form.Label1->text(), QString::fromUtf8("Имеющиеся модули"));
  EXPECT_EQ(form.Label2->text(), QString::fromUtf8("Характеристики выбранного модуля"));
  EXPECT_EQ(form.Button1->text(), QString::fromUtf8("Закрыть"));
  EXPECT_TRUE(form.Button1->isDefault());
  EXPECT_TRUE(form.Memo1->isReadOnly());
  EXPECT_EQ(form.ListBox1->geometry(), QRect(8, 23, 393, 86));
  EXPECT_EQ(form.Memo1->geometry(), QRect(8, 134, 393, 89));
  EXPECT_EQ(form.Button1->geometry(), QRect(160, 235, 89, 25));

  // With nothing loaded the list has no rows, no current row (-1) and an empty memo.
  EXPECT_EQ(form.ListBox1->count(), 0);
  EXPECT_EQ(form.ListBox1->currentRow(), -1);
  EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());

  // Anchors: the list grows both ways, the memo widens and moves down with the button.
  form.show();
  // Growing by 100 by 50 widens the list from 393 to 493 and heightens it from 86 to 136. The memo
  // and the button move down by 50, and the button's x stays at 160.
  form.resize(509, 319);
  QApplication::processEvents();
  ASSERT_EQ(form.size(), QSize(509, 319));
  EXPECT_EQ(form.ListBox1->geometry(), QRect(8, 23, 493, 136));
  EXPECT_EQ(form.Memo1->geometry(), QRect(8, 184, 493, 89));
  EXPECT_EQ(form.Button1->geometry(), QRect(160, 285, 89, 25));
  EXPECT_EQ(form.Label2->pos(), QPoint(16, 170));
}

TEST(ConnectedModules, ListsPluginsInLoadOrderAndDescribesTheSelectedOne) {
  test::GuiApp();
  TPluginFolder f;
  f.Install("Recorder", "a_recorder.so");
  f.Install("RecorderCyrillic", "b_журнал.so");  // file names are UTF-8 here
  f.Install("NoEvents", "c_quiet.so");
  f.Load();
  TfConnectedModules form;
  ASSERT_EQ(form.ListBox1->count(), 3);
  EXPECT_EQ(form.ListBox1->item(0)->text(), QString::fromUtf8("Recorder"));
  EXPECT_EQ(form.ListBox1->item(1)->text(), QString::fromUtf8("Журнал событий"));
  EXPECT_EQ(form.ListBox1->item(2)->text(), QString::fromUtf8("No events"));
  // The first row is already current when the form opens, and the memo describes it.
  EXPECT_EQ(form.ListBox1->currentRow(), 0);
  EXPECT_EQ(form.Memo1->toPlainText(),
            QString::fromUtf8("Файл: a_recorder.so\nОписание: Recorder\nВерсия: 1.05"));

  // Setting the current row alone updates the memo, with no click call.
  form.ListBox1->setCurrentRow(1);
  EXPECT_EQ(form.Memo1->toPlainText(),
            QString::fromUtf8("Файл: b_журнал.so\nОписание: Журнал событий\nВерсия: 0.07"));

  form.ListBox1->clearSelection();
  // With no selection, the click handler empties the memo instead of describing a stale row.
  form.ListBox1Click();
  EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
}

TEST(ConnectedModules, ShownModallyWithHotKeysOff) {
  test::GuiApp();
  TPluginFolder f;
  f.Install("NoEvents", "A.so");
  f.Load();
  // It is set on before the form is shown, so the checks below prove the form turned it off and
  // back on.
  HotKeysEnabled = true;
  bool shown = false, hotKeysWhileShown = true;
  // The zero-delay timer fires inside the modal loop that ShowConnectedModules runs, finds the
  // form as the active modal widget and closes it with Button1. Without that click the call would
  // not return.
  QTimer::singleShot(0, [&] {
    auto* form = qobject_cast<TfConnectedModules*>(QApplication::activeModalWidget());
    ASSERT_NE(form, nullptr);
    shown = true;
    hotKeysWhileShown = HotKeysEnabled;
    form->Button1->click();
  });
  ShowConnectedModules(nullptr);
  EXPECT_TRUE(shown);
  EXPECT_FALSE(hotKeysWhileShown);
  EXPECT_TRUE(HotKeysEnabled);
}
