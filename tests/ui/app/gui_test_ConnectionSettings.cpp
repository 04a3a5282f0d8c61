/*
 * Tests the connection settings dialog: parsing of the port text, how the form shows the stored
 * transport settings and follows its check boxes, and what OK stores in memory and in the INI
 * file's Transport section. The fixture installs an in-memory registry and a known set of
 * transport settings before each test and clears them, the registry and HotKeysEnabled afterwards.
 * ShowConnectionSettings blocks in the dialog's modal loop, so each test queues a WhenModalShown
 * callback before calling it. The fixture's program folder is where VelmC2.ini is expected.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <memory>
#include <string>

#include "GuiTestSupport.h"
#include "common/HotKeys.h"
#include "common/IniFile.h"
#include "net/Transport.h"
#include "platform/Registry.h"
#include "support/TestFolder.h"
#include "ui/app/ConnectionSettings.h"
#include "ui/widgets/QtText.h"

using namespace velm;

namespace {

class ConnectionDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRegistry(std::make_unique<TMemoryRegistry>());
    TTransportSettings s;
    s.UseProxy = true;
    s.ProxyAddress = "proxy.example";
    s.ProxyPort = 3128;
    s.UseProxyAuth = false;
    // The user name is held in the ANSI code page, so comparisons below convert through Ansi as
    // well.
    s.ProxyUserName = Ansi("Пользователь");
    s.ProxyPassword = "secret";
    SetTransportSettings(s);
  }
  void TearDown() override {
    SetTransportSettings({});
    SetRegistry(nullptr);
    HotKeysEnabled = true;
  }
  std::string Key(const char* key) const {
    return GetIniFile()->ReadString("Transport", key, "<none>");
  }
  test::TTestProgramFolder fFolder;
};

}  // namespace

// An optional sign and decimal digits are accepted without any port range check (-1 and 70000
// pass), while a value overflowing int32, spaces, letters and hex are refused. The port is checked
// only for accepted texts.
TEST(ConnectionPortText, DecimalIntegerWithOptionalSign) {
  struct Case {
    const char* text;
    bool ok;
    int32_t port;
  } cases[] = {
      {"8080", true, 8080}, {"-1", true, -1}, {"70000", true, 70000},
      {"+81", true, 81},    {"", false, 0},   {"80a", false, 0},
      {" 80", false, 0},    {"-", false, 0},  {"99999999999", false, 0},
      {"0x50", false, 0},
  };
  for (const auto& c : cases) {
    int32_t port = 0;
    EXPECT_EQ(TryParsePortText(c.text, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

// Built directly rather than shown, so only the constructor has filled the fields.
TEST_F(ConnectionDialogTest, ShowsTheSettingsAndFollowsTheCheckBoxes) {
  TfConnectionSettings form(nullptr);
  EXPECT_EQ(form.windowTitle(), UiText("Настройка соединения"));
  EXPECT_EQ(form.size(), QSize(356, 243));
  EXPECT_EQ(form.eProxyAddress->text(), "proxy.example");
  EXPECT_EQ(form.eProxyPort->text(), "3128");
  EXPECT_EQ(form.eProxyUserName->text(), UiText("Пользователь"));
  EXPECT_EQ(form.eProxyPassword->echoMode(), QLineEdit::Password);
  EXPECT_EQ(form.eProxyPassword->displayText(), "******");  // one "*" per character
  EXPECT_TRUE(form.cbUseProxy->isChecked());
  EXPECT_TRUE(form.eProxyAddress->isEnabled());
  EXPECT_FALSE(form.eProxyUserName->isEnabled());  // authorisation off

  // The authorisation box enables the name and password fields; turning the proxy off then
  // disables the authorisation box and every proxy field.
  form.cbUseProxyAuth->click();
  EXPECT_TRUE(form.eProxyUserName->isEnabled());
  EXPECT_TRUE(form.lProxyPassword->isEnabled());
  form.cbUseProxy->click();
  EXPECT_FALSE(form.eProxyAddress->isEnabled());
  EXPECT_FALSE(form.cbUseProxyAuth->isEnabled());
  EXPECT_FALSE(form.eProxyPassword->isEnabled());
  EXPECT_EQ(form.eProxyAddress->text(), "proxy.example");  // disabled fields keep their text
}

TEST_F(ConnectionDialogTest, OkStoresAllSixAlsoFromDisabledFields) {
  bool hotKeysWhileShown = true;
  test::WhenModalShown([&](QDialog& dialog) {
    // Read while the dialog is up: hot keys must be off then and back on after the call.
    hotKeysWhileShown = HotKeysEnabled;
    auto& form = static_cast<TfConnectionSettings&>(dialog);
    form.eProxyPort->setText("-5");  // accepted as typed
    form.cbUseProxy->click();        // off: the rest stays stored
    form.bOk->click();
  });
  // OK makes the call return true, and all six values are stored although the proxy fields are
  // disabled.
  EXPECT_TRUE(ShowConnectionSettings(nullptr));
  EXPECT_FALSE(hotKeysWhileShown);
  EXPECT_TRUE(HotKeysEnabled);
  const TTransportSettings s = TransportSettings();
  EXPECT_FALSE(s.UseProxy);
  EXPECT_EQ(s.ProxyAddress, "proxy.example");
  EXPECT_EQ(s.ProxyPort, -5);
  EXPECT_EQ(s.ProxyUserName, Ansi("Пользователь"));
  // Booleans are written as "0" or "1".
  EXPECT_EQ(Key("UseProxy"), "0");
  EXPECT_EQ(Key("ProxyAddress"), "proxy.example");
  EXPECT_EQ(Key("ProxyPort"), "-5");
  EXPECT_EQ(Key("UseProxyAuth"), "0");
  EXPECT_EQ(Key("ProxyUserName"), Ansi("Пользователь"));
  EXPECT_EQ(Key("ProxyPassword"), "secret");
}

TEST_F(ConnectionDialogTest, BadPortShowsTheErrorAndChangesNothing) {
  QString boxText;
  test::WhenModalShown([&](QDialog& dialog) {
    auto& form = static_cast<TfConnectionSettings&>(dialog);
    form.eProxyAddress->setText("other.example");
    form.eProxyPort->setText("80a");
    // The error box comes up over the dialog; after it the dialog is still open.
    test::WhenModalShown([&](QDialog& box) {
      boxText = static_cast<QMessageBox&>(box).text();
      box.accept();
      QTimer::singleShot(50, &form, [&form] {
        EXPECT_TRUE(form.isVisible());
        form.bCancel->click();
      });
    });
    form.bOk->click();
  });
  // Cancel makes the call return false; the address typed before the bad port was not kept and no
  // INI file was written.
  EXPECT_FALSE(ShowConnectionSettings(nullptr));
  EXPECT_EQ(boxText, UiText("Порт прокси задан неверно"));
  EXPECT_EQ(TransportSettings().ProxyAddress, "proxy.example");
  EXPECT_FALSE(test::FileExists(fFolder.Path("VelmC2.ini")));
  EXPECT_TRUE(HotKeysEnabled);
}

TEST_F(ConnectionDialogTest, OkOnASettingsFileThatCannotBeWrittenSaysSoAndStaysOpen) {
  // A folder where the settings file belongs: no user, root included, can write the file.
  ASSERT_EQ(mkdir(fFolder.Path("VelmC2.ini").c_str(), 0755), 0);
  QString message;
  bool stayedOpen = false;
  // Chosen by class, because the message box opens above the form while it is still modal.
  test::WhenModalShownOf<TfConnectionSettings>([&](TfConnectionSettings& form) {
    form.eProxyPort->setText("8080");
    test::WhenModalShownOf<QMessageBox>([&](QMessageBox& box) {
      message = box.text();
      box.accept();
    });
    form.bOk->click();
    // The click returns only after the message box was accepted, so visibility here tells whether
    // the failed save closed the form.
    stayedOpen = form.isVisible();
    // Rejecting ends the form's loop, so the call returns false.
    form.reject();
  });
  EXPECT_FALSE(ShowConnectionSettings(nullptr));
  EXPECT_TRUE(stayedOpen);
  EXPECT_TRUE(message.startsWith(UiText(kSettingsNotSavedText))) << message.toStdString();
  EXPECT_TRUE(message.endsWith("VelmC2.ini")) << message.toStdString();
  // Nothing changed, in memory or on disk.
  EXPECT_EQ(TransportSettings().ProxyPort, 3128);
  // The key never reached the file.
  EXPECT_EQ(Key("ProxyPort"), "<none>");
}
