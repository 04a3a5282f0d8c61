// velm-proxy: the client's engine without windows. It brings the mirror folder up to date, then
// serves the caching proxy on 127.0.0.1 for any browser, updating in the background, until
// SIGINT or SIGTERM.
//
//   velm-proxy                 start-up update, then serve
//   velm-proxy --update-only   start-up update, then exit: 0 site reached, 1 every list failed
//   velm-proxy --no-update     serve at once
//   velm-proxy --site-tls      (with either) answer the https game site's connections itself, so
//                              that the mirror serves them; the local authority to import into
//                              the browser is written to the data folder
//
// Exit status 2: the proxy port is taken, or the arguments are wrong. 3: the data folder is
// refused (a link, another user's, or writable by others; the reason goes to standard error).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "ConsoleUpdateLogger.h"
#include "common/AppSettings.h"
#include "common/Debug.h"
#include "common/IniFile.h"
#include "engine/Engine.h"
#include "engine/ProcessModules.h"
#include "net/NetTrouble.h"
#include "platform/DataFolder.h"
#include "platform/Encoding.h"
#include "platform/FileIO.h"
#include "platform/MemoryStream.h"
#include "platform/MemoryTuning.h"
#include "platform/ProgramPath.h"
#include "proxy/LocalProxy.h"
#include "proxy/SiteTls.h"
#include "update/StartupController.h"
#include "update/UpdatePackage.h"
#include "update/UpdateProcessor.h"

namespace velm {
namespace {

// The client's own INI file, so the tool and the client share their settings.
constexpr const char* kClientIniName = "VelmC2.ini";
constexpr int kExitOk = 0;
constexpr int kExitAllListsFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPortTaken = 2;
constexpr int kExitDataFolderRefused = 3;
constexpr int kExitInterrupted = 130;

std::atomic<bool> gStop{false};

void OnStopSignal(int) {
  gStop = true;
}

void InstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

enum class TMode { Normal, UpdateOnly, NoUpdate };

// The file the local authority's certificate is written to, in the data folder.
constexpr const char* kAuthorityFileName = "velmara-local-authority.pem";

bool ParseArguments(int argc, char** argv, TMode& mode, bool& siteTls) {
  mode = TMode::Normal;
  siteTls = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--update-only") == 0 && mode == TMode::Normal)
      mode = TMode::UpdateOnly;
    else if (std::strcmp(argv[i], "--no-update") == 0 && mode == TMode::Normal)
      mode = TMode::NoUpdate;
    else if (std::strcmp(argv[i], "--site-tls") == 0 && !siteTls)
      siteTls = true;
    else
      return false;
  }
  return true;
}

// Says once how the https game site is served: tunnelled past the mirror, or answered here with
// the local authority the player imports into the browser.
void TellSiteTls() {
  if (OriginOf(GetSiteRoot()).Scheme != "https") return;
  const std::string pem = SiteTlsAuthorityPem();
  if (pem.empty()) {
    std::printf(
        "velm-proxy: the game site is https: its connections pass through untouched and the "
        "mirror cannot serve them (--site-tls answers them here)\n");
    return;
  }
  const std::string file = DataDir() + kAuthorityFileName;
  try {
    SaveStreamToFile(TMemoryStream(pem), file);
    std::printf(
        "velm-proxy: answering %s itself; import %s into the browser as an authority "
        "(it can vouch for that host alone)\n",
        GetSiteHost().c_str(), file.c_str());
  } catch (const EInOutError& e) {
    std::fprintf(stderr, "velm-proxy: cannot write %s: %s\n", file.c_str(), e.what());
  }
}

// One whole update run; false when every file list failed.
bool RunWholeUpdate(TConsoleUpdateLogger& logger) {
  TUpdateProcessor processor(&logger);
  processor.RunUpdate();
  return !processor.AllListsFailed;
}

// The start-up update under the client's start-up rules; false when every file list failed. A
// terminal asks nothing: the connection settings are the INI file's, and a new client executable
// waits for the client's own next start.
bool RunStartupUpdate(TConsoleUpdateLogger& logger) {
  TUpdateProcessor processor(&logger);
  TStartupController startup(processor, {[] { return gStop.load(); }, nullptr, nullptr});
  // The client's first start of a new version is the client's to see.
  startup.SavesClientVersion = false;
  startup.Run();
  return !processor.AllListsFailed;
}

// The file behind a path, to see whether an update renamed another over it.
struct TFileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool operator==(const TFileIdentity&) const = default;
};

TFileIdentity IdentityOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

int Run(TMode mode) {
  SetIniFileName(kClientIniName);
  // The engine's process-wide objects in the client's order, released in reverse.
  TProcessModules modules(CoreProcessModules());
  TConsoleUpdateLogger logger(stdout, gStop);
  // What goes wrong while relaying is told here too, once a minute for each cause.
  // An installed program keeps the player's files in the player's own folder: say where.
  if (const std::string refusal = DataDirRefusal(); !refusal.empty()) {
    std::fprintf(stderr, "velm-proxy: %s\n", refusal.c_str());
    return kExitDataFolderRefused;
  }
  if (IsInstalledLayout()) std::printf("velm-proxy: data folder %s\n", DataDir().c_str());
  SetRelayTroubleHandler([](const std::string& text) {
    std::printf("velm-proxy: %s\n", Cp1251ToUtf8(text).c_str());
    std::fflush(stdout);
  });
  struct TClearHandler {
    ~TClearHandler() { SetRelayTroubleHandler(nullptr); }
  } clearHandler;

  if (mode != TMode::NoUpdate) {
    // The tool's own new build is renamed over its file once checked: nothing hands over to a
    // ".new-exe" here, so none is kept (older builds left one; it is nobody's now).
    SetOwnExeUpdate(TOwnExeUpdate::InPlace);
    const std::string ownExe = ExePath();
    const TFileIdentity before = IdentityOf(ownExe);
    bool reached = RunStartupUpdate(logger);
    StartupUpdateDone = true;
    if (!IsInstalledLayout()) unlink((ownExe + kNewExeSuffix).c_str());
    if (!(IdentityOf(ownExe) == before)) {
      std::printf("velm-proxy: a new build of velm-proxy is installed; the next start runs it\n");
      if (Debug) Debug->LogInfo("velm-proxy: a new build of velm-proxy is installed");
      std::fflush(stdout);
    }
    if (gStop) return kExitInterrupted;
    if (mode == TMode::UpdateOnly) return reached ? kExitOk : kExitAllListsFailed;
    if (!reached)
      std::printf("velm-proxy: the site was not reached; serving the folder as it is\n");
  }

  // The proxy, then a background update every AutoUpdateInterval minutes until a stop signal.
  TEngine engine({.Windows = false});
  engine.Start();
  if (engine.WaitProxy(10000) != TProxyListenState::Listening) {
    engine.Stop();
    std::fprintf(stderr, "velm-proxy: cannot listen on 127.0.0.1:%d (the port is taken)\n",
                 AppSettings->GetProxyPort());
    return kExitPortTaken;
  }
  std::printf("velm-proxy: listening on 127.0.0.1:%d\n", LocalProxyService()->BoundPort());
  TellSiteTls();
  std::fflush(stdout);
  engine.RunUpdateTimer([] { return gStop.load(); }, [&] { RunWholeUpdate(logger); });
  // Every worker has ended when the engine has stopped, also one that was still serving, so the
  // process-wide objects are released after it as at any other end.
  engine.Stop();
  std::printf("velm-proxy: stopped\n");
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace
}  // namespace velm

int main(int argc, char** argv) {
  velm::TMode mode;
  bool siteTls = false;
  if (!velm::ParseArguments(argc, argv, mode, siteTls)) {
    std::fprintf(stderr, "usage: velm-proxy [--update-only | --no-update] [--site-tls]\n");
    return velm::kExitUsage;
  }
  velm::SetSiteTlsWanted(siteTls);
  velm::TuneAllocatorForLargeBuffers();
  velm::InstallStopSignals();
  int status = velm::Run(mode);
  std::fflush(stdout);
  return status;
}
