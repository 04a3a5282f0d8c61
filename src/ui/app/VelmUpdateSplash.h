// The update splash: shown modally at start-up while the start-up update runs, then it creates
// the main window and hides; it stays alive for the periodic background updates, during which it
// shows itself only when a download begins. It draws its processor's progress log; the start-up
// rules are the start-up controller's.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/DateTime.h"
#include "update/StartupController.h"
#include "update/UpdateProcessor.h"
#include "update/UpdateProgressLog.h"

class QPlainTextEdit;

namespace velm {

// A picture or an empty area that tells when the mouse enters, leaves or clicks it.
class THotArea : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
 signals:
  void MouseEnter();
  void MouseLeave();
  void Click();

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

// Flash Player versions below this one (major 9) get the warning.
inline constexpr int32_t kMinFlashVersion = 0x90000;

class TfmUpdateSplash : public QDialog {
  Q_OBJECT
 public:
  // createMainWindow makes and shows the main window (ShowMainAndClose).
  explicit TfmUpdateSplash(std::function<void()> createMainWindow);
  ~TfmUpdateSplash() override;

  QLabel* bg;                     // the splash picture
  QPlainTextEdit* MTitle;         // the run's title line
  QPlainTextEdit* MLog;           // the run's log lines
  QLabel* Image1;                 // the progress bar, as wide as the progress
  THotArea* UpdateStopRect;       // the stop button's area: cancels the run
  QLabel* UpdateStopImageActive;  // the stop button under the mouse
  THotArea* lAlert;               // the old-Flash-Player warning, a link to the download page
  QTimer* Timer1;                 // one shot, 200 ms after showing: starts the start-up run

  // The start-up run (the start-up controller's rules, with the connection dialog and the
  // warning's delay), then the main window.
  void Timer1Timer();
  void ShowMainAndClose();
  // One background pass, to its end; the window shows only if something is downloaded.
  void RunBackgroundUpdate();
  void UpdateStopRectClick() { Log.RequestCancel(); }
  void UpdateStopRectMouseEnter() { UpdateStopImageActive->show(); }
  void UpdateStopRectMouseLeave() { UpdateStopImageActive->hide(); }
  void lAlertClick();
  // Draws the log's snapshot: title, lines, the progress bar. UI thread.
  void RefreshUpdateProgress();

  // The runs' progress sink: the update thread writes it, this window draws it.
  TUpdateProgressLog Log;
  std::unique_ptr<TUpdateProcessor> Processor;
  int ProgressWidth = 0;
  bool ShowAlert = false;
  TDateTime AlertShownAt = 0;
  std::atomic<bool> Running{false};
  std::atomic<bool> ShownInBackground{false};

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  // Only the stop button cancels a run: Escape and the close box are ignored.
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate();
  void ShowOnTop();
  // Update thread: a background run shows the window when its first download begins.
  void DownloadBegins();

  std::string ShownTitle;
  std::string ShownLog;
  std::function<void()> fCreateMainWindow;
  std::atomic<bool> fVisible{false};
  bool fStarted = false;
};

// The process-wide splash, made at start-up and kept until the process ends.
extern TfmUpdateSplash* fmUpdateSplash;

}  // namespace velm
