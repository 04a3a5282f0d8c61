/*
 * Tests the options form, the open-URL dialog, the player-name prompt, the about box and the
 * bundled pictures against the INI file they read and write. DialogTest sets VELM_SITE_ROOT, lets
 * a test write VelmC2.ini before Start creates the options, open-URL and app-settings objects on
 * it, and frees them again in Stop, which TearDown calls. Each Show... call blocks in a modal
 * loop, so a WhenModalShown callback is queued first; results are read back through Key, or as raw
 * bytes through Ini. Hot keys are off while a dialog is shown and on again afterwards.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <string>
#include <vector>

#include "GuiTestSupport.h"
#include "common/AppSettings.h"
#include "common/HotKeys.h"
#include "common/IniFile.h"
#include "common/Options.h"
#include "common/UrlHistory.h"
#include "platform/Encoding.h"
#include "support/TestFolder.h"
#include "ui/app/InputPlayerName.h"
#include "ui/app/OpenUrl.h"
#include "ui/app/VelmAbout.h"
#include "ui/app/VelmOptionsForm.h"
#include "ui/widgets/Artwork.h"
#include "ui/widgets/QtText.h"
#include "ui/widgets/RadioGroup.h"

using namespace velm;

namespace {

// A program folder with an INI file written beforehand, and the process-wide objects the
// dialogs use, created on it.
class DialogTest : public ::testing::Test {
 protected:
  // The site root is the prefix of the address the character info dialog opens.
  void SetUp() override { setenv("VELM_SITE_ROOT", "http://game.example/", 1); }
  void TearDown() override {
    Stop();
    unsetenv("VELM_SITE_ROOT");
    HotKeysEnabled = true;
  }
  void WriteIni(const std::string& text) { test::WriteWholeFile(IniPath(), text); }
  // A test that writes an INI file must do so before Start, because the objects read it when
  // created.
  void Start() {
    InitializeVelmOptions();
    InitializeOpenUrl();
    CreateAppSettings();
  }
  void Stop() {
    FinalizeOpenUrl();
    FinalizeVelmOptions();
    FreeAppSettings();
  }
  std::string IniPath() const { return fFolder.Path("VelmC2.ini"); }
  // A missing file reads as an empty string, so before and after comparisons work even when
  // nothing was ever written.
  std::string Ini() const {
    return test::FileExists(IniPath()) ? test::ReadWholeFile(IniPath()) : std::string();
  }
  std::string Key(const char* section, const char* key) const {
    return GetIniFile()->ReadString(section, key, "<none>");
  }

  test::TTestProgramFolder fFolder;
};

// Shorthand for the Russian interface texts below.
QString U(const char* utf8) {
  return UiText(utf8);
}

}  // namespace

// No INI file is written, so the form shows the defaults: auto-update on, an interval of 10 and
// the first close mode.
TEST_F(DialogTest, OptionsFormOfAFreshInstallation) {
  Start();
  TVelmOptionsForm form;
  EXPECT_EQ(form.objectName(), "VelmOptionsForm");
  EXPECT_EQ(form.windowTitle(), U("Настройка опций клиента"));
  EXPECT_EQ(form.size(), QSize(488, 218));
  EXPECT_TRUE(form.cEnableAutoUpdate->isChecked());
  EXPECT_EQ(form.eInterval->value(), 10);
  EXPECT_EQ(form.eInterval->minimum(), 1);
  EXPECT_EQ(form.eInterval->maximum(), 10000);
  EXPECT_EQ(form.rCloseWindowMode->ItemIndex(), 0);
  ASSERT_EQ(form.rCloseWindowMode->Count(), 3);
  EXPECT_EQ(form.rCloseWindowMode->Item(2)->text(),
            U("Переключаться на окно, из которого было открыто данное окно"));
  EXPECT_TRUE(form.lInterval->isEnabled());
  EXPECT_TRUE(form.bOk->isDefault());
  EXPECT_TRUE(form.rOpenWindowMode->isHidden());

  // Unchecking greys out the interval; checking again brings it back.
  form.cEnableAutoUpdate->click();
  EXPECT_FALSE(form.lInterval->isEnabled());
  EXPECT_FALSE(form.eInterval->isEnabled());
  form.cEnableAutoUpdate->click();
  EXPECT_TRUE(form.eInterval->isEnabled());
}

// OpenWindowMode has no visible control, yet OK writes back the value it holds. Unchecking
// auto-update stores "0".
TEST_F(DialogTest, OptionsOkWritesAllFourKeysAndKeepsTheHiddenOpenMode) {
  WriteIni("[Main]\r\nAutoUpdateInterval=0\r\nOpenWindowMode=1\r\nCloseWindowMode=2\r\n");
  Start();
  TVelmOptionsForm form;
  EXPECT_EQ(form.eInterval->value(), 1);  // a stored 0 is shown and used as 1
  EXPECT_EQ(form.rCloseWindowMode->ItemIndex(), 2);
  form.cEnableAutoUpdate->click();
  form.eInterval->setValue(45);
  form.rCloseWindowMode->SetItemIndex(1);
  form.bOk->click();
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_EQ(Key("Main", "AutoUpdateEnable"), "0");
  EXPECT_EQ(Key("Main", "AutoUpdateInterval"), "45");
  EXPECT_EQ(Key("Main", "OpenWindowMode"), "1");
  EXPECT_EQ(Key("Main", "CloseWindowMode"), "1");
  EXPECT_FALSE(Options->AutoUpdateEnable());
  EXPECT_EQ(Options->CloseWindowMode(), 1);
}

// The stored mode is brought into 0..2: 9 and 3 become 2 and -4 becomes 0, and OK writes the value
// shown rather than the one read.
TEST_F(DialogTest, OptionsSelectTheNearestCloseModeAndOkStoresIt) {
  // A hand-edited close mode selects the nearest of the three; the hidden open mode keeps any
  // value it holds.
  struct Case {
    const char* stored;
    int shown;
  } cases[] = {{"9", 2}, {"-4", 0}, {"1", 1}, {"3", 2}};
  for (const Case& c : cases) {
    // Each case rewrites the file and starts afresh, and Stop at the end of the loop frees the
    // objects before the next Start.
    WriteIni(std::string("[Main]\r\nOpenWindowMode=7\r\nCloseWindowMode=") + c.stored + "\r\n");
    Start();
    TVelmOptionsForm form;
    EXPECT_EQ(form.rCloseWindowMode->ItemIndex(), c.shown) << c.stored;
    form.bOk->click();
    EXPECT_EQ(Key("Main", "OpenWindowMode"), "7") << c.stored;
    EXPECT_EQ(Key("Main", "CloseWindowMode"), std::to_string(c.shown)) << c.stored;
    Stop();
  }
}

TEST_F(DialogTest, OptionsIntervalTextThatIsNotANumberCountsAsOne) {
  Start();
  TVelmOptionsForm form;
  // Clearing the spin box's own line edit leaves text that is not a number; OK then stores 1.
  form.eInterval->findChild<QLineEdit*>()->clear();
  form.bOk->click();
  EXPECT_EQ(Key("Main", "AutoUpdateInterval"), "1");
}

TEST_F(DialogTest, ShowOptionsOkRearmsTheTimerAndCancelTouchesNothing) {
  Start();
  QTimer timer;
  ApplyAutoUpdateOptions(timer);
  EXPECT_TRUE(timer.isActive());
  // The interval is in minutes: 10 minutes times 60000 gives 600000 ms.
  EXPECT_EQ(timer.interval(), 600000);

  // OK with the largest interval: 10000 minutes still fit the timer's milliseconds.
  bool hotKeysWhileShown = true;
  test::WhenModalShown([&](QDialog& dialog) {
    hotKeysWhileShown = HotKeysEnabled;
    auto& form = static_cast<TVelmOptionsForm&>(dialog);
    form.eInterval->setValue(10000);
    form.bOk->click();
  });
  ASSERT_TRUE(ShowVelmOptions());
  EXPECT_FALSE(hotKeysWhileShown);
  EXPECT_TRUE(HotKeysEnabled);
  ApplyAutoUpdateOptions(timer);
  EXPECT_TRUE(timer.isActive());
  // 10000 minutes times 60000 is 600000000 ms, below the 2147483647 limit of a 32-bit int.
  EXPECT_EQ(timer.interval(), 600000000);

  // Cancel: nothing stored, the INI file as it was.
  const std::string before = Ini();
  test::WhenModalShown([](QDialog& dialog) {
    auto& form = static_cast<TVelmOptionsForm&>(dialog);
    form.cEnableAutoUpdate->click();
    form.eInterval->setValue(3);
    form.bCancel->click();
  });
  // Cancel returns false after changing both controls, and neither the file bytes nor the option
  // in memory change.
  EXPECT_FALSE(ShowVelmOptions());
  EXPECT_TRUE(HotKeysEnabled);
  EXPECT_EQ(Ini(), before);
  EXPECT_EQ(Options->AutoUpdateInterval(), 10000);

  // OK with the check box cleared stops the timer until it is enabled again.
  test::WhenModalShown([](QDialog& dialog) {
    auto& form = static_cast<TVelmOptionsForm&>(dialog);
    form.cEnableAutoUpdate->click();
    form.bOk->click();
  });
  ASSERT_TRUE(ShowVelmOptions());
  ApplyAutoUpdateOptions(timer);
  // Disabling stops the timer but leaves its interval as it was.
  EXPECT_FALSE(timer.isActive());
  EXPECT_EQ(timer.interval(), 600000000);
}

TEST(OpenUrl, AnAddressWithoutASchemeIsCompletedAsInAnAddressBar) {
  struct Case {
    const char* typed;
    std::string opened;
  } cases[] = {
      {"www.host.ru/x", "http://www.host.ru/x"},
      {"host.ru", "http://host.ru"},
      {"127.0.0.1:8080/main.php", "http://127.0.0.1:8080/main.php"},
      {"http://a.example/", "http://a.example/"},
      {"HTTP://b.EXAMPLE/X", "HTTP://b.EXAMPLE/X"},
      {"ftp://files.example/a", "ftp://files.example/a"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CompleteTypedAddress(c.typed), c.opened) << c.typed;
}

TEST_F(DialogTest, OpenUrlKeepsTheTypedTextAndOpensItCompleted) {
  Start();
  std::vector<std::string> opened;
  test::WhenModalShown([](QDialog& dialog) {
    auto& form = static_cast<TfOpenUrl&>(dialog);
    form.cbURL->setEditText("www.host.ru/x");
    form.bOk->click();
  });
  ASSERT_TRUE(ShowOpenUrl(nullptr, [&](const std::string& url) { opened.push_back(url); }));
  // The callback gets the completed address, while the history keeps the text as typed.
  EXPECT_EQ(opened, std::vector<std::string>{"http://www.host.ru/x"});
  EXPECT_EQ(Key("OpenUrl", "Url0"), "www.host.ru/x");
}

TEST_F(DialogTest, OpenUrlAddsTypedAddressesOnceAndOpensThemAsTyped) {
  // Count=2 limits the list to Url0 and Url1, so Url2 and Url3 are not loaded.
  WriteIni(
      "[OpenUrl]\r\nCount=2\r\nUrl0=http://a.example/\r\nUrl1=http://B.example/x\r\n"
      "Url2=stale\r\nUrl3=stale too\r\n");
  Start();
  std::vector<std::string> opened;
  auto open = [&](const std::string& url) { opened.push_back(url); };

  // The parent's geometry lets the test check where the dialog is placed relative to it.
  QWidget mainWindow;
  mainWindow.setGeometry(200, 120, 605, 400);
  QPoint dialogPos;
  struct Step {
    QString typed;
    std::vector<std::string> history;  // afterwards
  } steps[] = {
      // New: inserted at the top.
      {"http://c.example/" + U("путь"),
       {"http://c.example/" + Ansi("путь"), "http://a.example/", "http://B.example/x"}},
      // Differs from a stored one only in letter case: neither added nor moved.
      {"HTTP://b.EXAMPLE/X",
       {"http://c.example/" + Ansi("путь"), "http://a.example/", "http://B.example/x"}},
      // An empty text: an empty entry at the top, once.
      {"", {"", "http://c.example/" + Ansi("путь"), "http://a.example/", "http://B.example/x"}},
      {"", {"", "http://c.example/" + Ansi("путь"), "http://a.example/", "http://B.example/x"}},
  };
  for (const Step& step : steps) {
    bool hotKeysWhileShown = true;
    test::WhenModalShown([&](QDialog& dialog) {
      hotKeysWhileShown = HotKeysEnabled;
      dialogPos = dialog.pos();
      auto& form = static_cast<TfOpenUrl&>(dialog);
      // The focus check is skipped when the window is not active, as can happen on the offscreen
      // platform.
      EXPECT_TRUE(form.cbURL->hasFocus() || !form.isActiveWindow());
      form.cbURL->setEditText(step.typed);
      form.bOk->click();
    });
    ASSERT_TRUE(ShowOpenUrl(&mainWindow, open));
    EXPECT_FALSE(hotKeysWhileShown);
    EXPECT_TRUE(HotKeysEnabled);
    // Every typed text here already has a scheme or is empty, so completion leaves it unchanged
    // and what is opened is the typed text in the ANSI code page.
    EXPECT_EQ(opened.back(), QStringToAnsi(step.typed));
    EXPECT_EQ(*UrlHistory, step.history);
  }
  // The dialog is placed 150 pixels right and down from the parent's position.
  EXPECT_EQ(dialogPos, mainWindow.pos() + QPoint(150, 150));
  // The file holds the list in order: Url0 is the empty entry, Url1 the first new address and Url3
  // the oldest entry.
  EXPECT_EQ(Key("OpenUrl", "Count"), "4");
  EXPECT_EQ(Key("OpenUrl", "Url0"), "");
  EXPECT_EQ(Key("OpenUrl", "Url1"), "http://c.example/" + Ansi("путь"));
  EXPECT_EQ(Key("OpenUrl", "Url3"), "http://B.example/x");
  // A stale key beyond an earlier, shorter count stays.
  WriteIni(Ini() + "[OpenUrl]\r\nUrl9=older\r\n");

  // Cancel: no change to the list or the file, nothing opened.
  const std::string before = Ini();
  // Cancel opens nothing and leaves the file, stale Url9 included, byte for byte as it was.
  const size_t openedBefore = opened.size();
  test::WhenModalShown([](QDialog& dialog) {
    auto& form = static_cast<TfOpenUrl&>(dialog);
    form.cbURL->setEditText("http://never.example/");
    form.bCancel->click();
  });
  EXPECT_FALSE(ShowOpenUrl(&mainWindow, open));
  EXPECT_TRUE(HotKeysEnabled);
  EXPECT_EQ(opened.size(), openedBefore);
  EXPECT_EQ(Ini(), before);
  EXPECT_EQ(UrlHistory->size(), 4u);
}

TEST_F(DialogTest, OpenUrlFormShowsTheHistoryAndKeepsItsHeight) {
  // Count=3 loads the empty and the repeated entry exactly as stored.
  WriteIni("[OpenUrl]\r\nCount=3\r\nUrl0=one\r\nUrl1=\r\nUrl2=one\r\n");
  Start();
  TfOpenUrl form;
  EXPECT_EQ(form.objectName(), "fOpenUrl");
  EXPECT_EQ(form.windowTitle(), U(" Открыть ссылку"));
  // The form has no close button in its title bar.
  EXPECT_FALSE(form.windowFlags() & Qt::WindowCloseButtonHint);
  ASSERT_EQ(form.cbURL->count(), 3);  // empty and repeated entries as stored
  EXPECT_EQ(form.cbURL->itemText(2), "one");
  EXPECT_EQ(form.cbURL->currentText(), "");
  EXPECT_EQ(form.cbURL->maxVisibleItems(), 24);
  form.show();
  form.resize(900, 300);
  // Processing events lets the resize and the layout take effect before sizes are read.
  QApplication::processEvents();
  // The height stays 70 whatever is asked, while the width follows, the combo box stretches and
  // the cancel button stays anchored to the right edge.
  EXPECT_EQ(form.height(), 70);
  EXPECT_EQ(form.bCancel->geometry().right(), form.width() - 9);
  EXPECT_GT(form.cbURL->width(), 850);
}

TEST_F(DialogTest, CharacterInfoOpensTheNameEscapedAndRemembersItAsTyped) {
  WriteIni("[Main]\r\nPlayerInfo_LastName=" + Ansi("Старый") + "\r\n");
  Start();
  std::vector<std::string> opened;
  auto open = [&](const std::string& url) { opened.push_back(url); };

  // Cancel keeps the stored name and opens nothing.
  QString shownName;
  test::WhenModalShown([&](QDialog& dialog) {
    auto& form = static_cast<TInputPlayerNameForm&>(dialog);
    // The name field starts with the stored PlayerInfo_LastName; Button2 cancels and Button1
    // confirms.
    shownName = form.Edit1->text();
    EXPECT_FALSE(HotKeysEnabled);
    form.Edit1->setText("other");
    form.Button2->click();
  });
  EXPECT_FALSE(ShowCharacterInfo(nullptr, open));
  EXPECT_EQ(shownName, U("Старый"));
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(HotKeysEnabled);
  EXPECT_EQ(Key("Main", "PlayerInfo_LastName"), Ansi("Старый"));

  test::WhenModalShown([](QDialog& dialog) {
    auto& form = static_cast<TInputPlayerNameForm&>(dialog);
    form.Edit1->setText(U("Рыжий Кот"));
    form.Button1->click();
  });
  EXPECT_TRUE(ShowCharacterInfo(nullptr, open));
  EXPECT_TRUE(HotKeysEnabled);
  ASSERT_EQ(opened.size(), 1u);
  // Escaped in the site's code page (the request line itself is checked against the engine).
  EXPECT_EQ(opened[0], "http://game.example/user_info.php?nick=%D0%FB%E6%E8%E9%20%CA%EE%F2");
  // The stored name is the typed text in ANSI, not escaped.
  EXPECT_EQ(Key("Main", "PlayerInfo_LastName"), Ansi("Рыжий Кот"));
}

TEST_F(DialogTest, AboutBoxShowsTheVersionTwiceOverItsPicture) {
  Start();
  TfAbout about;
  EXPECT_EQ(about.objectName(), "fAbout");
  EXPECT_EQ(about.windowTitle(), U(" О программе"));
  EXPECT_EQ(about.size(), QSize(306, 179));
  EXPECT_EQ(about.V1->text(), U("Версия 2.05"));
  EXPECT_EQ(about.V2->text(), U("Версия 2.05"));
  EXPECT_EQ(about.Label1->text(), U("Велмара"));
  EXPECT_EQ(about.Label5->text(), U("Клиент"));
  // The second version label and the fourth label sit one pixel right and down from their
  // partners, the fourth in white.
  EXPECT_EQ(about.V2->pos(), about.V1->pos() + QPoint(1, 1));
  EXPECT_EQ(about.Label4->pos(), about.Label1->pos() + QPoint(1, 1));
  EXPECT_EQ(about.Label4->palette().color(QPalette::WindowText), QColor(Qt::white));
  ASSERT_FALSE(about.bg->pixmap().isNull());
  EXPECT_EQ(about.Button1->text(), U("Закрыть"));

  test::WhenModalShown([](QDialog& dialog) {
    EXPECT_FALSE(HotKeysEnabled);
    static_cast<TfAbout&>(dialog).Button1->click();
  });
  // The about box is closed from the queued callback, and hot keys come back on afterwards.
  ShowAbout();
  EXPECT_TRUE(HotKeysEnabled);
}

// Each window's picture must have the size its window is laid out for; the progress bar picture
// and the icon are only checked to load.
TEST(Artwork, PicturesHaveTheSizesTheWindowsExpect) {
  struct Case {
    const char* name;
    QPixmap picture;
    QSize size;
  } cases[] = {
      {"splash", SplashBackgroundPicture(), {481, 259}},
      {"stop button", StopButtonActivePicture(), {244, 32}},
      {"about", AboutBackgroundPicture(), {306, 179}},
      {"close", CloseButtonPicture(), {16, 16}},
      {"close, hot", CloseButtonHotPicture(), {16, 16}},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.picture.isNull()) << c.name;
    EXPECT_EQ(c.picture.size(), c.size) << c.name;
  }
  EXPECT_FALSE(ProgressBarPicture().isNull());
  EXPECT_FALSE(ProgramIcon().isNull());
}
