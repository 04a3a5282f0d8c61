#include "ui/app/WindowModules.h"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <chrono>
#include <thread>

#include "common/Debug.h"
#include "platform/Beep.h"
#include "platform/ExceptionHook.h"
#include "platform/ShellOpen.h"
#include "ui/browser/BrowserProfile.h"
#include "ui/browser/PluginTabHost.h"
#include "ui/widgets/VelmApplication.h"
#include "update/UpdateThread.h"

namespace velm {

namespace {

// An exception that escapes an event handler: a line in the debug log, no dialog.
void InstallExceptionHook() {
  SetExceptionHook([] {
    if (Debug) Debug->HandleException("");
  });
}

void RemoveExceptionHook() {
  SetExceptionHook(nullptr);
}

// A quit request ends the application's loops; one made before a loop runs stays pending.
void InstallQuitRequest() {
  SetQuitRequestHooks(
      {[] { return TVelmApplication::QuitRequested(); }, [] { TVelmApplication::RequestQuit(); }});
}

void RemoveQuitRequest() {
  SetQuitRequestHooks({});
}

// The window system's bell instead of the terminal's.
void InstallBeep() {
  SetBeepHandler([](int, int) {
    if (QCoreApplication::instance()) QApplication::beep();
  });
}

void RemoveBeep() {
  SetBeepHandler({});
}

// Addresses outside the game open in the desktop's default browser.
void InstallShellOpen() {
  SetShellOpenHandler([](const std::u16string& address) {
    QDesktopServices::openUrl(QUrl(QString::fromStdU16String(address)));
  });
}

void RemoveShellOpen() {
  SetShellOpenHandler({});
}

// While an update run is waited for, the UI thread keeps its windows alive.
void InstallUpdateWait() {
  SetUpdateWaitHandler([](int milliseconds) {
    if (QCoreApplication::instance()) QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  });
}

void RemoveUpdateWait() {
  SetUpdateWaitHandler({});
}

}  // namespace

std::vector<TProcessModule> WindowModules() {
  return {
      {1, "ExceptionHook", InstallExceptionHook, RemoveExceptionHook},
      {1, "QuitRequest", InstallQuitRequest, RemoveQuitRequest},
      {1, "Beep", InstallBeep, RemoveBeep},
      {1, "ShellOpen", InstallShellOpen, RemoveShellOpen},
      {4, "UpdateWait", InstallUpdateWait, RemoveUpdateWait},
      // Every tab the tab list makes is handed to the loaded plug-ins through this host.
      {5, "PluginTabs", InitializePluginTabs, FinalizePluginTabs},
      // HotKeysEnabled set; the browser profile released at the end.
      {6, "IETab", InitializeIETab, FinalizeIETab},
  };
}

}  // namespace velm
