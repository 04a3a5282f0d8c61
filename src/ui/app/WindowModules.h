// What the windows give the engine. The engine reaches windows, dialogs and the desktop only
// through seams it owns (the exception and quit hooks, the beep, opening an address, the wait of
// an update run, the tabs' plug-in host); each seam the windows fill is one row here, installed
// in the start-up order beside the engine's own modules and removed again in reverse.
// Installs tied to one object's life stay with that object: the main window is the fight alert's
// sink while it exists, a tab list adds its page to the exception hook while it exists.
#pragma once

#include <vector>

#include "engine/ProcessModules.h"

namespace velm {

std::vector<TProcessModule> WindowModules();

}  // namespace velm
