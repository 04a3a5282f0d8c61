/*
 * Tests how the tab list drives the plug-ins' page events through the plug-in tab host. It checks
 * that each tab is opened and closed once per plug-in, also when the list itself is destroyed,
 * that events reach the plug-ins after the tab has applied them, that a plug-in's Cancel stops a
 * navigation, and that a failing plug-in is logged while later plug-ins still run. TTabsFixture
 * sets up the options and the tab host in order, tears them down in reverse, and supplies scripted
 * browsers on which the tests fire events directly.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPixmap>
#include <memory>

#include "common/AppSettings.h"
#include "common/Options.h"
#include "platform/Encoding.h"
#include "plugins/support/GuiTestSupport.h"
#include "plugins/support/PluginTestSupport.h"
#include "ui/browser/PageControl.h"
#include "ui/browser/PluginTabHost.h"
#include "ui/browser/VelmTabList.h"

using namespace velm;
using velm::test::PointerText;
using velm::test::TPluginFolder;
using velm::test::TRecording;
using velm::test::TScriptedBrowser;

namespace {

// The main window's pieces the tab list works with, browsers driven by the test, and the
// plug-ins' host installed as at start-up.
struct TTabsFixture {
  TTabsFixture() {
    test::GuiApp();
    InitializeVelmOptions();
    // The tab host starts after the options, and the destructor finalizes it before them.
    InitializePluginTabs();
  }
  ~TTabsFixture() {
    // The list is freed first, so its tabs close through the host before FinalizePluginTabs runs.
    List.reset();
    FinalizePluginTabs();
    FinalizeVelmOptions();
  }
  void MakeList() {
    List = std::make_unique<TVelmTabList>(&Pages, &Status, QPixmap(), QPixmap(),
                                          TTabListSettings{18, 0, GetSiteRoot()},
                                          [this](QWidget* sheet) {
                                            // Browsers holds plain pointers in creation order, so
                                            // Browsers[1] belongs to the second tab.
                                            auto* b = new TScriptedBrowser(sheet);
                                            Browsers.push_back(b);
                                            return b;
                                          });
  }
  // A page id is the address of the host's page record for the tab, printed the way the recorder
  // prints it.
  std::string PageId(TTab* tab) { return PointerText(PluginTabHost()->PageOf(*tab)); }

  TPageControl Pages;
  QLabel Status;
  std::vector<TScriptedBrowser*> Browsers;
  std::unique_ptr<TVelmTabList> List;
};

std::u16string SiteAddress(const char* path) {
  return Utf8ToUtf16(GetSiteRoot() + path);
}

}  // namespace

TEST(PluginTabs, EveryTabOpenedAndClosedOnceAlsoAtTheEnd) {
  TPluginFolder f;
  f.Install("Recorder", "A.so");
  f.Install("NoEvents", "B.so");
  f.Load();
  TTabsFixture t;
  TRecording rec;
  t.MakeList();
  TTab* first = t.List->NewTab();
  TTab* second = t.List->NewTab();
  TTab* third = t.List->NewTab();
  const std::string p1 = t.PageId(first), p2 = t.PageId(second), p3 = t.PageId(third);
  // With two plug-ins loaded, each tab holds one entry per plug-in.
  EXPECT_EQ(first->PluginEvents.size(), 2u);

  t.List->CloseTab(second);
  EXPECT_EQ(rec.With("CloseBrowserPage").size(), 1u);
  // Destroying the list closes the two tabs still open, first then third, matching the close order
  // checked below.
  t.List.reset();  // the program ends: the list frees the remaining tabs

  EXPECT_EQ(rec.With("OpenBrowserPage"),
            (std::vector<std::string>{"A.so: OpenBrowserPage " + p1 + " zeroed=1",
                                      "A.so: OpenBrowserPage " + p2 + " zeroed=1",
                                      "A.so: OpenBrowserPage " + p3 + " zeroed=1"}));
  EXPECT_EQ(
      rec.With("CloseBrowserPage"),
      (std::vector<std::string>{"A.so: CloseBrowserPage " + p2, "A.so: CloseBrowserPage " + p1,
                                "A.so: CloseBrowserPage " + p3}));
  auto count = [&](const char* hook) {
    // LoadedPlugins[1] is B.so, which emits no lines; its counters show it was opened and closed
    // for all three tabs.
    return reinterpret_cast<int (*)()>(test::PluginSymbol(LoadedPlugins[1], hook))();
  };
  EXPECT_EQ(count("NoEventsOpenCount"), 3);
  EXPECT_EQ(count("NoEventsCloseCount"), 3);
}

TEST(PluginTabs, EventsReachThePluginsAfterTheTabsOwnAction) {
  TPluginFolder f;
  f.Install("Recorder", "A.so");
  // The tail makes B.so a separate copy of the recorder, with its own state.
  f.Install("Recorder", "B.so", "copy");
  f.Load();
  TTabsFixture t;
  TRecording rec;
  t.MakeList();
  TTab* game = t.List->NewTab();
  TTab* other = t.List->NewTab();
  const std::string p = t.PageId(other);
  // The open lines are dropped so that only the events below are compared.
  rec.Clear();

  std::vector<std::u16string> statusSeen, captionSeen;
  // This runs while each plug-in is inside its event, capturing the tab's status and caption at
  // that moment.
  rec.OnLine = [&](const std::string&) {
    statusSeen.push_back(other->StatusText);
    captionSeen.push_back(other->Caption());
  };
  TBrowserEventArgs status(TBrowserEvent::StatusTextChange);
  status.Text = u"http://link/";
  // Firing on Browsers[1] targets the second tab, other.
  t.Browsers[1]->Fire(status);
  TBrowserEventArgs nav(TBrowserEvent::BeforeNavigate2);
  nav.Url = SiteAddress("main.php");
  t.Browsers[1]->Fire(nav);
  rec.OnLine = nullptr;

  EXPECT_EQ(rec.Lines, (std::vector<std::string>{
                           "A.so: StatusTextChange " + p + " 'http://link/'",
                           "B.so: StatusTextChange " + p + " 'http://link/'",
                           "A.so: BeforeNavigate2 " + p + " " + PointerText(other->Browser) + " '" +
                               Utf16ToUtf8(nav.Url) + "' 0 '' '' '' cancel=0",
                           "B.so: BeforeNavigate2 " + p + " " + PointerText(other->Browser) + " '" +
                               Utf16ToUtf8(nav.Url) + "' 0 '' '' '' cancel=0",
                       }));
  // Each plug-in saw the tab already updated: the status text, then the loading caption.
  for (const std::u16string& s : statusSeen) EXPECT_EQ(s, u"http://link/");
  // Indices 2 and 3 are the two BeforeNavigate2 lines; 0 and 1 were the status lines.
  EXPECT_EQ(captionSeen[2], u"Загрузка...     ");
  EXPECT_EQ(captionSeen[3], u"Загрузка...     ");
  (void)game;
}

TEST(PluginTabs, PluginCancelStopsTheNavigationAndFailuresAreLogged) {
  TPluginFolder f;
  f.Install("Failing", "A.so");
  f.Install("Recorder", "B.so");
  f.Load();
  TTabsFixture t;
  TRecording rec;
  t.MakeList();
  t.List->NewTab();

  TBrowserEventArgs status(TBrowserEvent::StatusTextChange);
  status.Text = u"x";
  t.Browsers[0]->Fire(status);
  // The failing plug-in comes first in load order, yet B.so still got the event.
  EXPECT_EQ(rec.With("StatusTextChange").size(), 1u);  // the failing plug-in did not stop it

  auto setCancel =
      reinterpret_cast<void (*)(int)>(test::PluginSymbol(LoadedPlugins[1], "RecorderSetCancel"));
  setCancel(1);
  TBrowserEventArgs nav(TBrowserEvent::BeforeNavigate2);
  nav.Url = SiteAddress("fight.php");
  t.Browsers[0]->Fire(nav);
  // Cancel is reset so that no later event is cancelled.
  setCancel(0);
  // The plug-in's cancel flows back into the event arguments that the browser reads.
  EXPECT_TRUE(nav.Cancel);  // the browser does not go there

  std::string log = f.DebugLog();
  // The failing plug-in's fault is written to the test folder's debug log.
  EXPECT_NE(log.find("Access violation"), std::string::npos) << log;
}
