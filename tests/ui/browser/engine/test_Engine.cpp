/*
 * Drives the real browser view through the tab list against the shared site server and recording
 * proxy. Each test puts pages into gSite, opens them through TVelmTabList, and waits on the engine
 * with QTest loops. It then checks four things: the tab list, the page's own script state read
 * back through runJavaScript, the proxy's recorded request lines, and the beeps, shell opens and
 * log kept by TBrowserTestEnv. Keys and clicks are delivered to the view's focus proxy, keys
 * marked spontaneous as window-system input is. Pages collect Enter keys in pageKeys and chatSend
 * calls in sends, which Eval reads.
 */
#include <gtest/gtest.h>

#include <QtTest/qtestspontaneevent.h>
#include <QApplication>
#include <QDeadlineTimer>
#include <QKeyEvent>
#include <QTest>
#include <QWebEngineProfile>
#include <functional>
#include <memory>

#include "BrowserTestEnv.h"
#include "EngineTestServers.h"
#include "platform/Encoding.h"
#include "ui/app/InputPlayerName.h"
#include "ui/browser/PluginHost.h"
#include "ui/browser/QtWebBrowser.h"
#include "ui/browser/VelmTabList.h"

namespace velm::test {
namespace {

// Every wait gives up after 15 seconds, so a stuck engine shows up as a failed check rather than a
// hang.
constexpr int kWaitMs = 15000;

// chatSend pushes the frame's window.name into the parent's sends array, so sends.join() names the
// frame that sent.
const char* kChatFrame = R"HTML(<html><body><form><input name="message"></form><script>
function chatSend() { parent.sends.push(window.name); }
</script></body></html>)HTML";

// A top page that counts the Enter keys reaching it and the chatSend() calls of its frames.
std::string TopPage(const std::string& title, const std::string& body) {
  // The listener is registered on the document in the capture phase and records only Enter.
  // Modifiers prefix the name in the order Shift then Ctrl, for example "Shift+Enter".
  return "<html><head><title>" + title + R"HTML(</title><script>
var sends = [], pageKeys = [];
document.addEventListener('keydown', function (e) {
  if (e.key === 'Enter') pageKeys.push((e.shiftKey ? 'Shift+' : '') + (e.ctrlKey ? 'Ctrl+' : '') + 'Enter');
}, true);
</script></head><body>)HTML" +
         body + "</body></html>";
}

class Engine : public ::testing::Test {
 protected:
  // The site root matches the host the proxy relays. /chat.php is set here so every test can frame
  // it.
  Engine() : Env(kSiteRoot) {
    gSite->SetPage("/chat.php", "text/html; charset=utf-8", kChatFrame);
    List = std::make_unique<TVelmTabList>(
        Env.PageControl, Env.StatusPanel, TBrowserTestEnv::Picture(Qt::red),
        TBrowserTestEnv::Picture(Qt::blue), TBrowserTestEnv::ListSettings());
    // Shown so the view can take focus and receive the mouse clicks the tests send.
    Env.Window.show();
  }
  ~Engine() override {
    // The tab list goes first, and then the deferred deletions of its views run, all before Env
    // clears the handlers and frees the settings and options.
    List.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Null if the tab's browser is not a TQtWebBrowser.
  TQtWebBrowser* View(int i) const { return dynamic_cast<TQtWebBrowser*>(List->TabAt(i)->Browser); }
  static bool WaitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, kWaitMs); }
  // Waits in steps of QTest::qWait, whose rounds also run what the engine posts during a round,
  // as the program's event loop does: the windows a page opens while it loads, which the client
  // drops, are let go that way, and only then does the page's load finish.
  static bool WaitWithPostedEvents(const std::function<bool()>& done) {
    QDeadlineTimer deadline(kWaitMs);
    while (!done()) {
      if (deadline.hasExpired()) return false;
      QTest::qWait(10);
    }
    return true;
  }

  QVariant Eval(int tab, const QString& script) {
    // Held by a shared pointer so the callback still writes to live memory if it fires after a
    // timed-out wait has returned.
    auto answer = std::make_shared<std::pair<bool, QVariant>>();
    View(tab)->WebPage()->runJavaScript(script, [answer](const QVariant& v) {
      answer->first = true;
      answer->second = v;
    });
    // On timeout the failure names the script, and an invalid QVariant comes back.
    EXPECT_TRUE(WaitFor([&] { return answer->first; })) << script.toStdString();
    return answer->second;
  }

  // Opens the start page in the first tab and waits until its title is the caption.
  void Start(const std::string& path, const std::string& title) {
    List->OpenAddress(Utf8ToUtf16(std::string(kSiteRoot) + path.substr(1)), false);
    // A failed ASSERT here returns only from Start; the calling test still needs to stop on its
    // own.
    ASSERT_TRUE(WaitFor([&] {
      return List->Count() == 1 && View(0)->ReadyState() == kReadyStateComplete &&
             Env.PageControl->tabText(0) == QString::fromStdString(title);
    })) << Env.PageControl->tabText(0).toStdString();
  }

  // A key typed into the page, delivered as the window system does.
  void Key(int tab, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    // Uses the focus proxy when the view has one, and otherwise the view itself.
    QWidget* target = View(tab)->focusProxy() ? View(tab)->focusProxy() : View(tab);
    target->setFocus();
    // Return carries the text "\r", as a real key press does; other keys carry no text.
    const QString text = key == Qt::Key_Return ? QStringLiteral("\r") : QString();
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    // Marked spontaneous, as events from the window system are.
    QSpontaneKeyEvent::setSpontaneous(&press);
    qApp->notify(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QSpontaneKeyEvent::setSpontaneous(&release);
    qApp->notify(target, &release);
  }

  // A click of the player's mouse at a point of the page.
  void ClickAt(int tab, QPoint point) {
    // The point is truncated from the viewport position computed by getBoundingClientRect.
    QTest::mouseClick(View(tab)->focusProxy(), Qt::LeftButton, Qt::NoModifier, point);
  }
  // A click in the middle of the element with that id.
  void Click(int tab, const QString& id) {
    const QVariantList at =
        Eval(tab, "(function () { var r = document.getElementById('" + id +
                      "').getBoundingClientRect(); return [r.left + r.width / 2, r.top + "
                      "r.height / 2]; })()")
            .toList();
    // If the element is missing, the script throws, the list is empty, and the test stops here.
    ASSERT_EQ(at.size(), 2) << id.toStdString();
    ClickAt(tab, QPoint(at[0].toInt(), at[1].toInt()));
  }
  // The opener's pace: one address a second per tab.
  static void NextSecond() { QTest::qWait(kOutsideOpenIntervalMs + 50); }

  int Sends(int tab = 0) { return Eval(tab, QStringLiteral("sends.length")).toInt(); }
  QStringList PageKeys(int tab = 0) { return Eval(tab, QStringLiteral("pageKeys")).toStringList(); }
  // Page keys are answered by the renderer later; a marker script run after them settles it.
  QStringList SettledPageKeys(int count) {
    // The wait's result is ignored; if fewer keys arrive, the caller's comparison shows which ones
    // did.
    WaitFor([&] { return PageKeys().size() >= count; });
    return PageKeys();
  }

  TBrowserTestEnv Env;
  std::unique_ptr<TVelmTabList> List;
};

TEST_F(Engine, EnterInTheChatFrameSendsOncePerKeyAndModifiedEntersReachThePage) {
  gSite->SetPage("/index.php", "text/html; charset=utf-8",
                 TopPage("Velmara", R"(<iframe name="chat" src="/chat.php"></iframe>)"));
  Start("/index.php", "Velmara");
  // Waits for the frame's script, since before it loads there is no chatSend to call.
  ASSERT_TRUE(
      WaitFor([&] { return Eval(0, "frames.length && frames[0].chatSend ? 1 : 0").toInt(); }));

  // Each plain Enter adds one send. "chat" is the frame's window.name.
  Key(0, Qt::Key_Return);
  EXPECT_EQ(Eval(0, "sends.join()").toString(), QStringLiteral("chat"));
  Key(0, Qt::Key_Return);
  EXPECT_EQ(Sends(), 2);
  Key(0, Qt::Key_Return, Qt::ShiftModifier);
  Key(0, Qt::Key_Return, Qt::ControlModifier);
  // Shift+Enter and Ctrl+Enter reach the page's listener and add no send.
  EXPECT_EQ(SettledPageKeys(2), (QStringList{"Shift+Enter", "Ctrl+Enter"}));
  EXPECT_EQ(Sends(), 2);

  // An Enter that confirms an input-method composition is the page's.
  Eval(0, "document.dispatchEvent(new CompositionEvent('compositionstart'))");
  // During the composition started above, Enter becomes the third page key and sends nothing.
  // After compositionend, the next Enter sends again.
  Key(0, Qt::Key_Return);
  EXPECT_EQ(SettledPageKeys(3).size(), 3);
  EXPECT_EQ(Sends(), 2);
  Eval(0, "document.dispatchEvent(new CompositionEvent('compositionend'))");
  Key(0, Qt::Key_Return);
  EXPECT_EQ(Sends(), 3);
  EXPECT_EQ(Env.Beeps, 0);
  EXPECT_TRUE(gProxy->Saw("http://game.example/index.php"));
  EXPECT_TRUE(gProxy->Saw("http://game.example/chat.php"));
}

TEST_F(Engine, AFrameNamedChatWithACapitalIsNotTheChatFrame) {
  gSite->SetPage("/capital.php", "text/html; charset=utf-8",
                 TopPage("Capital", R"(<iframe name="Chat" src="/chat.php"></iframe>)"));
  Start("/capital.php", "Capital");
  ASSERT_TRUE(
      WaitFor([&] { return Eval(0, "frames.length && frames[0].chatSend ? 1 : 0").toInt(); }));
  // The frame's name "Chat" differs from "chat" in case, so Enter reaches the page and nothing is
  // sent.
  Key(0, Qt::Key_Return);
  EXPECT_EQ(SettledPageKeys(1), QStringList{"Enter"});
  EXPECT_EQ(Sends(), 0);

  // Without frames, the top page's own form is used.
  gSite->SetPage("/top.php", "text/html; charset=utf-8",
                 TopPage("Top", R"(<form><textarea name="message"></textarea></form>
<script>function chatSend() { sends.push('top'); }</script>)"));
  // false loads the page into the first tab rather than opening a new one.
  List->OpenAddress(u"http://game.example/top.php", false);
  ASSERT_TRUE(WaitFor([&] { return Env.PageControl->tabText(0) == QStringLiteral("Top"); }));
  Key(0, Qt::Key_Return);
  // With no frame, the top page's chatSend runs and pageKeys stays empty.
  EXPECT_EQ(Eval(0, "sends.join()").toString(), QStringLiteral("top"));
  EXPECT_TRUE(PageKeys().isEmpty());
}

TEST_F(Engine, AThrowingChatSendIsLoggedWithOneBeepAndEnterReachesThePage) {
  gSite->SetPage("/throw.php", "text/html; charset=utf-8",
                 TopPage("Throw", R"(<form><input name="message"></form>
<script>function chatSend() { throw new Error('chat is closed'); }</script>)"));
  Start("/throw.php", "Throw");
  // The throwing chatSend is expected to leave the Enter to the page, one beep, and the error
  // message in the log.
  Key(0, Qt::Key_Return);
  EXPECT_EQ(SettledPageKeys(1), QStringList{"Enter"});
  EXPECT_EQ(Env.Beeps, 1);
  const std::string log = Env.LogText();
  EXPECT_NE(log.find("Exception in ProcessEnterKeyDown: chat is closed"), std::string::npos) << log;
}

TEST_F(Engine, NewWindowsOpenAsFrontTabsAndScriptsCloseOnlyClosableTabs) {
  gSite->SetPage("/main.php", "text/html; charset=utf-8",
                 TopPage("Main", R"(<a id="blank" href="/second.php" target="_blank">second</a>)"));
  gSite->SetPage(
      "/second.php", "text/html; charset=utf-8",
      TopPage("Вторая страница",
              R"HTML(<button id="open" onclick="window.open('/third.php')">third</button>)HTML"));
  gSite->SetPage("/third.php", "text/html; charset=utf-8", TopPage("Third", ""));
  Start("/main.php", "Main");

  // The player's click on a target=_blank link opens a second tab that becomes current.
  Click(0, "blank");
  ASSERT_TRUE(
      WaitFor([&] { return List->Count() == 2 && View(1)->ReadyState() == kReadyStateComplete; }));
  EXPECT_EQ(Env.PageControl->currentIndex(), 1);
  EXPECT_EQ(List->CurrentTab(), List->TabAt(1));
  EXPECT_TRUE(WaitFor(
      [&] { return Env.PageControl->tabText(1) == QString::fromUtf8("Вторая страница     "); }));

  // A window that a page's script opens on the player's click.
  Click(1, "open");
  ASSERT_TRUE(WaitFor([&] { return List->Count() == 3; }));
  EXPECT_EQ(Env.PageControl->currentIndex(), 2);
  EXPECT_TRUE(WaitFor([&] { return Env.PageControl->tabText(2) == QStringLiteral("Third     "); }));
  // The scripted window's tab records the tab whose page opened it.
  EXPECT_EQ(List->TabAt(2)->OpenerId, List->TabAt(1)->Id);
  EXPECT_TRUE(gProxy->Saw("http://game.example/second.php"));
  EXPECT_TRUE(gProxy->Saw("http://game.example/third.php"));
  EXPECT_TRUE(Env.ShellOpened.empty());

  // Closing the scripted tab succeeds. The same call from the first tab, which no script opened,
  // still leaves two tabs after half a second.
  Eval(2, "window.close()");
  EXPECT_TRUE(WaitFor([&] { return List->Count() == 2; }));
  Eval(0, "window.close()");
  QTest::qWait(500);
  EXPECT_EQ(List->Count(), 2);
}

TEST_F(Engine, AnExternalLinkOpenedInANewWindowLeavesNoTab) {
  gSite->SetPage("/main.php", "text/html; charset=utf-8",
                 TopPage("Main", R"(<a id="offer" href="http://external.example/offer"
target="_blank">offer</a>)"));
  Start("/main.php", "Main");
  Click(0, "offer");
  // The outside address goes to the shell recorder, and no request through the proxy names
  // external.example.
  ASSERT_TRUE(WaitFor([&] { return !Env.ShellOpened.empty(); }));
  EXPECT_EQ(Env.ShellOpened, std::vector<std::u16string>{u"http://external.example/offer"});
  QTest::qWait(200);
  EXPECT_EQ(List->Count(), 1);
  for (const std::string& line : gProxy->Requests())
    EXPECT_EQ(line.find("external.example"), std::string::npos) << line;
  // Every tab keeps its options in the client's own store on disk.
  QWebEngineProfile* profile = View(0)->WebPage()->profile();
  // The profile is named, not off the record, and stored under XDG_DATA_HOME, which the test main
  // points at a folder of this run.
  EXPECT_EQ(profile->storageName(), QStringLiteral("Software_Velm2"));
  EXPECT_FALSE(profile->isOffTheRecord());
  EXPECT_TRUE(profile->persistentStoragePath().startsWith(qEnvironmentVariable("XDG_DATA_HOME")));
}

// Counts overlapping matches too, since each search resumes one past the last hit: "aaa" holds
// "aa" twice.
std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// An advertisement of another site framed by a game page: it loads in its frame with its own
// frame, and its pop-ups (25 at once and one from its inner frame) and its attempt to take the
// whole tab open nothing. Only the player's clicks leave the client, one address each.
TEST_F(Engine, AnotherSitesFrameStaysInPlaceAndOnlyThePlayersClicksLeave) {
  // The ad frame loads from ads.example, which the proxy relays to this same site server under
  // /ad/.
  gSite->SetPage("/adgame.php", "text/html; charset=utf-8",
                 TopPage("AdGame", R"(<p><a id="out" href="http://other.example/offer">offer</a>
<a id="query" href="http://other.example/go?ref=game.example/">query</a></p>
<iframe id="ad" src="http://ads.example/ad/banner.php" width="400" height="150"
style="border:0"></iframe>)"));
  gSite->SetPage("/ad/banner.php", "text/html; charset=utf-8",
                 R"(<html><body style="margin:0"><a href="http://ads.example/ad/landing.php"
style="display:block;height:60px">Advertisement</a>
<iframe src="http://ads.example/ad/inner.php" width="100" height="40"></iframe>
<script>for (var i = 0; i < 25; i++) window.open('http://ads.example/ad/pop' + i + '.php');
setTimeout(function () { try { top.location.href = 'http://ads.example/ad/takeover.php'; }
catch (e) {} }, 100);</script></body></html>)");
  gSite->SetPage("/ad/inner.php", "text/html; charset=utf-8",
                 "<html><body><script>window.open('/ad/inner-pop.php');</script></body></html>");
  List->OpenAddress(u"http://game.example/adgame.php", false);
  // The posted-event wait is needed because the frames' window.open calls leave windows the client
  // drops through posted events before the load completes.
  ASSERT_TRUE(WaitWithPostedEvents([&] {
    return View(0)->ReadyState() == kReadyStateComplete &&
           Env.PageControl->tabText(0) == QStringLiteral("AdGame");
  })) << Env.PageControl->tabText(0).toStdString();
  // Waits for the inner frame's request before checking the rest.
  ASSERT_TRUE(WaitFor([&] { return gProxy->Saw("http://ads.example/ad/inner.php"); }));
  EXPECT_TRUE(gProxy->Saw("http://ads.example/ad/banner.php"));
  QTest::qWait(500);  // the pop-ups and the takeover have had their turn
  EXPECT_TRUE(Env.ShellOpened.empty());
  EXPECT_EQ(List->Count(), 1);
  EXPECT_EQ(View(0)->LocationURL(), u"http://game.example/adgame.php");
  // No request path contains "pop", so neither the 25 pop-ups nor inner-pop.php were fetched.
  for (const std::string& line : gProxy->Requests()) EXPECT_EQ(line.find("pop"), std::string::npos);
  // The message is expected once in the log, not once per dropped window.
  EXPECT_EQ(Occurrences(Env.LogText(), "Window dropped, not opened by the player"), 1u);

  // The page's own script cannot take the tab to another site either.
  Eval(0, "location.href = 'http://other.example/script'");
  // After a script sets another site's address, the tab stays on the game page and nothing goes to
  // the shell.
  QTest::qWait(300);
  EXPECT_EQ(View(0)->LocationURL(), u"http://game.example/adgame.php");
  EXPECT_TRUE(Env.ShellOpened.empty());

  Click(0, "out");
  ASSERT_TRUE(WaitFor([&] { return !Env.ShellOpened.empty(); }));
  EXPECT_EQ(Env.ShellOpened, std::vector<std::u16string>{u"http://other.example/offer"});
  // The site's name in another site's query makes it no address of the game.
  NextSecond();
  // Clicked after the pause, so this second outside address lands in a new interval.
  Click(0, "query");
  ASSERT_TRUE(WaitFor([&] { return Env.ShellOpened.size() == 2; }));
  EXPECT_EQ(Env.ShellOpened.back(), u"http://other.example/go?ref=game.example/");
  // The player's click on the advertisement itself.
  NextSecond();
  const QVariantList frame =
      Eval(0,
           "(function () { var r = document.getElementById('ad').getBoundingClientRect(); "
           "return [r.left, r.top]; })()")
          .toList();
  ASSERT_EQ(frame.size(), 2);
  // 20 px into the margin-less 400x150 frame falls inside its 60 px high landing link.
  ClickAt(0, QPoint(frame[0].toInt() + 20, frame[1].toInt() + 20));
  ASSERT_TRUE(WaitFor([&] { return Env.ShellOpened.size() == 3; }));
  EXPECT_EQ(Env.ShellOpened.back(), u"http://ads.example/ad/landing.php");
  QTest::qWait(300);
  EXPECT_EQ(Env.ShellOpened.size(), 3u);
  EXPECT_EQ(List->Count(), 1);
  EXPECT_EQ(View(0)->LocationURL(), u"http://game.example/adgame.php");
  // The takeover address was never fetched, and the clicked addresses reached only the shell,
  // never the proxy.
  EXPECT_FALSE(gProxy->Saw("http://ads.example/ad/takeover.php"));
  EXPECT_FALSE(gProxy->Saw("http://ads.example/ad/landing.php"));
  EXPECT_FALSE(gProxy->Saw("http://other.example/offer"));
}

TEST_F(Engine, ACharacterNameReachesTheSiteEscapedInItsCodePage) {
  gSite->SetPage("/main.php", "text/html; charset=utf-8", TopPage("Main", ""));
  Start("/main.php", "Main");
  struct Case {
    const char* typed;  // UTF-8 here; the client holds it in Windows-1251
    const char* target;
  } cases[] = {
      {"Tom&Jerry", "/user_info.php?nick=Tom%26Jerry"},
      {"#1 Hero", "/user_info.php?nick=%231%20Hero"},
      {"a+b=c", "/user_info.php?nick=a%2Bb%3Dc"},
      {"Рыжий Кот", "/user_info.php?nick=%D0%FB%E6%E8%E9%20%CA%EE%F2"},
  };
  for (const Case& c : cases) {
    // The typed UTF-8 name is converted to Windows-1251 before CharacterInfoAddress builds the
    // escaped query, so "&", "#", "+", "=" and space arrive as %XX. For example, "Tom&Jerry" gives
    // "nick=Tom%26Jerry", and the Cyrillic name arrives as its Windows-1251 bytes, each escaped.
    List->OpenAddress(Cp1251ToUtf16(CharacterInfoAddress(Ansi(c.typed))), true);
    // Compared with the whole request line, so any other escaping or host fails.
    const std::string line = std::string("GET http://game.example") + c.target + " HTTP/1.1";
    EXPECT_TRUE(WaitFor([&] {
      for (const std::string& seen : gProxy->Requests())
        if (seen == line) return true;
      return false;
    })) << line;
  }
}

// A plug-in table of one plug-in that wants every event.
class TEventRecorder : public IPluginHost {
 public:
  // One record per dispatched event, copying the fields that Has and the 404 check read.
  struct TRecord {
    TBrowserEvent Kind;
    std::u16string Url;
    bool TopLevel;
    int StatusCode;
    std::u16string Text;
  };
  // A table of one entry: the single recorder that hears every event.
  void OpenPluginPages(TTab&, TPluginEvents& events) override { events.resize(1); }
  void DispatchEvent(TTab&, TBrowserEventArgs& a) override {
    Records.push_back({a.Kind, a.Url, a.TopLevel, a.StatusCode, a.Text});
  }
  void ClosePluginPages(TTab&) override { ++Closed; }
  // An empty url matches any event of that kind. Otherwise both Url and TopLevel must match, as in
  // the check of the chat frame's BeforeNavigate2 with top false.
  bool Has(TBrowserEvent kind, const std::u16string& url = {}, bool top = true) const {
    for (const TRecord& r : Records)
      if (r.Kind == kind && (url.empty() || (r.Url == url && r.TopLevel == top))) return true;
    return false;
  }
  std::vector<TRecord> Records;
  int Closed = 0;
};

TEST_F(Engine, ThePlugInTableHearsTheEnginesEvents) {
  TEventRecorder recorder;
  // Installed before the first tab opens, and cleared at the end of the test.
  SetPluginHost(&recorder);
  gSite->SetPage("/events.php", "text/html; charset=utf-8",
                 TopPage("Events", R"(<iframe name="chat" src="/chat.php"></iframe>)"));
  Start("/events.php", "Events");
  const std::u16string page = u"http://game.example/events.php";
  EXPECT_TRUE(recorder.Has(TBrowserEvent::BeforeNavigate2, page));
  EXPECT_TRUE(WaitFor([&] {
    return recorder.Has(TBrowserEvent::BeforeNavigate2, u"http://game.example/chat.php", false);
  }));
  EXPECT_TRUE(recorder.Has(TBrowserEvent::DownloadBegin));
  EXPECT_TRUE(recorder.Has(TBrowserEvent::ProgressChange));
  EXPECT_TRUE(recorder.Has(TBrowserEvent::TitleChange));
  EXPECT_TRUE(recorder.Has(TBrowserEvent::NavigateComplete2, page));
  EXPECT_TRUE(recorder.Has(TBrowserEvent::DocumentComplete, page));
  EXPECT_TRUE(recorder.Has(TBrowserEvent::DownloadComplete));

  // The site server's 404 for an unknown path is expected to arrive as NavigateError with
  // StatusCode 404.
  List->OpenAddress(u"http://game.example/missing.php", false);
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& r : recorder.Records)
      if (r.Kind == TBrowserEvent::NavigateError && r.StatusCode == 404) return true;
    return false;
  }));
  // A plain-text document shows its address as the caption.
  gSite->SetPage("/notes.txt", "text/plain", "plain text");
  List->OpenAddress(u"http://game.example/notes.txt", false);
  EXPECT_TRUE(WaitFor([&] {
    // The plain-text address is cut short and ends in "...".
    return Env.PageControl->tabText(0) == QStringLiteral("http://game.examp...");
  })) << Env.PageControl->tabText(0).toStdString();
  // Destroying the list closes its only tab, so ClosePluginPages runs exactly once.
  List.reset();
  EXPECT_EQ(recorder.Closed, 1);
  SetPluginHost(nullptr);
}

}  // namespace
}  // namespace velm::test
