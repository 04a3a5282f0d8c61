#include "platform/ShellOpen.h"

#include <mutex>

#include "platform/Encoding.h"
#include "platform/Processes.h"

namespace velm {

namespace {

std::mutex gShellOpenMutex;
TShellOpenHandler gHandler;

// The desktop's opener, detached: nobody waits for it.
void XdgOpen(const std::u16string& address) {
  RunDetached({"xdg-open", Utf16ToUtf8(address)});
}

}  // namespace

void ShellOpen(const std::u16string& address) {
  TShellOpenHandler handler;
  {
    std::lock_guard<std::mutex> lock(gShellOpenMutex);
    handler = gHandler;
  }
  if (handler)
    handler(address);
  else
    XdgOpen(address);
}

TShellOpenHandler SetShellOpenHandler(TShellOpenHandler handler) {
  std::lock_guard<std::mutex> lock(gShellOpenMutex);
  std::swap(gHandler, handler);
  return handler;
}

}  // namespace velm
