/*
 * Builds the fixed-size options dialog and ties its controls to stored option keys through
 * TOptionBindings. The constructor binds four controls, and FormCreate loads their values and sets
 * the interval controls' enabled state. OK stores all four values and accepts; Cancel rejects
 * without storing anything. ShowVelmOptions runs the dialog modally with the hotkeys off, and
 * ApplyAutoUpdateOptions applies the stored interval to the timer and starts it only when the
 * check is enabled.
 */
#include "ui/app/VelmOptionsForm.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include "common/HotKeys.h"
#include "common/Options.h"
#include "engine/AutoUpdateInterval.h"
#include "ui/widgets/QtText.h"
#include "ui/widgets/RadioGroup.h"
#include "ui/widgets/UiFonts.h"

namespace velm {

namespace {
// The interval is in minutes; the spin box keeps the loaded value within 1 to 10000.
constexpr int kMinInterval = 1;
constexpr int kMaxInterval = 10000;
}  // namespace

TVelmOptionsForm::TVelmOptionsForm(QWidget* owner) : QDialog(owner) {
  setObjectName("VelmOptionsForm");
  setWindowTitle(UiText("Настройка опций клиента"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
  setFont(TahomaFont(8));
  setFixedSize(488, 218);

  cEnableAutoUpdate = new QCheckBox(UiText("Выполнять проверку обновлений в процессе игры"), this);
  cEnableAutoUpdate->setObjectName("cEnableAutoUpdate");
  cEnableAutoUpdate->setGeometry(12, 10, 464, 19);

  lInterval = new QLabel(UiText("Интервал проверки обновлений (минут):"), this);
  lInterval->setObjectName("lInterval");
  lInterval->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  lInterval->setGeometry(12, 36, 300, 21);

  eInterval = new QSpinBox(this);
  eInterval->setObjectName("eInterval");
  eInterval->setRange(kMinInterval, kMaxInterval);
  // 10 is only the value shown until FormCreate loads the stored one.
  eInterval->setValue(10);
  eInterval->setGeometry(320, 36, 73, 21);

  rCloseWindowMode =
      new TRadioGroup(UiText(" При закрытии окна внутри клиента... "),
                      {UiText("Переключаться на главное (первое) окно"),
                       UiText("Переключаться на окно, следующее за закрытым"),
                       UiText("Переключаться на окно, из которого было открыто данное окно")},
                      this);
  rCloseWindowMode->setObjectName("rCloseWindowMode");
  rCloseWindowMode->setGeometry(12, 66, 464, 102);

  // Kept, not shown: its key must survive an OK with the value it has.
  rOpenWindowMode =
      new TRadioGroup(UiText(" При открытии нового окна внутри клиента... "),
                      {UiText("Переключаться на него"), UiText("Оставаться в том же окне")}, this);
  rOpenWindowMode->setObjectName("rOpenWindowMode");
  // It takes the same place as the close-mode group, but stays hidden behind it.
  rOpenWindowMode->setGeometry(12, 66, 464, 70);
  rOpenWindowMode->hide();

  bOk = new QPushButton(UiText("OK"), this);
  bOk->setObjectName("bOk");
  bOk->setDefault(true);
  bOk->setGeometry(320, 182, 75, 25);

  bCancel = new QPushButton(UiText("Отмена"), this);
  bCancel->setObjectName("bCancel");
  bCancel->setGeometry(401, 182, 75, 25);

  // Loaded in this order by FormCreate, stored in this order by OK.
  fOptions.Bind(cEnableAutoUpdate, key::AutoUpdateEnable);
  fOptions.Bind(eInterval, key::AutoUpdateInterval);
  fOptions.Bind(rOpenWindowMode, key::OpenWindowMode);
  fOptions.Bind(rCloseWindowMode, key::CloseWindowMode);

  // clicked fires only on a user's click and not on a programmatic setChecked, which is why
  // FormCreate calls the handler itself after loading.
  connect(cEnableAutoUpdate, &QCheckBox::clicked, this, [this] { cEnableAutoUpdateClick(); });
  connect(bOk, &QPushButton::clicked, this, [this] { bOkClick(); });
  connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);

  FormCreate();
}

void TVelmOptionsForm::FormCreate() {
  // A hand-edited close mode outside the group selects the nearest one, which OK then stores;
  // the hidden open-mode group keeps a stored value it has no item for.
  fOptions.Load();
  // Brings the interval controls' enabled state in line with the loaded check box.
  cEnableAutoUpdateClick();
}

void TVelmOptionsForm::cEnableAutoUpdateClick() {
  // While the check is off, the label and spin box are only disabled; the spin box keeps its
  // value, and OK still stores it.
  const bool on = cEnableAutoUpdate->isChecked();
  lInterval->setEnabled(on);
  eInterval->setEnabled(on);
}

void TVelmOptionsForm::bOkClick() {
  // This is the only place values are stored; Cancel or Escape leaves the options as they were.
  fOptions.Store();
  accept();
}

bool ShowVelmOptions() {
  // The guard is declared before the form, so the form is freed first and the hotkeys come back
  // last.
  THotKeysDisabled hotKeysOff;
  TVelmOptionsForm form;
  return form.exec() == QDialog::Accepted;
}

void ApplyAutoUpdateOptions(QTimer& timer) {
  // Stopping first means the timer stays stopped when the check is disabled.
  timer.stop();
  // The stored value is in minutes: 10 gives 600000 ms, the same interval the main window sets in
  // its constructor.
  timer.setInterval(AutoUpdateIntervalMs(Options->AutoUpdateInterval()));
  if (Options->AutoUpdateEnable()) timer.start();
}

}  // namespace velm
