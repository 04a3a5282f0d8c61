/*
 * Sets up and tears down the plug-in test environment. TPluginFolder swaps in a silent beep
 * handler, its own debug log and its own settings, and brackets the plug-in table with
 * InitializePlugins and FinalizePlugins for one test, while Install copies built libraries into
 * its folder. TRecording gives each recorder plug-in a TSource as the context of its observer
 * hook, so the lines the plug-ins emit land in Lines under their file names, and it unhooks them
 * when destroyed. TRecordingBrowser turns the browser operations that plug-ins call into text in
 * Calls.
 */
#include "plugins/support/PluginTestSupport.h"

#include <dlfcn.h>

#include <cstdio>
#include <stdexcept>

#include "common/Md5.h"
#include "platform/Encoding.h"

namespace velm::test {

std::string TestPluginPath(const std::string& name) {
  // The directory is joined to the name and ".so" with no separator added, so "Recorder" becomes
  // that directory's text followed by "Recorder.so".
  return std::string(VELM_TEST_PLUGIN_DIR) + name + ".so";
}

TPluginFolder::TPluginFolder() {
  // The previous handler is kept so the destructor can restore it, and the empty lambda keeps
  // beeps silent during the test.
  fOldBeep = SetBeepHandler([](int, int) {});
  fDebug = std::make_unique<TDebug>("VelmC2.log");
  Debug = fDebug.get();
  // The settings exist before InitializePlugins runs, and a test can replace their stored digest
  // later through SetKnownDigest.
  SetKnownDigest(MakeDigest(0, 0, 0, 0));
  InitializePlugins();
}

TPluginFolder::~TPluginFolder() {
  // Plug-ins are finalized while Debug and AppSettings still point at live objects, and the
  // globals are cleared before the members they point at are destroyed.
  FinalizePlugins();
  AppSettings = nullptr;
  Debug = nullptr;
  SetBeepHandler(fOldBeep);
}

TMD5Digest TPluginFolder::Install(const std::string& name, const std::string& fileName,
                                  const std::string& tail) {
  std::string bytes = ReadWholeFile(TestPluginPath(name));
  // An empty read means the plug-in was not built, so the test fails at once instead of installing
  // an empty file.
  if (bytes.empty()) throw std::runtime_error("test plug-in not built: " + name);
  bytes += tail;
  WriteWholeFile(Folder.Path(fileName), bytes);
  // The digest covers the appended tail, so a non-empty tail gives a digest that differs from the
  // built library's.
  return MD5Buffer(bytes.data(), bytes.size());
}

void TPluginFolder::SetKnownDigest(const TMD5Digest& digest) {
  // The global is cleared before the old settings object is replaced and destroyed, so AppSettings
  // never points at freed settings.
  AppSettings = nullptr;
  fSettings = std::make_unique<TVelmAppSettings>(digest);
  AppSettings = fSettings.get();
}

int TPluginFolder::Load() {
  // LoadPlugins fills Report and UnknownCount, and UnknownCount stays -1 until the first load.
  return LoadPlugins(Report, UnknownCount);
}

std::string TPluginFolder::DebugLog() const {
  // A missing log reads as the empty text rather than an error.
  return FileExists(Folder.Path("VelmC2.log")) ? ReadWholeFile(Folder.Path("VelmC2.log")) : "";
}

void* PluginSymbol(const TPlugin& plugin, const char* name) {
  return dlsym(plugin.Handle, name);
}

std::string PointerText(const void* p) {
  char buf[32];
  // The "%p" form matches the addresses the plug-ins print, so tests can compare the lines as
  // text.
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

namespace {
using TObserver = void (*)(void*, const char*);
using TSetObserver = void (*)(TObserver, void*);
}  // namespace

TRecording::TRecording() {
  for (const TPlugin& plugin : LoadedPlugins) {
    auto set = reinterpret_cast<TSetObserver>(PluginSymbol(plugin, "RecorderSetObserver"));
    // Plug-ins without the observer export are skipped and get no TSource.
    if (!set) continue;
    // Each TSource lives on the heap, so the address handed to the plug-in as context stays valid
    // while fSources grows.
    fSources.push_back(std::make_unique<TSource>(TSource{this, plugin.FileName}));
    set(
        [](void* context, const char* line) {
          // The lambda captures nothing, so it converts to the plain function pointer the plug-in
          // expects, and all its state comes through the context.
          auto* source = static_cast<TSource*>(context);
          source->Owner->Lines.push_back(source->Name + ": " + line);
          // OnLine runs inside the plug-in's call, so it sees the program's state as the plug-in
          // saw it.
          if (source->Owner->OnLine) source->Owner->OnLine(source->Owner->Lines.back());
        },
        fSources.back().get());
  }
}

TRecording::~TRecording() {
  for (const TPlugin& plugin : LoadedPlugins) {
    auto set = reinterpret_cast<TSetObserver>(PluginSymbol(plugin, "RecorderSetObserver"));
    // Each recorder is unhooked before fSources frees the contexts, so no plug-in is left holding
    // a freed pointer.
    if (set) set(nullptr, nullptr);
  }
}

// Matches substrings and keeps the lines in the order they arrived.
std::vector<std::string> TRecording::With(const std::string& part) const {
  std::vector<std::string> found;
  for (const std::string& line : Lines)
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

void TRecordingBrowser::Navigate(const std::u16string& url, int32_t flags,
                                 const std::u16string& targetFrameName, const std::string& postData,
                                 const std::u16string& headers) {
  Calls.push_back("Navigate " + Utf16ToUtf8(url) + " " + std::to_string(flags) + " [" +
                  Utf16ToUtf8(targetFrameName) + "] [" + postData + "] [" + Utf16ToUtf8(headers) +
                  "]");
}

void TRecordingBrowser::Stop() {
  Calls.push_back("Stop");
  // The call is recorded before the throw, so tests see Stop even when it fails.
  if (StopThrows) throw std::runtime_error("browser gone");
}

}  // namespace velm::test
