/*
 * Drives the browser tab list through fake browsers that raise its events by hand: navigation,
 * completion, new windows, window closing and hovered links. The shared environment records what
 * reaches the shell, the debug log and the status panel. The tests cover tab captions, tab ids and
 * openers, which tab each close mode shows next, and the first tab that never closes. They also
 * cover how addresses of other sites are handed to the default browser at a limited pace and
 * logged once, new windows, the status text, the exception context and copying a link. A recording
 * plug-in host then checks the order in which plug-ins hear about a tab, from its opening through
 * its events to its close.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>
#include <iterator>
#include <stdexcept>

#include "TabListFixture.h"
#include "common/Options.h"
#include "platform/Encoding.h"
#include "ui/browser/PluginHost.h"

namespace velm::test {
namespace {

// Closable tabs, which is every tab but the first, get these five spaces after their caption, as
// the CaptionsTable cases at position 1 show.
const std::u16string kBlanks = u"     ";
const std::u16string kTitle18 = u"Арена боёв Велмары";   // 18 characters
// One character more than the 18 that fit: the caption keeps 17 characters and adds "...", giving
// kTitle17Dots.
const std::u16string kTitle19 = u"Арена боёв Велмары!";  // 19 characters
const std::u16string kTitle17Dots = u"Арена боёв Велмар...";

using TabList = TabListFixture;

TEST_F(TabList, StartPageTabHasNoBlanksAndShowsLoadingUntilComplete) {
  List->OpenAddress(u"http://game.example/index.php", false);
  ASSERT_EQ(List->Count(), 1);
  EXPECT_FALSE(List->TabAt(0)->Closable);
  EXPECT_EQ(Caption(0), u"");
  // false means the navigation was not cancelled. The caption changes to the loading text only
  // here, at the first navigation.
  EXPECT_FALSE(Fake(0)->BeforeNavigate(u"http://game.example/index.php"));
  EXPECT_EQ(Caption(0), u"Загрузка...");
  // A frame's navigation keeps the caption; an incomplete document gives no title.
  Fake(0)->BeforeNavigate(u"http://game.example/chat.php");
  // With the document still loading, NavigateComplete2 gives no title, so the loading caption
  // stays until Complete.
  Fake(0)->State = kReadyStateLoading;
  TBrowserEventArgs early(TBrowserEvent::NavigateComplete2);
  early.Url = u"http://game.example/index.php";
  Fake(0)->Raise(early);
  EXPECT_EQ(Caption(0), u"Загрузка...");
  Fake(0)->Complete(u"http://game.example/index.php", u"Велмара");
  EXPECT_EQ(Caption(0), u"Велмара");
  EXPECT_EQ(List->TabAt(0)->Title, u"Велмара");
}

TEST_F(TabList, CaptionsTable) {
  OpenTabs(2);
  struct Case {
    int Position;
    std::u16string Title;
    bool Html;
    std::u16string Url;
    std::u16string Expected;
  };
  const Case cases[] = {
      {0, kTitle18, true, u"http://game.example/a", kTitle18},
      {0, kTitle19, true, u"http://game.example/a", kTitle17Dots},
      {0, u"", true, u"http://game.example/a", u""},
      {1, kTitle18, true, u"http://game.example/a", kTitle18 + kBlanks},
      {1, kTitle19, true, u"http://game.example/a", kTitle17Dots + kBlanks},
      {1, u"", true, u"http://game.example/a", kBlanks},
      {1, u"a|b", true, u"http://game.example/a", u"a|b" + kBlanks},
      // Not an HTML document: the address stands for the title.
      {0, u"ignored", false, u"http://g.example/p", u"http://g.example/p"},
      {1, u"ignored", false, u"http://game.example/pic.png",
       std::u16string(u"http://game.example/pic.png").substr(0, 17) + u"..." + kBlanks},
  };
  for (const Case& c : cases) {
    Fake(c.Position)->Complete(c.Url, c.Title, c.Html);
    EXPECT_EQ(Caption(c.Position), c.Expected) << Utf16ToUtf8(c.Title);
  }
}

TEST_F(TabList, ClosableTabLoadsWithBlanks) {
  OpenTabs(2);
  Fake(1)->BeforeNavigate(u"http://game.example/page1");
  // A closable tab's loading caption also gets the five blanks.
  EXPECT_EQ(Caption(1), u"Загрузка..." + kBlanks);
}

TEST_F(TabList, IdsCountUpAndOpenerIsTheCurrentTab) {
  OpenTabs(3);
  const int32_t first = List->TabAt(0)->Id;
  // An opener of 0 marks the first tab, which no tab opened.
  EXPECT_EQ(List->TabAt(0)->OpenerId, 0);
  EXPECT_EQ(List->TabAt(1)->Id, first + 1);
  EXPECT_EQ(List->TabAt(2)->Id, first + 2);
  // Each new tab came to the front, so the one before it was current.
  EXPECT_EQ(List->TabAt(1)->OpenerId, first);
  EXPECT_EQ(List->TabAt(2)->OpenerId, first + 1);
  Env.PageControl->setCurrentIndex(0);
  TTab* fourth = List->NewTab();
  EXPECT_EQ(fourth->OpenerId, first);
  // Ids are never reused.
  List->TabAt(3)->Close();
  EXPECT_EQ(List->NewTab()->Id, first + 4);
  // The fifth browser made is named webBrowser5, which matches neither its position (3) nor the
  // number of open tabs (4).
  EXPECT_EQ(Fake(3)->objectName(), QStringLiteral("webBrowser5"));
}

TEST_F(TabList, CloseModes) {
  struct Case {
    int Mode;
    std::vector<int> ClosedBefore;  // positions closed first, in order
    int Visible;                    // position shown before the close
    int Close;                      // position closed
    char Expected;                  // tab shown afterwards, 'A' = the first tab
  };
  // Tabs are A to D from OpenTabs(4). Mode 0 always shows A. Mode 1 shows the tab that moves into
  // the closed position, or the one before it when the last tab closed: closing B shows C, closing
  // D shows C, and closing C while A was visible shows D. In mode 2, closing D shows its opener C
  // and closing B shows its opener A.
  const Case cases[] = {
      {0, {}, 2, 2, 'A'},  {0, {}, 3, 3, 'A'}, {1, {}, 1, 1, 'C'}, {1, {}, 3, 3, 'C'},
      {1, {}, 0, 2, 'D'},  {2, {}, 3, 3, 'C'}, {2, {}, 1, 1, 'A'}, {2, {1}, 1, 1, 'D'},
      {2, {2}, 2, 2, 'A'}, {7, {}, 2, 2, 'D'}, {7, {}, 3, 3, 'A'},
  };
  for (const Case& c : cases) {
    List.reset();
    Flush();
    List = std::make_unique<TVelmTabList>(
        Env.PageControl, Env.StatusPanel, QPixmap(), QPixmap(), TBrowserTestEnv::ListSettings(),
        [](QWidget* sheet) -> IWebBrowser* { return new TFakeWebBrowser(sheet); });
    // The main window hands a new close mode to its list when the options change.
    List->SetSettings(TBrowserTestEnv::ListSettings(c.Mode));
    OpenTabs(4);  // A, B (opened by A), C (by B), D (by C)
    std::map<int32_t, char> names;
    for (int i = 0; i < 4; ++i) names[List->TabAt(i)->Id] = static_cast<char>('A' + i);
    for (int position : c.ClosedBefore) List->TabAt(position)->Close();
    Env.PageControl->setCurrentIndex(c.Visible);
    List->TabAt(c.Close)->Close();
    Flush();
    TTab* current = List->CurrentTab();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(names[current->Id], c.Expected) << "mode " << c.Mode << " close " << c.Close;
    // The list's current tab and the page control agree on which page is shown.
    EXPECT_EQ(current->PageIndex(), Visible());
  }
}

TEST_F(TabList, FirstTabNeverCloses) {
  OpenTabs(2);
  List->TabAt(0)->Close();
  Fake(0)->WindowClosing();
  EXPECT_EQ(List->Count(), 2);
  Fake(1)->WindowClosing();
  Flush();
  EXPECT_EQ(List->Count(), 1);
  // Alive counts live fake browsers. One is left, so the closed tab's browser was destroyed and
  // not just hidden.
  EXPECT_EQ(TFakeWebBrowser::Alive, 1);
}

TEST_F(TabList, OpenAddressWithoutNewTabNavigatesTheFirstTab) {
  OpenTabs(3);
  ASSERT_EQ(Visible(), 2);
  List->OpenAddress(u"http://game.example/again", false);
  EXPECT_EQ(Visible(), 2);
  // Two navigations, because the first tab's own start page came before this one. The visible
  // third tab and its browser are left alone.
  ASSERT_EQ(Fake(0)->Navigations.size(), 2u);
  EXPECT_EQ(Fake(0)->Navigations.back(),
            std::make_pair(std::u16string(u"http://game.example/again"), 0));
  EXPECT_EQ(Fake(2)->Navigations.size(), 1u);

  List->OpenAddress(u"http://game.example/new", true);
  ASSERT_EQ(List->Count(), 4);
  EXPECT_EQ(Visible(), 3);
  EXPECT_EQ(Fake(3)->Navigations.back(),
            std::make_pair(std::u16string(u"http://game.example/new"), 0));
  List->TabAt(3)->Navigate(u"http://game.example/w", true);
  // With true, Navigate passes the kNavOpenInNewWindow flag to the browser.
  EXPECT_EQ(Fake(3)->Navigations.back().second, kNavOpenInNewWindow);
}

TEST(SiteTest, TheGamesAddressesAreThoseOfTheSiteRootsSchemeHostAndPort) {
  struct Case {
    const char* Root;
    std::u16string Url;
    bool External;
  };
  // A game address needs the root's scheme, host and port: host case and an explicit :80 don't
  // matter, and user info before the host is ignored. A different port, subdomain or scheme,
  // tricks with @ or a backslash, a missing scheme and an empty string are all external. Hosts are
  // compared as written, so localhost differs from 127.0.0.1.
  const Case cases[] = {
      {"http://game.example/", u"http://game.example/main.php", false},
      {"http://game.example/", u"http://GAME.Example/page", false},
      {"http://game.example/", u"http://game.example:80/page", false},
      {"http://game.example/", u"http://game.example", false},  // the bare host
      {"http://game.example/", u"http://nick@game.example/", false},
      {"http://game.example/", u"http://game.example:8080/", true},
      {"http://game.example/", u"http://forum.game.example/", true},  // another host
      {"http://game.example/", u"http://other.example/?back=game.example/", true},
      {"http://game.example/", u"http://other.example/game.example/x", true},
      {"http://game.example/", u"http://game.example@other.example/", true},
      {"http://game.example/", u"http://game.example.other.example/", true},
      {"http://game.example/", u"http://other.example\\@game.example/", true},
      {"http://game.example/", u"http://game.example /", true},
      {"http://game.example/", u"https://game.example/", true},
      {"http://game.example/", u"ftp://game.example/", true},
      {"http://game.example/", u"game.example/", true},
      {"http://game.example/", u"", true},
      {"http://127.0.0.1:8080/", u"http://127.0.0.1:8080/main.php", false},
      {"http://127.0.0.1:8080/", u"http://127.0.0.1/main.php", true},
      {"http://127.0.0.1:8080/", u"http://127.0.0.2:8080/main.php", true},
      {"http://127.0.0.1:8080/", u"http://localhost:8080/main.php", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsExternalSiteUrl(c.Url, c.Root), c.External) << c.Root << " " << Utf16ToUtf8(c.Url);
}

TEST_F(TabList, AnotherSitesAddressLeavesOnlyWhenThePlayerAsksForIt) {
  OpenTabs(1);
  Fake(0)->Complete(u"http://game.example/", u"Велмара");
  struct Case {
    std::u16string Url;
    bool Player;
    bool Top;
    bool Cancelled;
    bool Opened;
  };
  // Only a player-asked http address of another site is cancelled and handed to the shell. Without
  // the player, another site in a frame loads in place, while one taking the whole tab is
  // cancelled but not opened. https, uppercase HTTP, ftp and the game's own pages are neither
  // cancelled nor opened.
  const Case cases[] = {
      {u"http://other.example/x", true, true, true, true},
      // A link in the game's frame (the game page is a frame of the start page).
      {u"http://other.example/?back=game.example/", true, false, true, true},
      // A frame of another site that a page loads: it stays in its frame.
      {u"http://ads.example/banner", false, false, false, false},
      // Another site taking the whole tab without the player.
      {u"http://ads.example/takeover", false, true, true, false},
      {u"https://other.example/x", true, true, false, false},  // https stays in the client
      {u"HTTP://other.example/x", true, true, false, false},   // the scheme test is exact
      {u"ftp://other.example/", true, true, false, false},
      {u"http://game.example/page", true, true, false, false},
      {u"http://game.example/page", false, true, false, false},
  };
  for (const Case& c : cases) {
    // A tab of its own for each case: each tab has its own pace for the opener.
    List->OpenAddress(u"http://game.example/", true);
    TFakeWebBrowser* browser = Fake(List->Count() - 1);
    browser->Complete(u"http://game.example/", u"Велмара");
    Env.ShellOpened.clear();
    EXPECT_EQ(browser->BeforeNavigate(c.Url, c.Player, c.Top), c.Cancelled) << Utf16ToUtf8(c.Url);
    EXPECT_EQ(Env.ShellOpened,
              c.Opened ? std::vector<std::u16string>{c.Url} : std::vector<std::u16string>{})
        << Utf16ToUtf8(c.Url);
  }
  // One tab was added per case and none closed, because each had already shown a page.
  EXPECT_EQ(List->Count(), 1 + static_cast<int>(std::size(cases)));
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search restarts one character after each match, so overlapping matches count: "aa" is
  // found twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

TEST_F(TabList, OneAddressASecondLeavesEachTabAndTheRestAreLoggedOnce) {
  OpenTabs(2);
  Fake(0)->Complete(u"http://game.example/", u"Велмара");
  Fake(1)->Complete(u"http://game.example/", u"Велмара");
  const std::string dropped = "Address not handed to the default browser";
  for (int i = 0; i < 25; ++i)
    EXPECT_TRUE(Fake(0)->BeforeNavigate(u"http://other.example/" + std::u16string(1, u'a' + i)));
  // All 25 addresses were cancelled, but only the first reached the shell, and the dropped ones
  // produced a single log line.
  EXPECT_EQ(Env.ShellOpened, std::vector<std::u16string>{u"http://other.example/a"});
  EXPECT_EQ(Occurrences(Env.LogText(), dropped), 1u);
  // Another tab keeps its own pace.
  Fake(1)->BeforeNavigate(u"http://other.example/z");
  EXPECT_EQ(Env.ShellOpened.size(), 2u);

  QTest::qWait(kOutsideOpenIntervalMs + 50);
  Fake(0)->BeforeNavigate(u"http://other.example/later");
  // Once kOutsideOpenIntervalMs has passed, one address goes out again, and the next one, made at
  // once, is dropped and logged in a new line.
  Fake(0)->BeforeNavigate(u"http://other.example/too-soon");
  EXPECT_EQ(Env.ShellOpened.back(), u"http://other.example/later");
  EXPECT_EQ(Env.ShellOpened.size(), 3u);
  EXPECT_EQ(Occurrences(Env.LogText(), dropped), 2u);
  EXPECT_EQ(List->Count(), 2);
}

TEST_F(TabList, WindowsThePlayerDidNotOpenAreDroppedAndLoggedOncePerPage) {
  OpenTabs(1);
  Fake(0)->Complete(u"http://game.example/", u"Велмара");
  Fake(0)->Hover(u"http://game.example/info.php");
  const std::string dropped = "Window dropped, not opened by the player";
  for (int i = 0; i < 25; ++i) {
    bool cancelled = false;
    // With the player not asking, a window is refused whether the engine gives an address or not:
    // no tab and no shell open.
    EXPECT_EQ(Fake(0)->NewWindow(&cancelled, false, i % 2 ? u"http://game.example/pop" : u""),
              nullptr);
    EXPECT_TRUE(cancelled);
  }
  EXPECT_EQ(List->Count(), 1);
  EXPECT_TRUE(Env.ShellOpened.empty());
  EXPECT_EQ(Occurrences(Env.LogText(), dropped), 1u);
  // The next page gets a line of its own.
  EXPECT_FALSE(Fake(0)->BeforeNavigate(u"http://game.example/next", false));
  // The cancel pointer may be null. The first drop on the new page writes a line again, now with
  // its address.
  Fake(0)->NewWindow(nullptr, false, u"http://ads.example/pop");
  EXPECT_EQ(Occurrences(Env.LogText(), dropped), 2u);
  EXPECT_NE(Env.LogText().find(dropped + " (logged once per page): http://ads.example/pop"),
            std::string::npos);
  EXPECT_EQ(List->Count(), 1);
}

TEST_F(TabList, NewWindowToAnExternalLinkLeavesNoTab) {
  OpenTabs(1);
  Fake(0)->Complete(u"http://game.example/", u"Велмара");
  Fake(0)->Hover(u"HTTP://Other.Example/A");
  bool cancelled = false;
  // The hovered external link goes to the shell with its case kept, and no tab is made.
  EXPECT_EQ(Fake(0)->NewWindow(&cancelled), nullptr);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(Env.ShellOpened, std::vector<std::u16string>{u"HTTP://Other.Example/A"});
  EXPECT_EQ(List->Count(), 1);
  // The address the engine tells counts over the link under the pointer.
  QTest::qWait(kOutsideOpenIntervalMs + 50);
  Fake(0)->Hover(u"http://game.example/info.php");
  EXPECT_EQ(Fake(0)->NewWindow(&cancelled, true, u"http://other.example/w"), nullptr);
  EXPECT_EQ(Env.ShellOpened.back(), u"http://other.example/w");
  EXPECT_EQ(List->Count(), 1);
}

TEST_F(TabList, NewWindowBecomesAFrontTabThatClosesWhenItsAddressIsExternal) {
  OpenTabs(1);
  Fake(0)->Hover(u"http://game.example/info.php");
  IWebBrowser* target = Fake(0)->NewWindow();
  ASSERT_EQ(List->Count(), 2);
  EXPECT_EQ(target, List->TabAt(1)->Browser);
  EXPECT_EQ(Visible(), 1);
  EXPECT_EQ(List->CurrentTab(), List->TabAt(1));

  // A script opened a window without a link under the pointer; its address proves external.
  Fake(0)->Hover(u"");
  // With nothing hovered, the new tab opens and is judged by its first navigation. That navigation
  // is external, so it is cancelled, handed to the shell and the tab closes.
  Fake(0)->NewWindow();
  ASSERT_EQ(List->Count(), 3);
  EXPECT_TRUE(Fake(2)->BeforeNavigate(u"http://other.example/ad"));
  EXPECT_EQ(Env.ShellOpened, std::vector<std::u16string>{u"http://other.example/ad"});
  EXPECT_EQ(List->Count(), 2);
  // The browser that raised the event outlives it and goes with the next turn of the loop.
  EXPECT_EQ(TFakeWebBrowser::Alive, 3);
  Flush();
  EXPECT_EQ(TFakeWebBrowser::Alive, 2);

  // A tab that has shown a page stays when it meets an external address.
  Fake(1)->Complete(u"http://game.example/info.php", u"Инфо");
  // The address is still cancelled, but the tab stays because it already showed a page.
  EXPECT_TRUE(Fake(1)->BeforeNavigate(u"http://other.example/b"));
  EXPECT_EQ(List->Count(), 2);
}

TEST_F(TabList, StatusTextOfTheCurrentTabIsShown) {
  OpenTabs(2);
  Fake(1)->Hover(u"http://game.example/one");
  EXPECT_EQ(Env.StatusPanel->text(), QStringLiteral("http://game.example/one"));
  Fake(0)->Hover(u"http://game.example/zero");
  // Another tab's hover doesn't replace the status text. Switching tabs brings up the text that
  // tab stored.
  EXPECT_EQ(Env.StatusPanel->text(), QStringLiteral("http://game.example/one"));
  Env.PageControl->setCurrentIndex(0);
  EXPECT_EQ(List->CurrentTab(), List->TabAt(0));
  EXPECT_EQ(Env.StatusPanel->text(), QStringLiteral("http://game.example/zero"));
}

TEST_F(TabList, ExceptionContextNamesTheVisibleTab) {
  OpenTabs(2);
  Fake(1)->Complete(u"http://game.example/arena", u"Арена");
  // The context is the visible tab's address, a space and its title converted by Ansi.
  EXPECT_EQ(List->ExceptionContext(), "http://game.example/arena " + Ansi("Арена"));
}

TEST_F(TabList, CopyLinkPutsTheAddressOnTheClipboard) {
  OpenTabs(1);
  Fake(0)->Complete(u"http://game.example/info.php?nick=Воин", u"Инфо");
  QGuiApplication::clipboard()->setText(QStringLiteral("old"));
  List->TabAt(0)->CopyLink();
  // The address is copied as text with its Cyrillic kept as is.
  EXPECT_EQ(QGuiApplication::clipboard()->text(),
            QString::fromUtf8("http://game.example/info.php?nick=Воин"));
}

// A plug-in host of two plug-ins that records what it is told.
class TRecordingPluginHost : public IPluginHost {
 public:
  void OpenPluginPages(TTab& tab, TPluginEvents& events) override {
    Log.push_back("open " + std::to_string(tab.Id));
    // Two event slots per tab. The fixture test checks that PluginEvents has this size.
    events.resize(2);
  }
  void ClosePluginPages(TTab& tab) override {
    Log.push_back("close " + std::to_string(tab.Id));
    // A second close while the tab is going away does nothing.
    tab.Close();
  }
  void DispatchEvent(TTab& tab, TBrowserEventArgs& args) override {
    if (args.Kind == TBrowserEvent::BeforeNavigate2) {
      // The tab's own action came first.
      Log.push_back("event " + Utf16ToUtf8(tab.Caption()));
      if (Cancel) args.Cancel = true;
      if (Throw) throw std::runtime_error("plug-in failed");
    }
    if (args.Kind == TBrowserEvent::WindowClosing)
      Log.push_back("closing " + std::to_string(tab.Id));
  }
  std::vector<std::string> Log;
  bool Throw = false;
  bool Cancel = false;
};

class TabListPlugins : public TabListFixture {
 protected:
  // The host is registered before the list is built and removed only after the list is destroyed,
  // because destroying the list still calls ClosePluginPages.
  TabListPlugins() { SetPluginHost(&Host); }
  ~TabListPlugins() override {
    List.reset();
    SetPluginHost(nullptr);
  }
  TRecordingPluginHost Host;
};

TEST_F(TabListPlugins, EveryTabIsIntroducedAndEventsFollowTheTabsOwnAction) {
  OpenTabs(2);
  const std::string a = std::to_string(List->TabAt(0)->Id);
  const std::string b = std::to_string(List->TabAt(1)->Id);
  EXPECT_EQ(List->TabAt(0)->PluginEvents.size(), 2u);
  Host.Log.clear();

  // What the plug-ins decide stands; what escapes them reaches the debug log, not the browser.
  Host.Throw = true;
  Host.Cancel = true;
  // true: the plug-in's cancel stands even though it then threw, and the exception's text went to
  // the debug log.
  EXPECT_TRUE(Fake(1)->BeforeNavigate(u"http://game.example/x"));
  EXPECT_EQ(Host.Log, (std::vector<std::string>{"event " + Utf16ToUtf8(u"Загрузка...     ")}));
  EXPECT_NE(Env.LogText().find("plug-in failed"), std::string::npos);
  Host.Throw = false;

  Host.Log.clear();
  Fake(1)->WindowClosing();
  // The plug-ins hear WindowClosing first and then have their pages closed, and the tab is gone.
  EXPECT_EQ(Host.Log, (std::vector<std::string>{"closing " + b, "close " + b}));
  EXPECT_EQ(List->Count(), 1);

  Host.Log.clear();
  List.reset();
  // Destroying the list closes only the first tab's pages, since the second was closed already.
  EXPECT_EQ(Host.Log, std::vector<std::string>{"close " + a});
  Flush();
  EXPECT_EQ(TFakeWebBrowser::Alive, 0);
}

TEST_F(TabListPlugins, AClosedTabHearsNothingMore) {
  OpenTabs(2);
  Host.Log.clear();
  // The new window's address is external: the tab closes inside its own event.
  TFakeWebBrowser* browser = Fake(1);
  List->TabAt(1)->SetCaption(u"");
  EXPECT_TRUE(browser->BeforeNavigate(u"http://other.example/"));
  // The tab closed inside its own BeforeNavigate, and the plug-ins got no "event" entry after the
  // close.
  EXPECT_EQ(Host.Log.size(), 1u);  // "close": no event entry ran after the close
  // The closed tab's browser is detached. Flush then runs its pending deletion before the fixture
  // ends.
  EXPECT_FALSE(browser->Attached());
  Flush();
}

}  // namespace
}  // namespace velm::test
