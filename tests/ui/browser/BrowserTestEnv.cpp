/*
 * Sets up and tears down the process-wide state the browser tests depend on. The constructor
 * points VELM_SITE_ROOT at the given address, opens the debug log beside the executable, creates
 * the settings and options, and replaces the shell-open and beep handlers with recorders; the
 * destructor undoes these steps in reverse order. It also builds the window's page control, status
 * panel and menu. LogText reads back the same path the constructor gave TDebug, so tests can check
 * what was logged.
 */
#include "BrowserTestEnv.h"

#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QStatusBar>
#include <cstdlib>

#include "common/AppSettings.h"
#include "common/Debug.h"
#include "common/HotKeys.h"
#include "common/Options.h"
#include "platform/Beep.h"
#include "platform/ProgramPath.h"
#include "platform/ShellOpen.h"

namespace velm::test {

TBrowserTestEnv::TBrowserTestEnv(const char* siteRoot) {
  // The third argument 1 overwrites any value left in the environment. It is set before the
  // settings and options are created.
  setenv("VELM_SITE_ROOT", siteRoot, 1);
  Debug = new TDebug(ChangeFileExt(ExePath(), ".log"));
  CreateAppSettings();
  InitializeVelmOptions();
  HotKeysEnabled = true;
  // Both handlers capture this, so the destructor clears them before the recorded vectors and
  // counters go away.
  SetShellOpenHandler([this](const std::u16string& address) { ShellOpened.push_back(address); });
  SetBeepHandler([this](int, int) { ++Beeps; });

  PageControl = new TPageControl(&Window);
  Window.setCentralWidget(PageControl);
  StatusPanel = new QLabel;
  Window.statusBar()->addWidget(StatusPanel, 1);
  QMenu* file = Window.menuBar()->addMenu(QString::fromUtf8("Файл"));
  miClosePage = file->addAction(QString::fromUtf8("Закрыть страницу"));
  miClosePage->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F4));
  // Hidden, but it still carries its Ctrl+F4 shortcut.
  miClosePage->setVisible(false);
  miOpenUrl = Window.menuBar()->addAction(QString::fromUtf8("Открыть ссылку..."));
  miOpenUrl->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_U));
  QObject::connect(miOpenUrl, &QAction::triggered, [this] { ++OpenUrlRuns; });
  Window.resize(800, 600);
}

TBrowserTestEnv::~TBrowserTestEnv() {
  SetShellOpenHandler({});
  SetBeepHandler({});
  FinalizeVelmOptions();
  FreeAppSettings();
  delete Debug;
  Debug = nullptr;
  unsetenv("VELM_SITE_ROOT");
}

TTabListSettings TBrowserTestEnv::ListSettings(int closeMode) {
  return {AppSettings->GetMaxTabCaption(), closeMode, GetSiteRoot()};
}

std::string TBrowserTestEnv::LogText() const {
  std::string path = ChangeFileExt(ExePath(), ".log");
  return FileExists(path) ? ReadWholeFile(path) : std::string();
}

QPixmap TBrowserTestEnv::Picture(QColor color) {
  QPixmap picture(16, 16);
  picture.fill(color);
  return picture;
}

}  // namespace velm::test
