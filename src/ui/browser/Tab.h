// One tab of the main window: a page of the page control and the browser that fills it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ui/browser/PluginHost.h"
#include "web/WebBrowser.h"

class QWidget;

namespace velm {

class TPageControl;
class TTab;

// What a tab needs of the list that owns it. Events go up (a new caption, new status text, a
// request to close, a new window), questions are asked (is this address outside the site, a
// browser for a new sheet, the page control to live in); the tab never reaches into the list.
class ITabOwner {
 public:
  virtual TPageControl* Pages() const = 0;
  virtual IWebBrowser* CreateBrowser(QWidget* sheet) = 0;
  virtual bool IsExternalUrl(const std::u16string& url) = 0;
  // Captions longer than this are cut with "...".
  virtual std::size_t MaxCaption() const = 0;
  // The tab that is current now (the opener of a tab made now), or none.
  virtual TTab* Current() const = 0;

  virtual void TabCaptionChanged(TTab& tab) = 0;
  virtual void TabStatusChanged(TTab& tab) = 0;
  virtual void TabWantsToClose(TTab& tab) = 0;
  // A window the page opens: the tab that is to show it, or none.
  virtual TTab* TabForNewWindow(TTab& opener) = 0;

 protected:
  ~ITabOwner() = default;
};

// The caption of a tab that has started its first navigation.
inline constexpr const char16_t* kLoadingCaption = u"Загрузка...";
// Blanks appended to a closable tab's caption: the room the close button is drawn in.
inline constexpr const char16_t* kCloseButtonRoom = u"     ";

// A tab hands at most one address to the desktop's opener in this time; the rest are dropped. A
// page cannot flood the player's desktop with browser windows, each taking the focus.
inline constexpr int kOutsideOpenIntervalMs = 1000;
// Addresses in the debug log are cut to this many characters: a page chooses them.
inline constexpr std::size_t kLoggedAddressChars = 300;

// Tab numbers: one process-wide counter; ids start at 1 and are never reused.
extern int32_t NextTabId;

class TTab : private IWebBrowserEvents {
 public:
  // Makes the page at the end of the owner's page control and the browser on it (the browser
  // number names its widget), and introduces the tab to the plug-ins. The list keeps the tab.
  TTab(ITabOwner& owner, bool closable, int32_t browserNumber);
  ~TTab();
  TTab(const TTab&) = delete;
  TTab& operator=(const TTab&) = delete;

  bool Closable;
  std::u16string Title;
  std::u16string StatusText;
  QWidget* Sheet = nullptr;
  IWebBrowser* Browser = nullptr;
  TPluginEvents PluginEvents;
  int32_t Id = 0;
  int32_t OpenerId = 0;
  // Set when the tab starts going away; a second close then does nothing.
  bool Closing = false;

  // Closes the tab through its list when closable; nothing otherwise.
  void Close();
  void Activate();
  void Navigate(const std::u16string& url, bool newWindow);
  // Position of Sheet in the page control, -1 once it has left it.
  int PageIndex() const;
  void Refresh();
  // Puts the browser's address on the clipboard as text.
  void CopyLink();

  // What the tab's button shows; the list draws it when the tab reports a change.
  const std::u16string& Caption() const { return fCaption; }
  void SetCaption(const std::u16string& caption);
  std::u16string FormatCaption(const std::u16string& text) const;
  void UpdateTitle(const std::u16string& url);

  // The destruction steps: plug-ins told, the browser stopped and blanked, queued events run,
  // the page taken out of the page control. With deferred, the sheet with its browser and this
  // tab itself are freed once control is back in the event loop (the tab may be closing from
  // inside one of its own browser's events); otherwise the sheet is freed at once.
  void Destroy(bool deferred);

 private:
  ITabOwner& fOwner;
  std::u16string fCaption;
  // When this tab last handed an address to the desktop's opener.
  std::optional<std::chrono::steady_clock::time_point> fLastOutsideOpen;
  // What was dropped is logged once: opens until one goes through again, windows and refused
  // navigations until the next page.
  bool fOutsideDropLogged = false;
  bool fWindowDropLogged = false;
  bool fNavigationDropLogged = false;

  void BrowserEvent(TBrowserEventArgs& args) override;
  void OwnAction(TBrowserEventArgs& args);
  void BeforeNavigate2(TBrowserEventArgs& args);
  void NewWindow2(TBrowserEventArgs& args);
  // Hands the address to the desktop's opener unless this tab did so within
  // kOutsideOpenIntervalMs.
  void OpenOutside(const std::u16string& url);
  void LogOnce(bool& logged, const std::string& what, const std::u16string& url);
  void DispatchToPlugins(TBrowserEventArgs& args);
};

}  // namespace velm
