// The exception hook: where an exception goes that escapes an event handler or a step that must
// not stop the program. The windows install the debug log's handler; a tab list installs its own
// while it exists (it adds the current page) and puts the previous one back when it goes.
#pragma once

#include <functional>

namespace velm {

using TExceptionHook = std::function<void()>;

// Installs a hook and returns the one in force before (possibly empty).
TExceptionHook SetExceptionHook(TExceptionHook hook);
// Calls the hook; false when none is installed. Call inside a catch block.
bool CallExceptionHook();

}  // namespace velm
