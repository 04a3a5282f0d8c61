/*
 * Implements the main window. The constructor builds the tab page control, a two-panel status bar
 * and the update timer, then the menu. FormCreate then starts the engine and hands it the window's
 * own creation steps to run between its stages. Every creation step goes through CreationStep, so
 * a step that throws is reported and the rest still run. Menu commands open modal dialogs or act
 * on the current tab through the tab list. Fight alerts are queued onto this window's thread. The
 * window's placement is read from the INI file at creation and written back on close.
 */
#include "ui/app/VelmMain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QWebEngineView>

#include "common/AppSettings.h"
#include "common/Debug.h"
#include "common/IniKeys.h"
#include "common/Options.h"
#include "platform/Encoding.h"
#include "platform/ExceptionHook.h"
#include "ui/app/ConnectionSettings.h"
#include "ui/app/InputPlayerName.h"
#include "ui/app/LoginRefusedOffer.h"
#include "ui/app/OpenUrl.h"
#include "ui/app/PluginMenu.h"
#include "ui/app/PluginsControl.h"
#include "ui/app/VelmAbout.h"
#include "ui/app/VelmOptionsForm.h"
#include "ui/app/VelmUpdateSplash.h"
#include "ui/browser/PageControl.h"
#include "ui/browser/VelmTabList.h"
#include "ui/widgets/Artwork.h"
#include "ui/widgets/QtText.h"
#include "ui/widgets/UiFonts.h"

namespace velm {

// Set by the splash's callback once start-up succeeds; the destructor clears it only when it still
// points to the window being destroyed.
TfMain* fMain = nullptr;

namespace {

// The action is only created and named here; the caller chooses the menu or widget it goes into.
QAction* Command(QObject* owner, const char* name, const char* caption) {
  auto* action = new QAction(UiText(caption), owner);
  action->setObjectName(name);
  return action;
}

}  // namespace

TfMain::TfMain(TBrowserFactory browserFactory) : fBrowserFactory(std::move(browserFactory)) {
  setObjectName("fMain");
  setFont(SegoeFont(8));
  setWindowIcon(ProgramIcon());
  setGeometry(kMainDesignLeft, kMainDesignTop, kMainDesignWidth, kMainDesignHeight);

  pcMain = new TPageControl(this);
  pcMain->setObjectName("pcMain");
  pcMain->setContentsMargins(2, 2, 2, 2);
  setCentralWidget(pcMain);

  QStatusBar* sbMain = statusBar();
  sbMain->setObjectName("sbMain");
  sbMain->setFont(TahomaFont(8));
  sbMain->setFixedHeight(17);
  sbMain->setSizeGripEnabled(false);
  sbMainPanel0 = new QLabel(sbMain);
  sbMainPanel0->setObjectName("sbMainPanel0");
  sbMainPanel0->setFixedWidth(200);
  // The last panel fills the bar's right part; a long text is cut there and never widens the
  // window.
  sbMainPanel1 = new QLabel(sbMain);
  sbMainPanel1->setObjectName("sbMainPanel1");
  sbMainPanel1->setMinimumWidth(50);
  sbMainPanel1->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  sbMain->addWidget(sbMainPanel0);
  // Stretch factor 1 gives the second panel all the width left over by the 200-pixel first panel.
  sbMain->addWidget(sbMainPanel1, 1);

  Image1 = CloseButtonPicture();
  Image2 = CloseButtonHotPicture();

  AutoUpdateTimer = new QTimer(this);
  AutoUpdateTimer->setObjectName("AutoUpdateTimer");
  // 600000 ms is ten minutes, and the timer is not started here. ApplyAutoUpdateOptions later
  // replaces the interval with the stored one and starts the timer when the check is enabled.
  AutoUpdateTimer->setInterval(600000);
  connect(AutoUpdateTimer, &QTimer::timeout, this, [this] { AutoUpdateTimerTimer(); });

  CreateMenu();
  FormCreate();
}

void TfMain::CreateMenu() {
  QMenuBar* bar = menuBar();
  bar->setObjectName("MainMenu1");

  miMain = bar->addMenu(UiText("Файл"));
  miMain->setObjectName("miMain");
  // Hidden items of the menu: the keyboard hook finds their shortcuts there also while a modal
  // dialog has the keyboard.
  N66 = Command(this, "N66", "Закрыть страницу");
  N66->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F4));
  N66->setVisible(false);
  miMain->addAction(N66);
  QAction* N7 = miMain->addSeparator();
  N7->setObjectName("N7");
  N7->setVisible(false);
  N6 = Command(this, "N6", "Настройка опций клиента");
  miConnectionSettings = Command(this, "miConnectionSettings", "Настройка соединения");
  miExit = Command(this, "miExit", "Выход");
  miExit->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
  miMain->addAction(N6);
  miMain->addAction(miConnectionSettings);
  miMain->addSeparator()->setObjectName("N1");
  miMain->addAction(miExit);

  // N5 is never added to the bar, so the two actions are also added to the window below; that
  // keeps their shortcuts working while the window has the focus.
  N5 = new QMenu(UiText("Редактирование"), this);
  N5->setObjectName("N5");
  miEditCopy = Command(this, "miEditCopy", "Копировать");
  miEditCopy->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
  miEditPaste = Command(this, "miEditPaste", "Вставить");
  miEditPaste->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_V));
  N5->addAction(miEditCopy);
  N5->addAction(miEditPaste);
  addAction(miEditCopy);
  addAction(miEditPaste);

  miOpenUrl = Command(this, "miOpenUrl", "Открыть ссылку...");
  miOpenUrl->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_U));
  // The status tip and the tool tip both show the shortcut, since a bar item shows no shortcut of
  // its own.
  miOpenUrl->setStatusTip("Ctrl+U");
  miOpenUrl->setToolTip("Ctrl+U");
  bar->addAction(miOpenUrl);
  // Added to the window as well as the bar, so Ctrl+U is also caught by the window itself.
  addAction(miOpenUrl);
  N4 = Command(this, "N4", "Инфо по персонажу...");
  bar->addAction(N4);

  // BuildPluginMenu fills this menu after the N3 separator during FormCreate's later steps.
  miPlugins = bar->addMenu(UiText("Плагины"));
  miPlugins->setObjectName("miPlugins");
  N2 = Command(this, "N2", "Подключенные модули...");
  miPlugins->addAction(N2);
  miPlugins->addSeparator()->setObjectName("N3");

  miAbout = Command(this, "miAbout", "О программе");
  bar->addAction(miAbout);

  connect(N66, &QAction::triggered, this, [this] { N66Click(); });
  connect(N6, &QAction::triggered, this, [this] { N6Click(); });
  connect(miConnectionSettings, &QAction::triggered, this, [this] { miConnectionSettingsClick(); });
  connect(miExit, &QAction::triggered, this, [this] { miExitClick(); });
  connect(miEditCopy, &QAction::triggered, this, [this] { miEditCopyClick(); });
  connect(miEditPaste, &QAction::triggered, this, [this] { miEditPasteClick(); });
  connect(miOpenUrl, &QAction::triggered, this, [this] { miOpenUrlClick(); });
  connect(N4, &QAction::triggered, this, [this] { N4Click(); });
  connect(N2, &QAction::triggered, this, [this] { N2Click(); });
  connect(miAbout, &QAction::triggered, this, [this] { miAboutClick(); });
}

void TfMain::FormCreate() {
  setWindowTitle(UiText("Велмара"));
  // A step that fails is reported through the exception hook and the next one runs: the window
  // opens with what could be made, never leaving the splash up with nothing left to do.
  CreationStep([this] { LoadPlacement(); });
  TEngineWindows windows;
  // Each step the engine passes to RunStep is wrapped in CreationStep, so the engine's stages get
  // the same report-and-continue handling.
  windows.RunStep = [this](const std::function<void()>& step) { CreationStep(step); };
  // The tab list can exist only once the proxy does. Later steps check FTabList, because this step
  // may have failed and left it empty.
  windows.AfterProxy = [this] {
    FTabList = std::make_unique<TVelmTabList>(pcMain, sbMainPanel1, Image2, Image1,
                                              TabListSettings(), fBrowserFactory);
  };
  windows.AfterStats = [this] {
    CreationStep([this] { FPluginMenuHandler = BuildPluginMenu(miPlugins); });
    CreationStep([this] {
      // The start page is stored in code page 1251 and converted first. It is opened with false,
      // where OpenInNewTab passes true.
      if (FTabList) FTabList->OpenAddress(Cp1251ToUtf16(AppSettings->GetStartPage()), false);
    });
    CreationStep([this] { ApplyAutoUpdateOptions(*AutoUpdateTimer); });
  };
  // The proxy, the tab list, the plug-ins, the statistics request, then the windows' rest.
  fEngine.Start(windows);
  // From here on, fight alerts reach this window; the destructor unregisters it before anything
  // else is torn down.
  SetFightAlertSink(this);
  new TLoginRefusedOffer(this);
}

// catch (...) takes every exception, whatever its type; nothing propagates out of a step.
void TfMain::CreationStep(const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    ReportException();
  }
}

void TfMain::LoadPlacement() {
  auto ini = GetIniFile();
  // Each read takes the window's current design geometry as its fallback value.
  const int w = ReadSetting(*ini, key::WindowWidth, width());
  const int h = ReadSetting(*ini, key::WindowHeight, height());
  const int top = ReadSetting(*ini, key::WindowTop, y());
  const int left = ReadSetting(*ini, key::WindowLeft, x());
  // Applied as stored, without a check against the screens.
  resize(w, h);
  move(left, top);
}

TfMain::~TfMain() {
  // The order matters: alerts are cut off first, then the plug-in handler and the tabs are freed,
  // and only then is the engine stopped, so no tab outlives the proxy.
  SetFightAlertSink(nullptr);
  FPluginMenuHandler.reset();
  FTabList.reset();
  fEngine.Stop();
  if (fMain == this) fMain = nullptr;
}

void TfMain::closeEvent(QCloseEvent* event) {
  // A maximised window is stored with its maximised bounds.
  auto ini = GetIniFile();
  // Writes the same four keys that LoadPlacement reads, so the next start opens where this one
  // closed.
  WriteSetting(*ini, key::WindowWidth, width());
  WriteSetting(*ini, key::WindowHeight, height());
  WriteSetting(*ini, key::WindowTop, y());
  WriteSetting(*ini, key::WindowLeft, x());
  event->accept();
}

void TfMain::StartFightAlert() {
  // Posted rather than called, because the caller may be a proxy worker thread; the lambda runs
  // later on this window's thread.
  QMetaObject::invokeMethod(
      this, [this] { ShowFightAlert(); }, Qt::QueuedConnection);
}

void TfMain::ResetFightAlert() {
  // Clearing the flag is queued on the same object as the alert, so it runs after any alert posted
  // before it.
  QMetaObject::invokeMethod(
      this, [this] { FAlertShown = false; }, Qt::QueuedConnection);
}

void TfMain::ShowFightAlert() {
  // Only the first alert after a reset acts; later alerts are dropped until ResetFightAlert clears
  // the flag.
  if (FAlertShown) return;
  FAlertShown = true;
  if (Debug) Debug->LogInfo("Fight alert: the game's tab is brought forward");
  // Tab 0 is the game's tab. An empty page control, or a first tab that is already current, is
  // left as it is.
  if (pcMain->count() > 0 && pcMain->currentIndex() != 0) pcMain->setCurrentIndex(0);
  // Flashes the caption and the taskbar button until the window comes to the front.
  QApplication::alert(this, 0);
}

void TfMain::N66Click() {
  // The tab decides: the first one does not close.
  if (FTabList && FTabList->CurrentTab()) FTabList->CurrentTab()->Close();
}

void TfMain::N6Click() {
  // Cancel changes nothing. After OK the timer is set up again from the stored options.
  if (!ShowVelmOptions()) return;
  ApplyAutoUpdateOptions(*AutoUpdateTimer);
  // The next close already follows the new close mode.
  if (FTabList) FTabList->SetSettings(TabListSettings());
}

TTabListSettings TfMain::TabListSettings() {
  // The values are read fresh on each call, so values stored by the options dialog are picked up
  // straight away.
  return {AppSettings->GetMaxTabCaption(), Options->CloseWindowMode(), GetSiteRoot()};
}

void TfMain::miConnectionSettingsClick() {
  ShowConnectionSettings(this);
}

void TfMain::SendEditKey(int key) {
  // Nothing happens when there is no current tab, or when the tab has no browser.
  TTab* current = FTabList ? FTabList->CurrentTab() : nullptr;
  if (!current || !current->Browser) return;
  QWidget* target = current->Browser->Widget();
  target->setFocus(Qt::OtherFocusReason);
  // A real web view is driven through its page actions. Any other browser widget gets synthetic
  // key events instead.
  if (auto* view = qobject_cast<QWebEngineView*>(target)) {
    // The engine's own copy and paste do what the keys would.
    view->triggerPageAction(key == Qt::Key_C ? QWebEnginePage::Copy : QWebEnginePage::Paste);
    return;
  }
  // Ctrl down, key down, key up, Ctrl up, sent to the view. The window's own Ctrl+C and Ctrl+V
  // are switched off meanwhile, or they would take the keys again, without end.
  miEditCopy->setEnabled(false);
  miEditPaste->setEnabled(false);
  // The destructor re-enables both actions on every way out of the function, including an
  // exception thrown while an event is sent.
  struct TEnableAgain {
    QAction* a;
    QAction* b;
    ~TEnableAgain() {
      a->setEnabled(true);
      b->setEnabled(true);
    }
  } enableAgain{miEditCopy, miEditPaste};
  // The events go to the view's focused inner widget when it has one, as a real key press would.
  QWidget* receiver = target->focusWidget() ? target->focusWidget() : target;
  const QString text = QString(QChar(key == Qt::Key_C ? 0x03 : 0x16));
  QKeyEvent ctrlDown(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier);
  QKeyEvent keyDown(QEvent::KeyPress, key, Qt::ControlModifier, text);
  QKeyEvent keyUp(QEvent::KeyRelease, key, Qt::ControlModifier, text);
  QKeyEvent ctrlUp(QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier);
  // sendEvent delivers each event synchronously, so the actions are enabled again only after all
  // four events have been handled.
  for (QKeyEvent* e : {&ctrlDown, &keyDown, &keyUp, &ctrlUp}) QApplication::sendEvent(receiver, e);
}

void TfMain::miEditCopyClick() {
  SendEditKey(Qt::Key_C);
}

void TfMain::miEditPasteClick() {
  SendEditKey(Qt::Key_V);
}

void TfMain::OpenInNewTab(const std::string& address) {
  // The address is in code page 1251 and is converted first; without a tab list the request is
  // dropped.
  if (FTabList) FTabList->OpenAddress(Cp1251ToUtf16(address), true);
}

void TfMain::miOpenUrlClick() {
  // Both this dialog and the character information dialog send the address they build to
  // OpenInNewTab.
  ShowOpenUrl(this, [this](const std::string& address) { OpenInNewTab(address); });
}

void TfMain::N4Click() {
  ShowCharacterInfo(this, [this](const std::string& address) { OpenInNewTab(address); });
}

void TfMain::N2Click() {
  // No parent is given, so the dialog is not owned by this window.
  ShowConnectedModules(nullptr);
}

void TfMain::miAboutClick() {
  ShowAbout();
}

void TfMain::AutoUpdateTimerTimer() {
  // Running stays true for the whole of RunBackgroundUpdate, so a tick that arrives while the
  // update pumps events does not start a second update; before the splash exists, nothing happens.
  if (fmUpdateSplash && !fmUpdateSplash->Running) fmUpdateSplash->RunBackgroundUpdate();
}

}  // namespace velm
