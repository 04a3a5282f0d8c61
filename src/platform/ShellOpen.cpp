#include "platform/ShellOpen.h"

#include <utility>

#include "platform/Encoding.h"
#include "platform/Processes.h"
#include "platform/Seam.h"

namespace velm {

namespace {

TSeam<void(const std::u16string&)> gShellOpen;

// The desktop's opener, detached: nobody waits for it.
void XdgOpen(const std::u16string& address) {
  RunDetached({"xdg-open", Utf16ToUtf8(address)});
}

}  // namespace

void ShellOpen(const std::u16string& address) {
  gShellOpen.CallOr(XdgOpen, address);
}

TShellOpenHandler SetShellOpenHandler(TShellOpenHandler handler) {
  return gShellOpen.Set(std::move(handler));
}

}  // namespace velm
