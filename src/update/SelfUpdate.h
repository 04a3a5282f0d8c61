// Self-update of the client executable, with a way back.
//
// The start-up update stores the new executable beside the running one as NAME.new-exe, checked.
// The old client then (StartSelfUpdate) checks it again, keeps its own executable as NAME.old-exe
// and starts that copy with "-selfupdate": the replacing process is always the build that is
// known to run, so a new build that cannot start at all is still undone. The replacing process
// (SelfUpdate) waits for the old client to end, copies NAME.new-exe beside NAME and renames it
// over NAME, starts NAME and waits at most kStartReportWaitMs for it to report that its main
// window is up (ReportClientStarted). If the new client ends first, NAME.old-exe is put back as
// NAME, the build is recorded as failed (ClientPackage.h) and NAME is started again. At every
// instant NAME is a whole, runnable executable, whenever the replacing process is killed.
#pragma once

#include <string>

#include "platform/Processes.h"

namespace velm {

inline constexpr const char* kNewExeExtension = ".new-exe";
inline constexpr const char* kOldExeExtension = ".old-exe";
// The file a started client writes beside its executable when its main window is up: NAME, this
// text and the replacing process's pid.
inline constexpr const char* kStartedExtension = ".started.";
inline constexpr const char* kSelfUpdateSwitch = "-selfupdate";
// Set for a client started by the replacing process to the path of the file it reports in.
inline constexpr const char* kStartReportEnv = "VELM_SELFUPDATE_REPORT";
// How long the replacing process waits for the old one to end before it gives up.
inline constexpr int kSelfUpdateWaitMs = 60000;
// How long it waits for the new client's report; a client still running then is kept.
inline constexpr int kStartReportWaitMs = 60000;

// The hand-off of the old process: its kept NAME.old-exe and "-selfupdate".
std::string SelfUpdateCommandLine();

// Run by the old client after a start-up update that stored NAME.new-exe: checks its signature,
// keeps the running executable as NAME.old-exe and starts the replacing process. False when the
// new executable is refused (it is deleted) or nothing could be started.
bool StartSelfUpdate();

// Run by NAME.old-exe (or, started by an older client, NAME.new-exe) with "-selfupdate". True
// when the process is to end: the new client runs, or the old one was put back and started.
// False when the old client never ended within waitMs, or the previous executable could not be
// started; the caller then goes on as a normal start.
bool SelfUpdate(int waitMs = kSelfUpdateWaitMs, int reportWaitMs = kStartReportWaitMs);

// Tells the replacing process that started this client that the client is up: its main window
// shows, or it has handed over to a newer executable itself. Does nothing otherwise; once only.
void ReportClientStarted();

// The replacing process's steps, in order: the old client has ended; the new executable's
// signature holds; its copy is whole beside NAME; NAME is the new executable; the new client has
// reported, ended or outlasted the wait; NAME is the previous executable again; the failed build
// is recorded.
enum class TSelfUpdateStep { Waited, Verified, Written, Replaced, Watched, Restored, Recorded };
// For tests: called at each step of SelfUpdate (nullptr: none).
void SetSelfUpdateStepHook(void (*hook)(TSelfUpdateStep));

}  // namespace velm
