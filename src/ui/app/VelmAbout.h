// The about box: the game's name, "Клиент" and the client version over the box's picture.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace velm {

class TfAbout : public QDialog {
  Q_OBJECT
 public:
  explicit TfAbout(QWidget* owner = nullptr);

  // Each caption is drawn twice, a white copy one pixel off under the dark one.
  QLabel* bg;            // the background picture
  QLabel* Label4;        // "Велмара", white
  QLabel* Label1;        // "Велмара"
  QLabel* Label5;        // "Клиент"
  QLabel* Label2;        // "Клиент", white
  QLabel* V2;            // "Версия " and the version, white
  QLabel* V1;            // "Версия " and the version
  QPushButton* Button1;  // "Закрыть"

  // Appends the client version to both version captions.
  void FormCreate();
};

// The main window's "О программе" command.
void ShowAbout();

}  // namespace velm
