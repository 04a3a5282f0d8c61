#include "platform/Beep.h"

#include <unistd.h>

#include "platform/Seam.h"

namespace velm {
namespace {

TSeam<void(int, int)> gBeep;

void TerminalBell(int, int) {
  if (isatty(STDERR_FILENO)) {
    ssize_t ignored = write(STDERR_FILENO, "\a", 1);
    (void)ignored;
  }
}

}  // namespace

void Beep(int frequency, int milliseconds) {
  gBeep.CallOr(TerminalBell, frequency, milliseconds);
}

TBeepHandler SetBeepHandler(TBeepHandler handler) {
  return gBeep.Set(std::move(handler));
}

}  // namespace velm
