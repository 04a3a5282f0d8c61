// The rules of a start: the start-up update, then what follows from it. The client's splash and
// the headless tool run the same rules; what a step looks like (a dialog, a line on the terminal,
// pumping window events while waiting) is theirs, given as callbacks.
#pragma once

#include <functional>

#include "platform/DateTime.h"

namespace velm {

class TUpdateProcessor;

enum class TStartupOutcome {
  Quit,           // a quit request was pending: no update step ran
  ClientUpdated,  // a new client executable was stored: hand over to it, no main window
  Ready,          // the start goes on (the client's main window, the tool's proxy)
};

struct TStartupCallbacks {
  // A quit request made before the start (a failed browser check).
  std::function<bool()> QuitRequested;
  // The first start of a new version reached no file list: the connection settings are asked
  // for before the start goes on. None: nothing is asked.
  std::function<void()> AskForConnection;
  // Spends about the given milliseconds (a window keeps handling its events).
  std::function<void(int milliseconds)> Wait;
};

class TStartupController {
 public:
  TStartupController(TUpdateProcessor& processor, TStartupCallbacks callbacks)
      : fProcessor(processor), fCallbacks(std::move(callbacks)) {}

  // When the Flash warning appeared (0: none): the start goes on no earlier than
  // kAlertMinimumMs later, so the player can read it.
  TDateTime WarningShownAt = 0;
  // Whether the start stores the client's version as started ("CurrentVersion"). Only the client
  // does: that key is how its first start of a new version asks for the connection, which a
  // run of velm-proxy before it must not use up.
  bool SavesClientVersion = true;

  // In order: a pending quit ends the start; the start-up update runs; a new client executable
  // ends the start; a first start of a new version that reached no file list asks for the
  // connection; the version is stored as started (SavesClientVersion); the warning's minimum
  // time passes.
  TStartupOutcome Run();

 private:
  TUpdateProcessor& fProcessor;
  TStartupCallbacks fCallbacks;
};

// How long the Flash warning stays up at least before the start goes on.
inline constexpr int kAlertMinimumMs = 7000;

}  // namespace velm
