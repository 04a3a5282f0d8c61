// The character information command: asks for a character's name and opens that character's
// page of the game site in a new tab.
#pragma once

#include <QDialog>

#include "ui/app/OpenUrl.h"

class QLineEdit;
class QPushButton;

namespace velm {

class TInputPlayerNameForm : public QDialog {
  Q_OBJECT
 public:
  explicit TInputPlayerNameForm(QWidget* owner = nullptr);

  QLineEdit* Edit1;      // the character's name, the last one shown at first
  QPushButton* Button1;  // "Показать": OK
  QPushButton* Button2;  // "Отмена"
};

// The character's page: the site root, "user_info.php?nick=" and the name (Windows-1251)
// escaped as a query value, so that "&", "#", "+" and Cyrillic letters reach the site as typed.
std::string CharacterInfoAddress(const std::string& name);

// The main window's "Инфо по персонажу..." command: the dialog opens with the last name asked
// for ("PlayerInfo_LastName" of section "Main"); on OK the name is stored as typed and its
// CharacterInfoAddress opens in a new tab. True on OK.
bool ShowCharacterInfo(QWidget* mainWindow, const TOpenInNewTab& openInNewTab);

}  // namespace velm
