/*
 * Builds the connection settings dialog at a fixed size from absolute coordinates, fills it from
 * the current transport settings, and writes them back on OK. Which fields are enabled follows the
 * two check boxes through cbUseProxyClick, which runs once at start and again on each click. On OK
 * the port text is checked first; then the new settings are made current and saved. A failed save
 * puts the previous settings back, so memory and disk keep agreeing. ShowConnectionSettings runs
 * the dialog modally and then takes any pending login-refused offer.
 */
#include "ui/app/ConnectionSettings.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "common/HotKeys.h"
#include "common/IniFile.h"
#include "net/Transport.h"
#include "net/UpstreamLogin.h"
#include "ui/widgets/QtText.h"
#include "ui/widgets/UiFonts.h"

namespace velm {

namespace {

// The client area of the design; the group box is kWidth - 16 = 340 wide, leaving 8 pixels on each
// side.
constexpr int kWidth = 356;
constexpr int kHeight = 243;

QLabel* FieldLabel(QWidget* parent, const char* name, const char* text, int x, int y, int w) {
  auto* label = new QLabel(UiText(text), parent);
  label->setObjectName(name);
  label->setGeometry(x, y, w, 16);
  return label;
}

QLineEdit* Field(QWidget* parent, const char* name, int x, int y, int w) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setGeometry(x, y, w, 22);
  return edit;
}

}  // namespace

TfConnectionSettings::TfConnectionSettings(QWidget* owner) : QDialog(owner) {
  setObjectName("fConnectionSettings");
  setWindowTitle(UiText("Настройка соединения"));
  // Dialog border, no title-bar buttons.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setFont(SegoeFont(8));
  setFixedSize(kWidth, kHeight);

  gbProxyServer = new QGroupBox(UiText("Прокси-сервер"), this);
  gbProxyServer->setObjectName("gbProxyServer");
  gbProxyServer->setGeometry(8, 6, kWidth - 16, 192);
  QWidget* g = gbProxyServer;

  cbUseProxy = new QCheckBox(UiText("Использовать прокси-сервер"), g);
  cbUseProxy->setObjectName("cbUseProxy");
  cbUseProxy->setGeometry(12, 22, 300, 19);

  lProxyAddress = FieldLabel(g, "lProxyAddress", "Адрес:", 12, 46, 200);
  eProxyAddress = Field(g, "eProxyAddress", 12, 63, 236);
  lProxyPort = FieldLabel(g, "lProxyPort", "Порт:", 256, 46, 70);
  eProxyPort = Field(g, "eProxyPort", 256, 63, 72);

  cbUseProxyAuth = new QCheckBox(UiText("Использовать авторизацию"), g);
  cbUseProxyAuth->setObjectName("cbUseProxyAuth");
  cbUseProxyAuth->setGeometry(12, 94, 300, 19);

  lProxyUserName = FieldLabel(g, "lProxyUserName", "Имя пользователя:", 12, 118, 120);
  eProxyUserName = Field(g, "eProxyUserName", 136, 115, 192);
  lProxyPassword = FieldLabel(g, "lProxyPassword", "Пароль:", 12, 150, 120);
  eProxyPassword = Field(g, "eProxyPassword", 136, 147, 192);
  eProxyPassword->setEchoMode(QLineEdit::Password);
  // One "*" per character, whatever the style would draw.
  eProxyPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));

  bOk = new QPushButton(UiText("OK"), this);
  bOk->setObjectName("bOk");
  bOk->setDefault(true);
  // The buttons sit 8 pixels in from the bottom right. Cancel is at x = 356 - 8 - 75 = 273, and OK
  // is 6 pixels to its left at 356 - 8 - 150 - 6 = 192; both are at y = 243 - 8 - 25 = 210.
  bOk->setGeometry(kWidth - 8 - 2 * 75 - 6, kHeight - 8 - 25, 75, 25);
  bCancel = new QPushButton(UiText("Отмена"), this);
  bCancel->setObjectName("bCancel");
  bCancel->setGeometry(kWidth - 8 - 75, kHeight - 8 - 25, 75, 25);

  setTabOrder(cbUseProxy, eProxyAddress);
  setTabOrder(eProxyAddress, eProxyPort);
  setTabOrder(eProxyPort, cbUseProxyAuth);
  setTabOrder(cbUseProxyAuth, eProxyUserName);
  setTabOrder(eProxyUserName, eProxyPassword);
  setTabOrder(eProxyPassword, bCancel);
  setTabOrder(bCancel, bOk);

  // Both boxes share one handler, because the credential fields depend on both of them.
  connect(cbUseProxy, &QCheckBox::clicked, this, [this] { cbUseProxyClick(); });
  connect(cbUseProxyAuth, &QCheckBox::clicked, this, [this] { cbUseProxyClick(); });
  connect(bOk, &QPushButton::clicked, this, [this] { bOkClick(); });
  connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);

  FormCreate();
}

void TfConnectionSettings::FormCreate() {
  const TTransportSettings s = TransportSettings();
  eProxyAddress->setText(AnsiToQString(s.ProxyAddress));
  eProxyPort->setText(QString::number(s.ProxyPort));
  cbUseProxy->setChecked(s.UseProxy);
  eProxyUserName->setText(AnsiToQString(s.ProxyUserName));
  eProxyPassword->setText(AnsiToQString(s.ProxyPassword));
  cbUseProxyAuth->setChecked(s.UseProxyAuth);
  // clicked is emitted only by user action, not by the setChecked calls above, so the initial
  // enabling has to be applied here.
  cbUseProxyClick();
}

void TfConnectionSettings::cbUseProxyClick() {
  const bool proxy = cbUseProxy->isChecked();
  // Credentials count only with a proxy: clearing cbUseProxy disables them even while
  // cbUseProxyAuth stays checked.
  const bool auth = proxy && cbUseProxyAuth->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(lProxyAddress), static_cast<QWidget*>(eProxyAddress),
                     static_cast<QWidget*>(lProxyPort), static_cast<QWidget*>(eProxyPort),
                     static_cast<QWidget*>(cbUseProxyAuth)})
    w->setEnabled(proxy);
  for (QWidget* w : {static_cast<QWidget*>(lProxyUserName), static_cast<QWidget*>(eProxyUserName),
                     static_cast<QWidget*>(lProxyPassword), static_cast<QWidget*>(eProxyPassword)})
    w->setEnabled(auth);
}

void TfConnectionSettings::bOkClick() {
  int32_t port = 0;
  // A port text that TryParsePortText rejects stops here, before any setting is touched.
  if (!TryParsePortText(QStringToAnsi(eProxyPort->text()), port)) {
    QMessageBox::critical(this, QApplication::applicationDisplayName(),
                          UiText("Порт прокси задан неверно"), QMessageBox::Ok);
    return;
  }
  TTransportSettings s;
  s.ProxyAddress = QStringToAnsi(eProxyAddress->text());
  s.ProxyPort = port;
  s.UseProxy = cbUseProxy->isChecked();
  s.ProxyUserName = QStringToAnsi(eProxyUserName->text());
  s.ProxyPassword = QStringToAnsi(eProxyPassword->text());
  s.UseProxyAuth = cbUseProxyAuth->isChecked();
  // Taken before SetTransportSettings, so that a failed save can restore it.
  const TTransportSettings previous = TransportSettings();
  SetTransportSettings(s);
  if (!SaveTransportSettings()) {
    // Settings that are not on disk would be gone at the next start: the player hears of it,
    // nothing changes, and the dialog stays open for another try or Cancel.
    SetTransportSettings(previous);
    QMessageBox::critical(
        this, QApplication::applicationDisplayName(),
        UiText(kSettingsNotSavedText) + "\n" + QString::fromUtf8(GetIniFile()->FileName().c_str()),
        QMessageBox::Ok);
    return;
  }
  accept();
}

void TfConnectionSettings::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (QWidget* owner = parentWidget()) {
    const QRect frame = owner->frameGeometry();
    // Centres the dialog's frame on the owner's frame each time it is shown. For example, an owner
    // frame centred at (500, 400) and a 372 by 282 frame put the corner at (314, 259). Without a
    // parent, the dialog stays where Qt placed it.
    move(frame.center() - QPoint(frameGeometry().width() / 2, frameGeometry().height() / 2));
  }
}

bool ShowConnectionSettings(QWidget* owner) {
  // Shortcuts stay off while hotKeysOff lives, which spans the modal exec.
  THotKeysDisabled hotKeysOff;
  TfConnectionSettings form(owner);
  const bool ok = form.exec() == QDialog::Accepted;
  // The player has seen the settings: a refused login has nothing left to offer.
  TakeLoginRefusedOffer();
  return ok;
}

}  // namespace velm
