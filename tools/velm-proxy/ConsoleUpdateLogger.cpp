#include "ConsoleUpdateLogger.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "platform/Encoding.h"

namespace velm {
namespace {

// The status line is redrawn at most this often.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
// The speed is taken over this much of the recent past.
constexpr auto kSpeedWindow = std::chrono::seconds(3);
constexpr int kDefaultColumns = 80;
constexpr int kBarWidth = 20;
constexpr int kNarrowBarWidth = 10;
// A title cut shorter than this is left out.
constexpr int kShortestTitle = 8;

// Characters of UTF-8 text (continuation bytes do not count).
int TextWidth(const std::string& utf8) {
  return static_cast<int>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The first characters of UTF-8 text.
std::string CutText(const std::string& utf8, int characters) {
  size_t end = 0;
  for (int n = 0; end < utf8.size(); ++end) {
    if ((utf8[end] & 0xC0) != 0x80 && n++ == characters) break;
  }
  return utf8.substr(0, end);
}

std::string Bytes(double n) {
  char text[32];
  if (n < 1024 * 1024)
    std::snprintf(text, sizeof text, "%.0f KB", n / 1024);
  else
    std::snprintf(text, sizeof text, "%.1f MB", n / (1024 * 1024));
  return text;
}

std::string Clock(double seconds) {
  if (seconds < 0 || !std::isfinite(seconds)) return "-:--";
  const long s = std::lround(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// "[####......]" with filled of width places filled.
std::string Bar(int filled, int width) {
  std::string bar(1, '[');
  bar.append(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '.');
  bar += ']';
  return bar;
}

std::string Bar(double fraction, int width) {
  return Bar(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * width), width);
}

bool IsDownloadStep(const std::string& cp1251) {
  static const std::string kStep = Ansi("Загрузка ");
  return cp1251.starts_with(kStep);
}

}  // namespace

TConsoleUpdateLogger::TConsoleUpdateLogger(std::FILE* out, const std::atomic<bool>& cancel)
    : TConsoleUpdateLogger(out, cancel, ::isatty(::fileno(out)) != 0) {}

TConsoleUpdateLogger::TConsoleUpdateLogger(std::FILE* out, const std::atomic<bool>& cancel,
                                           bool terminal)
    : fOut(out), fCancel(cancel), fTerminal(terminal) {}

std::string TConsoleUpdateLogger::ProgressBar(double progress, int width) {
  progress = std::clamp(std::isfinite(progress) ? progress : 0.0, 0.0, 1.0);
  int filled = static_cast<int>(progress * width + 0.5);
  int percent = static_cast<int>(progress * 100 + 0.5);
  std::string line = Bar(filled, width);
  const std::string number = std::to_string(percent) + "%";
  line.append(5 - number.size(), ' ');
  return line + number;
}

std::string TConsoleUpdateLogger::StatusLine(const std::string& titleUtf8,
                                             const TDownloadProgress& progress,
                                             const TDownloadRate& rate, int columns) {
  const double fraction =
      progress.FilesToFetch ? double(progress.FilesDone) / double(progress.FilesToFetch) : 1.0;
  std::string facts(1, ' ');
  facts += std::to_string(progress.FilesDone) + "/" + std::to_string(progress.FilesToFetch) +
           " files  " + Bytes(double(progress.Bytes));
  if (rate.BytesPerSecond >= 0) facts += "  " + Bytes(rate.BytesPerSecond) + "/s";
  facts += rate.Over ? "  in " + Clock(rate.Seconds) : "  " + Clock(rate.SecondsLeft) + " left";
  // The layout is chosen for the widest facts the package can have, so it stays put while the
  // figures change; the bar narrows first, then the title is cut short (it is on the line above).
  const std::string total = std::to_string(progress.FilesToFetch);
  const int widest =
      TextWidth(" " + total + "/" + total + " files  999.9 MB  99.9 MB/s  99:59 left");
  const int title = TextWidth(titleUtf8);
  for (int width : {kBarWidth, kNarrowBarWidth}) {
    if (title + 1 + width + 2 + widest < columns)
      return titleUtf8 + " " + Bar(fraction, width) + facts;
  }
  const int room = columns - 1 - (1 + kNarrowBarWidth + 2 + widest);
  if (room >= kShortestTitle)
    return CutText(titleUtf8, room - 1) + "\u2026 " + Bar(fraction, kNarrowBarWidth) + facts;
  return CutText(Bar(fraction, kNarrowBarWidth) + facts, std::max(columns - 1, 0));
}

int TConsoleUpdateLogger::Columns() const {
  winsize size{};
  if (::ioctl(::fileno(fOut), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
}

TDownloadRate TConsoleUpdateLogger::Rate() const {
  TDownloadRate rate;
  const TClock::time_point now = TClock::now();
  rate.Seconds = std::chrono::duration<double>(now - fBegan).count();
  if (!fSamples.empty()) {
    const double span = std::chrono::duration<double>(now - fSamples.front().first).count();
    const uint64_t moved = fProgress.Bytes - fSamples.front().second;
    if (span >= 0.2) rate.BytesPerSecond = double(moved) / span;
  }
  // Files of one package are alike: the time left follows the time per file so far.
  if (fProgress.FilesDone > 0)
    rate.SecondsLeft = rate.Seconds / double(fProgress.FilesDone) *
                       double(fProgress.FilesToFetch - fProgress.FilesDone);
  return rate;
}

void TConsoleUpdateLogger::ClearBar() {
  if (!fBarShown) return;
  std::fputs("\r\x1b[K", fOut);
  fBarShown = false;
}

void TConsoleUpdateLogger::DrawBar() {
  if (!fBarActive) return;
  std::fprintf(fOut, "\r%s\x1b[K",
               StatusLine(Cp1251ToUtf8(fTitle), fProgress, Rate(), Columns()).c_str());
  std::fflush(fOut);
  fBarShown = true;
  fDrawn = TClock::now();
}

// The package's downloads have ended: their last state stays on screen.
void TConsoleUpdateLogger::EndBar() {
  if (!fBarActive) return;
  TDownloadRate rate = Rate();
  rate.Over = true;
  rate.BytesPerSecond = rate.Seconds > 0 ? double(fProgress.Bytes) / rate.Seconds : -1;
  std::fprintf(fOut, "\r%s\x1b[K\n",
               StatusLine(Cp1251ToUtf8(fTitle), fProgress, rate, Columns()).c_str());
  std::fflush(fOut);
  fBarShown = false;
  fBarActive = false;
}

void TConsoleUpdateLogger::PrintLine(const std::string& cp1251) {
  ClearBar();
  std::fprintf(fOut, "%s\n", Cp1251ToUtf8(cp1251).c_str());
  DrawBar();
  std::fflush(fOut);
}

void TConsoleUpdateLogger::OnEvent(uint8_t kind, const std::string& text) {
  std::lock_guard<std::mutex> lock(fMutex);
  switch (kind) {
    case kUpdEventPackage:
      EndBar();
      if (!fPending.empty()) PrintLine(fPending);
      fPending.clear();
      fTitle = text;
      PrintLine("== " + text);
      break;
    case kUpdEventStep:
      if (!fPending.empty()) PrintLine(fPending);
      fPending = text;
      break;
    case kUpdEventResult:
      // On a terminal the status line counts the files that came.
      if (!(fTerminal && fBarActive && IsDownloadStep(fPending)))
        PrintLine(fPending.empty() ? text : fPending + " " + text);
      fPending.clear();
      break;
    case kUpdEventError:
      PrintLine(fPending.empty() ? text : fPending + " " + text);
      fPending.clear();
      break;
    case kUpdEventLine:
      // A stop leaves the status line as it was, above the stop message.
      if (fCancel) EndBar();
      if (!fPending.empty()) PrintLine(fPending);
      fPending.clear();
      PrintLine(text);
      break;
    default:
      break;
  }
}

void TConsoleUpdateLogger::OnDownloading(double progress) {
  std::lock_guard<std::mutex> lock(fMutex);
  // The terminal has the status line, which stays once the package's list is through; elsewhere
  // a bar written once then keeps a log free of carriage returns.
  if (fTerminal) {
    if (progress >= 1.0) EndBar();
    return;
  }
  if (progress >= 1.0) std::fprintf(fOut, "%s\n", ProgressBar(progress).c_str());
  std::fflush(fOut);
}

void TConsoleUpdateLogger::OnDownloadProgress(const TDownloadProgress& progress) {
  if (!fTerminal) return;
  std::lock_guard<std::mutex> lock(fMutex);
  const TClock::time_point now = TClock::now();
  if (!fBarActive) {
    fBarActive = true;
    fBegan = now;
    fSamples.clear();
    fDrawn = {};
  }
  fProgress = progress;
  fSamples.emplace_back(now, progress.Bytes);
  while (fSamples.size() > 1 && now - fSamples.front().first > kSpeedWindow) fSamples.pop_front();
  if (now - fDrawn >= kRedrawEvery || progress.FilesDone == progress.FilesToFetch) DrawBar();
}

}  // namespace velm
