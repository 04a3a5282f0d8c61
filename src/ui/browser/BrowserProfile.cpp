/*
 * Creates, on first use, the one WebEngine profile all tabs share, named from the registry key,
 * with a disk cache, persistent cookies, local storage and the page scripts, and frees it when the
 * tab module ends.
 */
#include "ui/browser/BrowserProfile.h"

#include <QCoreApplication>
#include <QEvent>
#include <QString>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include "common/AppSettings.h"
#include "common/HotKeys.h"
#include "platform/FlashPlayer.h"
#include "ui/browser/PageScripts.h"
#include "ui/browser/RuffleScheme.h"

namespace velm {

namespace {

// Null until the first BrowserProfile() call, and null again after ReleaseBrowserProfile().
QWebEngineProfile* gProfile = nullptr;

// Runs at document creation in the main world of every frame, so each frame has its own
// __velmComposing flag before the page's scripts run; FormWindowScript reads that flag frame by
// frame.
void InstallPageScripts(QWebEngineProfile* profile) {
  QWebEngineScript tracker;
  tracker.setName(QStringLiteral("velm-composition"));
  tracker.setSourceCode(QString::fromUtf8(kCompositionTrackerScript));
  tracker.setInjectionPoint(QWebEngineScript::DocumentCreation);
  tracker.setWorldId(QWebEngineScript::MainWorld);
  tracker.setRunsOnSubFrames(true);
  profile->scripts()->insert(tracker);
}

}  // namespace

// Each byte outside letters, digits, '-' and '.' becomes '_', so a multi-byte UTF-8 character
// gives several underscores; an empty key gives "Velm".
std::string BrowserStorageName(const std::string& registryKey) {
  std::string name;
  for (char c : registryKey) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.';
    name += plain ? c : '_';
  }
  return name.empty() ? std::string("Velm") : name;
}

QWebEngineProfile* BrowserProfile() {
  if (!gProfile) {
    // Without settings the key is empty, so the store is named "Velm".
    std::string key = AppSettings ? AppSettings->GetRegistryKey() : std::string();
    gProfile = new QWebEngineProfile(QString::fromStdString(BrowserStorageName(key)));
    gProfile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    gProfile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    gProfile->settings()->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
    InstallPageScripts(gProfile);
    // Flash content plays through the emulator when its files are beside the executable.
    InstallRuffle(gProfile, RuffleFolder());
  }
  return gProfile;
}

void ReleaseBrowserProfile() {
  if (!gProfile) return;
  // Views of closed tabs still waiting for deletion hold pages of the profile: they go first.
  if (QCoreApplication::instance())
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  delete gProfile;
  gProfile = nullptr;
}

void InitializeIETab() {
  HotKeysEnabled = true;
}

void FinalizeIETab() {
  ReleaseBrowserProfile();
}

}  // namespace velm
