/*
 * Builds the fixed-size character name dialog and runs it. The last name asked for is read from
 * the settings; on OK the typed name is written back and its page address is handed to the
 * caller's tab opener.
 */
#include "ui/app/InputPlayerName.h"

#include <QLineEdit>
#include <QPushButton>

#include "common/AppSettings.h"
#include "common/HotKeys.h"
#include "common/IniKeys.h"
#include "net/URLCoding.h"
#include "ui/widgets/QtText.h"
#include "ui/widgets/UiFonts.h"

namespace velm {

namespace {
constexpr int kDialogOffset = 150;
}  // namespace

TInputPlayerNameForm::TInputPlayerNameForm(QWidget* owner) : QDialog(owner) {
  setObjectName("InputPlayerNameForm");
  setWindowTitle(UiText(" Введите имя персонажа"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
  setFont(TahomaFont(8));
  setFixedSize(281, 71);

  Edit1 = new QLineEdit(this);
  Edit1->setObjectName("Edit1");
  Edit1->setGeometry(8, 8, 265, 21);

  Button1 = new QPushButton(UiText("Показать"), this);
  Button1->setObjectName("Button1");
  Button1->setDefault(true);
  Button1->setGeometry(117, 38, 75, 25);

  Button2 = new QPushButton(UiText("Отмена"), this);
  Button2->setObjectName("Button2");
  Button2->setGeometry(198, 38, 75, 25);

  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
  connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
  Edit1->setFocus();
}

std::string CharacterInfoAddress(const std::string& name) {
  return GetSiteRoot() + "user_info.php?nick=" + EncodeQueryValue(name);
}

bool ShowCharacterInfo(QWidget* mainWindow, const TOpenInNewTab& openInNewTab) {
  TInputPlayerNameForm form;
  // The form has no owner, so it is placed by hand 150 pixels right of and below the main window's
  // position; without a main window it stays where Qt puts it.
  if (mainWindow) form.move(mainWindow->x() + kDialogOffset, mainWindow->y() + kDialogOffset);
  auto ini = GetIniFile();
  form.Edit1->setText(AnsiToQString(ReadSetting(*ini, key::PlayerInfoLastName)));
  THotKeysDisabled hotKeysOff;
  // Cancel writes nothing and opens nothing.
  if (form.exec() != QDialog::Accepted) return false;
  const std::string name = QStringToAnsi(form.Edit1->text());
  // Stored unescaped; only the address escapes it.
  WriteSetting(*ini, key::PlayerInfoLastName, name);
  openInNewTab(CharacterInfoAddress(name));
  return true;
}

}  // namespace velm
