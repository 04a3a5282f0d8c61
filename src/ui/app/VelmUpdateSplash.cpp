/*
 * Implements the update splash: a fixed dialog with a title memo, a log memo, a progress picture,
 * a stop area with a hover picture, and an optional Flash warning strip. Its first showing starts
 * a one-shot 200 ms timer, whose handler runs the start-up controller over the update processor.
 * On success the handler calls the main-window callback, pumps events for a while and accepts; on
 * any other outcome it rejects. The log calls back into DownloadBegins and RefreshUpdateProgress
 * as the work advances. After start-up the same splash serves background updates and shows itself
 * on top when a download begins while it is hidden.
 */
#include "ui/app/VelmUpdateSplash.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <chrono>
#include <cmath>
#include <thread>

#include "common/AppSettings.h"
#include "common/Debug.h"
#include "platform/ExceptionHook.h"
#include "platform/ShellOpen.h"
#include "ui/app/ConnectionSettings.h"
#include "ui/widgets/Artwork.h"
#include "ui/widgets/QtText.h"
#include "ui/widgets/UiFonts.h"
#include "update/UpdatePackage.h"

namespace velm {

TfmUpdateSplash* fmUpdateSplash = nullptr;

namespace {

// This is the client size without the warning; when ShowAlert is set, kAlertHeight is added below
// it.
constexpr int kClientWidth = 482;
constexpr int kClientHeight = 260;
constexpr int kAlertHeight = 44;
constexpr int kStartDelayMs = 200;
// 40 rounds of 10 ms give roughly 400 ms of sleeping, with events pumped between them, from making
// the main window to closing the splash.
constexpr int kHandOverRounds = 40;
constexpr int kSleepMs = 10;

// Blocks the calling thread, so callers pump events around each sleep themselves.
void Sleep(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A memo the user cannot touch: no border, no focus, no mouse, fixed colours.
QPlainTextEdit* Memo(QWidget* parent, const char* name, const QRect& rect, const QColor& back,
                     const QColor& text, int pixels) {
  auto* memo = new QPlainTextEdit(parent);
  memo->setObjectName(name);
  memo->setGeometry(rect);
  memo->setReadOnly(true);
  memo->setFrameShape(QFrame::NoFrame);
  memo->setFocusPolicy(Qt::NoFocus);
  // Mouse events pass through the memo to whatever lies beneath it.
  memo->setAttribute(Qt::WA_TransparentForMouseEvents);
  memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memo->setFont(UiFontPixels("Tahoma", pixels));
  memo->document()->setDocumentMargin(1);
  QPalette palette = memo->palette();
  palette.setColor(QPalette::Base, back);
  palette.setColor(QPalette::Text, text);
  memo->setPalette(palette);
  return memo;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  // Every line ends with CR LF, the last one included, and an empty list gives an empty string.
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

}  // namespace

void THotArea::enterEvent(QEnterEvent* event) {
  QLabel::enterEvent(event);
  emit MouseEnter();
}

void THotArea::leaveEvent(QEvent* event) {
  QLabel::leaveEvent(event);
  emit MouseLeave();
}

void THotArea::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  // A click counts only when the left button is released inside the area, so pressing inside and
  // dragging out does not click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    emit Click();
}

// The log is built with two callbacks into this splash: DownloadBegins when a download starts, and
// RefreshUpdateProgress when progress is reported.
TfmUpdateSplash::TfmUpdateSplash(std::function<void()> createMainWindow)
    : QDialog(nullptr),
      Log({[this] { DownloadBegins(); }, [this] { RefreshUpdateProgress(); }}),
      fCreateMainWindow(std::move(createMainWindow)) {
  setObjectName("fmUpdateSplash");
  setWindowTitle(UiText(" Обновление файлов игры"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
  setWindowIcon(ProgramIcon());

  bg = new QLabel(this);
  bg->setObjectName("bg");
  bg->setGeometry(0, 0, 481, 259);
  bg->setPixmap(SplashBackgroundPicture());

  MTitle =
      Memo(this, "MTitle", QRect(38, 45, 405, 18), QColor(64, 48, 48), QColor(192, 192, 192), 12);
  MLog = Memo(this, "MLog", QRect(38, 64, 405, 121), QColor(48, 40, 40), QColor(128, 128, 128), 11);

  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setGeometry(39, 191, 404, 8);
  Image1->setPixmap(ProgressBarPicture());
  Image1->setScaledContents(true);
  // The bar stays hidden until a nonzero progress is reported.
  Image1->hide();

  // The lighter picture lies under the click area, so showing it never takes the mouse away.
  UpdateStopImageActive = new QLabel(this);
  UpdateStopImageActive->setObjectName("UpdateStopImageActive");
  UpdateStopImageActive->setGeometry(120, 213, 244, 32);
  UpdateStopImageActive->setPixmap(StopButtonActivePicture());
  UpdateStopImageActive->setCursor(Qt::PointingHandCursor);
  UpdateStopImageActive->hide();

  UpdateStopRect = new THotArea(this);
  UpdateStopRect->setObjectName("UpdateStopRect");
  UpdateStopRect->setGeometry(120, 213, 243, 32);
  UpdateStopRect->setCursor(Qt::PointingHandCursor);
  UpdateStopRect->setAttribute(Qt::WA_TranslucentBackground);

  lAlert = new THotArea(
      UiText("Рекомендуем обновить FlashPlayer, сейчас у Вас установлена (используется) версия "),
      this);
  lAlert->setObjectName("lAlert");
  QFont alertFont = UiFontPixels("Tahoma", 12, true);
  alertFont.setUnderline(true);
  lAlert->setFont(alertFont);
  lAlert->setAlignment(Qt::AlignCenter);
  lAlert->setWordWrap(true);
  lAlert->setCursor(Qt::PointingHandCursor);
  QPalette alertPalette = lAlert->palette();
  alertPalette.setColor(QPalette::WindowText, Qt::red);
  lAlert->setPalette(alertPalette);
  // The warning stays hidden unless FormCreate finds the Flash version too low.
  lAlert->hide();

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(kStartDelayMs);
  Timer1->setSingleShot(true);

  connect(UpdateStopRect, &THotArea::MouseEnter, this, [this] { UpdateStopRectMouseEnter(); });
  connect(UpdateStopRect, &THotArea::MouseLeave, this, [this] { UpdateStopRectMouseLeave(); });
  connect(UpdateStopRect, &THotArea::Click, this, [this] { UpdateStopRectClick(); });
  connect(lAlert, &THotArea::Click, this, [this] { lAlertClick(); });
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });

  FormCreate();
}

TfmUpdateSplash::~TfmUpdateSplash() = default;

void TfmUpdateSplash::FormCreate() {
  MTitle->clear();
  MLog->clear();
  // The window grows only when the warning shows: the height is then 260 + 44 = 304, and the strip
  // covers y 260 to 303.
  ShowAlert = AppSettings->FlashVersion < kMinFlashVersion;
  const int height = kClientHeight + (ShowAlert ? kAlertHeight : 0);
  setFixedSize(kClientWidth, height);
  // The strip is placed in both cases, so it sits at the bottom whenever it is shown.
  lAlert->setGeometry(0, height - kAlertHeight, kClientWidth, kAlertHeight);
  if (ShowAlert) {
    // The warning text ends in "версия ", and the version text follows it.
    lAlert->setText(lAlert->text() + AnsiToQString(AppSettings->FlashVersionText));
    lAlert->show();
    // The controller receives this time as WarningShownAt.
    AlertShownAt = Now();
  }
  if (Debug)
    Debug->LogInfo("ClientVersion=" + AppSettings->GetClientVersion() +
                   " FlashVersion=" + AppSettings->FlashVersionText);
  // The full bar width is taken from the picture before any resize; RefreshUpdateProgress scales
  // the bar against it.
  ProgressWidth = Image1->width();
  Processor = std::make_unique<TUpdateProcessor>(&Log);
}

void TfmUpdateSplash::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  fVisible = true;
  // The start timer runs once, from the first showing.
  if (!fStarted) {
    fStarted = true;
    Timer1->start();
  }
}

void TfmUpdateSplash::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  // DownloadBegins reads fVisible to decide whether the splash needs showing.
  fVisible = false;
}

void TfmUpdateSplash::keyPressEvent(QKeyEvent* event) {
  // A dialog would hide on Escape while its run goes on unseen, or end the start before it began.
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void TfmUpdateSplash::closeEvent(QCloseEvent* event) {
  // The window system's close box; the splash itself closes by accept and reject.
  if (event->spontaneous()) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void TfmUpdateSplash::Timer1Timer() {
  Timer1->stop();
  // The controller gets three callbacks: one asks whether a quit was requested, one shows the
  // connection settings, and one waits while keeping events flowing.
  TStartupController startup(
      *Processor, {[] { return IsQuitRequested(); }, [] { ShowConnectionSettings(nullptr); },
                   [](int milliseconds) {
                     QApplication::processEvents();
                     Sleep(milliseconds);
                   }});
  if (ShowAlert) startup.WarningShownAt = AlertShownAt;
  // Any outcome other than Ready rejects. fMain is then never made, so RunVelmC2 skips the message
  // loop.
  if (startup.Run() != TStartupOutcome::Ready) {
    reject();
    return;
  }
  ShowMainAndClose();
}

void TfmUpdateSplash::ShowMainAndClose() {
  // The splash closes whatever happens: a main window that could not be made is in the log.
  try {
    // An empty callback makes no window, and the splash still accepts.
    if (fCreateMainWindow) fCreateMainWindow();
  } catch (...) {
    ReportException();
  }
  for (int i = 0; i < kHandOverRounds; ++i) {
    QApplication::processEvents();
    Sleep(kSleepMs);
  }
  accept();
  // The flag is set after the start-up run, so DownloadBegins raises the splash only for downloads
  // in later background updates.
  StartupUpdateDone = true;
}

void TfmUpdateSplash::RunBackgroundUpdate() {
  Running = true;
  // ClearCancel drops a stop left over from an earlier run. ShownInBackground is reset so that
  // this run's first download can show the splash once.
  Log.ClearCancel();
  ShownInBackground = false;
  Processor->RunUpdate();
  // The splash hides when the update returns, whether or not it was shown.
  hide();
  Running = false;
}

void TfmUpdateSplash::lAlertClick() {
  ShellOpen(AppSettings->GetFlashDownloadUrl());
}

void TfmUpdateSplash::ShowOnTop() {
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  show();
  raise();
}

void TfmUpdateSplash::DownloadBegins() {
  // The splash is shown only after start-up, at most once per background run, and only while it is
  // hidden.
  if (StartupUpdateDone && !ShownInBackground && !fVisible) {
    ShownInBackground = true;
    // Windows are touched on their own thread only.
    QMetaObject::invokeMethod(
        this, [this] { ShowOnTop(); }, Qt::QueuedConnection);
  }
}

void TfmUpdateSplash::RefreshUpdateProgress() {
  const TUpdateProgressSnapshot now = Log.Snapshot();
  const std::string logText = JoinLines(now.Lines);
  // Only changed parts are redrawn. repaint draws at once instead of waiting for the next event
  // pass.
  if (now.Title != ShownTitle) {
    ShownTitle = now.Title;
    MTitle->setPlainText(AnsiToQString(ShownTitle));
    MTitle->repaint();
  }
  if (logText != ShownLog) {
    ShownLog = logText;
    // The memo shows the newest lines when the log is taller than the memo.
    std::string shown = ShownLog;
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    MLog->setPlainText(AnsiToQString(shown));
    MLog->verticalScrollBar()->setValue(MLog->verticalScrollBar()->maximum());
    MLog->repaint();
  }
  // Progress is a fraction of the whole: 0.5 of the 404-pixel width gives 202 pixels, values above
  // 1 are capped at 404, and exactly 0 hides the bar.
  if (now.Progress != 0) {
    const int w =
        std::min(ProgressWidth, static_cast<int>(std::nearbyint(ProgressWidth * now.Progress)));
    if (Image1->width() != w) {
      Image1->resize(w, Image1->height());
      if (Image1->isHidden()) Image1->show();
      Image1->repaint();
    }
  } else {
    Image1->hide();
  }
  // Lets pending paint and input events run between progress reports, including a click on the
  // stop area.
  QApplication::processEvents();
}

}  // namespace velm
