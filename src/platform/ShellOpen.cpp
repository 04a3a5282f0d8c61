#include "platform/ShellOpen.h"

#include <spawn.h>
#include <sys/wait.h>

#include <mutex>
#include <thread>

#include "platform/Encoding.h"

extern char** environ;

namespace velm {

namespace {

std::mutex gShellOpenMutex;
TShellOpenHandler gHandler;

// The desktop's opener as a child of its own; a thread reaps it, so no zombie stays behind.
void XdgOpen(const std::u16string& address) {
  std::string text = Utf16ToUtf8(address);
  char program[] = "xdg-open";
  char* argv[] = {program, text.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return;
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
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
