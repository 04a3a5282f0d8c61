/*
 * Builds the fixed-size about box: a background picture stretched over the whole client area,
 * three captions that are each drawn twice, and a default close button. For each caption the
 * shifted white copy is created before the dark one, so the dark copy lies above it. The
 * constructor lays everything out and then calls FormCreate, which appends the client version to
 * both version captions. ShowAbout runs the box modally with the hotkeys switched off while it is
 * open.
 */
#include "ui/app/VelmAbout.h"

#include <QLabel>
#include <QPalette>
#include <QPushButton>

#include "common/AppSettings.h"
#include "common/HotKeys.h"
#include "ui/widgets/Artwork.h"
#include "ui/widgets/QtText.h"
#include "ui/widgets/UiFonts.h"

namespace velm {

namespace {

constexpr int kWidth = 306;
constexpr int kHeight = 179;

// A bold, 10-point, centred caption across the box at the given top, in the given colour.
QLabel* Caption(QWidget* parent, const char* name, const QString& text, int top, int shift,
                const QColor& color) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setFont(TahomaFont(10, true));
  label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  // For top 28 and shift 1 the label spans x 1 to 306 and y 29 to 48; with shift 0 it spans x 0 to
  // 305 and y 28 to 47.
  label->setGeometry(shift, top + shift, kWidth, 20);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  label->setAttribute(Qt::WA_TranslucentBackground);
  return label;
}

}  // namespace

TfAbout::TfAbout(QWidget* owner) : QDialog(owner) {
  setObjectName("fAbout");
  setWindowTitle(UiText(" О программе"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
  setFont(TahomaFont(8));
  setFixedSize(kWidth, kHeight);

  bg = new QLabel(this);
  bg->setObjectName("bg");
  bg->setGeometry(0, 0, kWidth, kHeight);
  bg->setPixmap(AboutBackgroundPicture());
  bg->setScaledContents(true);

  const QColor windowText = palette().color(QPalette::WindowText);
  // Each white shadow lies one pixel right of and below its caption, beneath it.
  Label4 = Caption(this, "Label4", UiText("Велмара"), 28, 1, Qt::white);
  Label1 = Caption(this, "Label1", UiText("Велмара"), 28, 0, Qt::black);
  Label2 = Caption(this, "Label2", UiText("Клиент"), 66, 1, Qt::white);
  Label5 = Caption(this, "Label5", UiText("Клиент"), 66, 0, windowText);
  V2 = Caption(this, "V2", UiText("Версия "), 94, 1, Qt::white);
  V1 = Caption(this, "V1", UiText("Версия "), 94, 0, windowText);

  Button1 = new QPushButton(UiText("Закрыть"), this);
  Button1->setObjectName("Button1");
  Button1->setDefault(true);
  // (306 - 75) / 2 is 115 in integer division, which leaves 115 pixels to the left of the button
  // and 116 to its right.
  Button1->setGeometry((kWidth - 75) / 2, 140, 75, 25);
  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);

  FormCreate();
}

void TfAbout::FormCreate() {
  // Both captions start as "Версия ", so afterwards each reads that prefix followed by the
  // version; a second call would append the version again.
  const QString version = AnsiToQString(AppSettings->GetClientVersion());
  V1->setText(V1->text() + version);
  V2->setText(V2->text() + version);
}

void ShowAbout() {
  TfAbout about;
  // The guard is declared after the dialog, so it is destroyed first and the hotkeys come back
  // before the dialog is freed.
  THotKeysDisabled hotKeysOff;
  about.exec();
}

}  // namespace velm
