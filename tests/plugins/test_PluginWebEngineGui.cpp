/*
 * Runs a real web-engine tab against a loopback HTTP server that stands as the game site. It
 * checks that a recorder plug-in setting Cancel in BeforeNavigate2 keeps the page from being
 * requested, while a later navigation is fetched and completes. RunUntil pumps the Qt event loop
 * until a condition holds, and TScopedSiteRoot points VELM_SITE_ROOT at the server for the test,
 * then restores the previous value or its absence.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>
#include <cstdlib>
#include <memory>

#include "common/AppSettings.h"
#include "common/Options.h"
#include "platform/Encoding.h"
#include "plugins/support/GuiTestSupport.h"
#include "plugins/support/PluginTestSupport.h"
#include "support/LoopbackHttpServer.h"
#include "ui/browser/BrowserProfile.h"
#include "ui/browser/PageControl.h"
#include "ui/browser/PluginTabHost.h"
#include "ui/browser/VelmTabList.h"

using namespace velm;
using velm::test::TPluginFolder;
using velm::test::TRecording;

namespace {

// Runs the event loop until done() or the time is up.
bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    // Returns false on timeout; the clock is checked before each pump, so it can overrun by up to
    // one 20 ms pump.
    if (clock.elapsed() > timeoutMs) return false;
    // Each pump is bounded to 20 ms so the deadline is checked regularly.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The site root for the scope: the test's server counts as the game site.
class TScopedSiteRoot {
 public:
  explicit TScopedSiteRoot(const std::string& root) {
    const char* old = std::getenv("VELM_SITE_ROOT");
    // Whether the variable existed at all is remembered, so the destructor can unset it instead of
    // leaving it set to the empty text.
    fHad = old != nullptr;
    if (old) fOld = old;
    setenv("VELM_SITE_ROOT", root.c_str(), 1);
  }
  ~TScopedSiteRoot() {
    if (fHad)
      setenv("VELM_SITE_ROOT", fOld.c_str(), 1);
    else
      unsetenv("VELM_SITE_ROOT");
  }

 private:
  bool fHad;
  std::string fOld;
};

}  // namespace

// The whole way: the web engine asks the tab, the tab asks the plug-ins, and a plug-in's Cancel
// keeps the engine from fetching the page.
TEST(PluginWebEngine, CancelInBeforeNavigate2KeepsThePageFromBeingFetched) {
  TPluginFolder f;
  f.Install("Recorder", "A.so");
  f.Load();
  test::TLoopbackHttpServer server;
  server.SetHandler([](const test::TRecordedRequest&) {
    return test::TScriptedAnswer{
        test::HttpAnswer("200 OK", "<html><head><title>Page</title></head><body>x</body></html>",
                         {"Content-Type: text/html", "Cache-Control: no-store"}),
        true};
  });
  // This comes before GetSiteRoot is read for the tab list, so the server counts as the site.
  TScopedSiteRoot site(server.Url("/"));
  InitializeVelmOptions();
  InitializePluginTabs();
  TRecording rec;
  auto setCancel =
      reinterpret_cast<void (*)(int)>(test::PluginSymbol(LoadedPlugins[0], "RecorderSetCancel"));
  {
    TPageControl pages;
    QLabel status;
    pages.resize(640, 480);
    pages.show();
    TVelmTabList list(&pages, &status, QPixmap(), QPixmap(),
                      TTabListSettings{18, 0, GetSiteRoot()});
    TTab* tab = list.NewTab();

    // With Cancel set, the recorder cancels the BeforeNavigate2 for /blocked.
    setCancel(1);
    tab->Navigate(Utf8ToUtf16(server.Url("/blocked")), false);
    // Waits until the plug-in has seen /blocked, which shows the engine asked the tab before
    // fetching.
    ASSERT_TRUE(RunUntil([&] { return !rec.With("/blocked").empty(); }, 20000));
    // A fixed half-second wait, so a request that slipped past the cancel would show up in
    // server.Requests.
    RunUntil([] { return false; }, 500);  // time for a fetch that must not happen
    setCancel(0);
    for (const test::TRecordedRequest& r : server.Requests()) EXPECT_NE(r.Target, "/blocked");
    // The lines are cleared so the later BeforeNavigate2 count covers only /allowed.
    rec.Clear();

    tab->Navigate(Utf8ToUtf16(server.Url("/allowed")), false);
    EXPECT_TRUE(RunUntil(
        [&] {
          for (const std::string& line : rec.With("DocumentComplete"))
            if (line.find("/allowed") != std::string::npos) return true;
          return false;
        },
        20000))
        << ::testing::PrintToString(rec.Lines);
    EXPECT_TRUE(server.WaitForRequests(1, 1000)) << ::testing::PrintToString(rec.Lines);
    EXPECT_EQ(server.Requests().at(0).Target, "/allowed");
    EXPECT_EQ(rec.With("BeforeNavigate2").size(), 1u);
  }
  // Lets pending events run after the tab list is gone and before the tab host, the options and
  // the browser profile are released.
  QCoreApplication::processEvents();
  FinalizePluginTabs();
  FinalizeVelmOptions();
  ReleaseBrowserProfile();
}
