/*
 * Implements the helpers the emulator tests share. The recording proxy registers itself as the one
 * reachable instance, and the tiny movie comes from running a Python script into a temporary
 * folder. The demo site runs as a child process, and its root address and authority are parsed
 * from the lines it prints. The shown browser is driven by scripts and screen grabs: Run pumps a
 * local event loop until the script answers or ten seconds pass, Corner builds on Run, and
 * WaitForPixel polls Pixel through SameColour.
 */
#include "RuffleTestEnv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "support/TestFolder.h"
#include "ui/browser/QtWebBrowser.h"

extern char** environ;

namespace velm::test {

// Holds the most recently constructed proxy; any destructor resets it to null, whichever proxy it
// points to.
TRecordingProxy* TRecordingProxy::Instance = nullptr;

TRecordingProxy::TRecordingProxy() {
  Server.SetForwarding(true);
  Instance = this;
}

TRecordingProxy::~TRecordingProxy() {
  Instance = nullptr;
}

std::string TinyMovie() {
  char dir[] = "/tmp/velm-swf-XXXXXX";
  if (!mkdtemp(dir)) return {};
  std::string path = std::string(dir) + "/movie.swf";
  std::string command =
      "python3 '" + std::string(VELM_SOURCE_DIR) + "/tools/tiny-swf/tiny_swf.py' '" + path + "'";
  std::string bytes;
  // Yields empty bytes when the script fails or writes no file; the temporary folder is removed
  // either way.
  if (std::system(command.c_str()) == 0 && FileExists(path)) bytes = ReadWholeFile(path);
  std::remove(path.c_str());
  rmdir(dir);
  return bytes;
}

TDemoSite::TDemoSite(const std::string& dir, bool https) {
  int out[2];
  if (pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string script = std::string(VELM_SOURCE_DIR) + "/tools/demo-site/demo_site.py";
  // Without https the null entry ends the argument list before its final null.
  const char* args[] = {
      "python3", script.c_str(), "--port", "0", "--root", dir.c_str(), https ? "--https" : nullptr,
      nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char**>(args), environ) == 0)
    fPid = pid;
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so reads see end of file once the child exits or closes its
  // output.
  close(out[1]);
  // The serving line names the address once the site accepts connections; an https site names
  // its authority's file on a line before it.
  std::string line;
  pollfd wait = {out[0], POLLIN, 0};
  char c;
  // Reads at most two lines, the authority line and then the serving line, stopping once a root is
  // found; each byte may wait up to 20 seconds.
  for (int lines = 0; fPid > 0 && lines < 2 && fRoot.empty(); ++lines) {
    line.clear();
    while (line.find('\n') == std::string::npos && poll(&wait, 1, 20000) > 0 &&
           read(out[0], &c, 1) == 1)
      line += c;
    const std::string authority = "demo-site: test authority ";
    if (line.starts_with(authority))
      fAuthority = line.substr(authority.size(), line.find('\n') - authority.size());
    const size_t at = line.find("://");
    const size_t scheme = line.rfind(' ', at);
    if (line.starts_with("demo-site: serving ") && at != std::string::npos)
      fRoot = line.substr(scheme + 1, line.find(' ', at) - scheme - 1);
  }
  close(out[0]);
}

TDemoSite::~TDemoSite() {
  if (fPid <= 0) return;
  kill(fPid, SIGTERM);
  int status;
  // Reaps the child after the termination signal.
  waitpid(fPid, &status, 0);
}

TShownBrowser::TShownBrowser() : View(std::make_unique<TQtWebBrowser>()) {
  View->resize(800, 600);
  View->show();
}

TShownBrowser::~TShownBrowser() = default;

bool TShownBrowser::Load(const std::string& url) {
  QSignalSpy finished(View->WebPage(), &QWebEnginePage::loadFinished);
  View->WebPage()->load(QUrl(QString::fromStdString(url)));
  // Also false when the load finishes but reports failure.
  return finished.wait(30000) && finished.first().first().toBool();
}

QVariant TShownBrowser::Run(const QString& script) {
  QVariant answer;
  bool done = false;
  QEventLoop loop;
  View->WebPage()->runJavaScript(script, [&](const QVariant& value) {
    answer = value;
    done = true;
    loop.quit();
  });
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  // The loop runs only if the answer has not already arrived; either the callback or the
  // single-shot timer ends it.
  if (!done) loop.exec();
  return done ? answer : QVariant();
}

unsigned TShownBrowser::Pixel(int x, int y) {
  QImage image = View->grab().toImage();
  // Coordinates past the grabbed image give all bits set; otherwise the alpha byte is masked off.
  if (x >= image.width() || y >= image.height()) return 0xFFFFFFFFu;
  return image.pixel(x, y) & 0xFFFFFFu;
}

QPoint TShownBrowser::Corner(const QString& selector) {
  // The selector goes inside a single-quoted script string, so it must contain no single quote.
  QVariant answer = Run(QStringLiteral("(function () { var e = document.querySelector('%1');"
                                       " if (!e) return '-1 -1'; var r = e.getBoundingClientRect();"
                                       " return Math.round(r.left) + ' ' + Math.round(r.top); })()")
                            .arg(selector));
  QStringList parts = answer.toString().split(u' ');
  if (parts.size() != 2) return {-1, -1};
  return {parts[0].toInt(), parts[1].toInt()};
}

bool TShownBrowser::WaitForPixel(int x, int y, unsigned rgb, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < timeoutMs) {
    if (SameColour(Pixel(x, y), rgb)) return true;
    QTest::qWait(200);
  }
  return false;
}

bool SameColour(unsigned a, unsigned b) {
  for (int shift = 0; shift < 24; shift += 8) {
    // Compares each channel on its own: 0x1E90C8 against 0x1F8EC8 differs by 0, 2 and 1, all
    // within 4, so they match.
    int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
    if (d < -4 || d > 4) return false;
  }
  return true;
}

}  // namespace velm::test
