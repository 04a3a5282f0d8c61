#include "ui/browser/VelmTabList.h"

#include <QString>
#include <QUrl>

#include "common/Debug.h"
#include "ui/browser/PageControl.h"

namespace velm {

namespace {

// The port a URL names, or its scheme's own.
int PortOf(const QUrl& url) {
  const QString scheme = url.scheme();
  return url.port(scheme == QLatin1String("https")  ? 443
                  : scheme == QLatin1String("http") ? 80
                                                    : -1);
}

}  // namespace

bool IsExternalSiteUrl(const std::u16string& url, const std::string& siteRoot) {
  QString text = QString::fromStdU16String(url);
  // Control characters are never part of an address the engine reports: one that holds them is
  // never the game's. A backslash is a slash to the engine, so the parser sees it as one too
  // ("http://other.example\@game.example/" is on other.example).
  for (QChar c : text)
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return true;
  text.replace(QLatin1Char('\\'), QLatin1Char('/'));
  const QUrl address(text);
  const QUrl site(QString::fromStdString(siteRoot));
  if (!address.isValid() || !site.isValid() || address.host().isEmpty()) return true;
  return address.scheme().compare(site.scheme(), Qt::CaseInsensitive) != 0 ||
         address.host() != site.host() || PortOf(address) != PortOf(site);
}

TTab* TVelmTabList::NewTab() {
  TTab* tab = TTabList::NewTab();
  // The open-window mode is not consulted: a new tab always comes to the front.
  PageControl()->setCurrentIndex(tab->PageIndex());
  SyncCurrentTab();
  return tab;
}

int32_t TVelmTabList::CloseTarget(const TTab* tab) const {
  int position = -1;
  for (int i = 0; i < Count(); ++i)
    if (TabAt(i) == tab) position = i;
  const TTab* target = nullptr;
  switch (Settings().CloseWindowMode) {
    case kCloseToFirst:
      target = TabAt(0);
      break;
    case kCloseToNext:
      target = TabAt(position + 1) ? TabAt(position + 1) : TabAt(position - 1);
      break;
    case kCloseToOpener:
      target = FindTab(tab->OpenerId);
      break;
    default:
      break;
  }
  return target ? target->Id : 0;
}

void TVelmTabList::CloseTab(TTab* tab) {
  if (!tab || tab->Closing) return;
  const int32_t targetId = CloseTarget(tab);
  RemoveTab(tab);
  for (const auto& other : Tabs()) {
    if (other->Id != targetId) continue;
    PageControl()->setCurrentIndex(other->PageIndex());
    break;
  }
  SyncCurrentTab();
}

bool TVelmTabList::IsExternalUrl(const std::u16string& url) {
  return IsExternalSiteUrl(url, Settings().SiteRoot);
}

bool TVelmTabList::ProcessEnterKeyDown() {
  TTab* current = CurrentTab();
  if (!current || !current->Browser) return false;
  const TFormScriptResult result =
      current->Browser->RunScriptInFormWindow(kChatFrameName, kChatFieldName, kChatSendScript);
  switch (result.Status) {
    case TFormScriptStatus::Ran:
      return true;
    case TFormScriptStatus::Failed:
      if (Debug) Debug->LogError("Exception in ProcessEnterKeyDown: " + result.Error);
      return false;
    default:
      return false;
  }
}

}  // namespace velm
