/*
 * Gives plug-in calls a fault trap and converts values between the client's types and the
 * plug-in's C forms. A TPluginFaultTrap can be nested on each thread. The first one armed on a
 * thread installs one handler for memory, instruction and arithmetic signals. A fault while a trap
 * is armed records the signal and code address and jumps back to the trap's buffer, and Raise
 * turns them into an EExternal. The wide-string, variant and counted-string helpers copy text in
 * and out of plug-in storage. FillBrowserPage gives a plug-in callbacks into an IPluginBrowser;
 * each callback suspends the trap and logs exceptions instead of letting them cross the plug-in's
 * frames.
 */
#include "plugins/PluginsAPI.h"

#include <signal.h>
#include <ucontext.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/Debug.h"
#include "platform/Encoding.h"
#include "platform/ExceptionInfo.h"

namespace velm {

namespace {

// SIGSEGV and SIGBUS share the "Access violation" name in FaultName; each index here is also the
// signal's slot in gPreviousActions.
constexpr int kTrappedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kTrappedSignalCount = sizeof kTrappedSignals / sizeof kTrappedSignals[0];

// The innermost armed trap of this thread. Plug-ins are called on the UI thread only, but a fault
// on another thread must still reach that thread's own handler.
thread_local TPluginFaultTrap* gArmedTrap = nullptr;
// The handlers in force before the outermost trap of the UI thread was armed.
struct sigaction gPreviousActions[kTrappedSignalCount];
// Nesting depth of traps on this thread: only the step from 0 to 1 installs OnFault and only the
// step back to 0 restores the saved handlers.
thread_local int gArmedDepth = 0;

// The slot of sig in gPreviousActions, or -1 for a signal that is not trapped.
int SignalIndex(int sig) {
  for (int i = 0; i < kTrappedSignalCount; ++i)
    if (kTrappedSignals[i] == sig) return i;
  return -1;
}

// On x86-64, x86 and AArch64 this reads the instruction address from the saved registers.
// Elsewhere, or without a context, it falls back to si_addr, which for SIGSEGV and SIGBUS is the
// memory address touched.
uintptr_t FaultingCodeAddress(siginfo_t* info, void* context) {
#if defined(__x86_64__)
  if (context)
    return static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  if (context)
    return static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  if (context) return static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#endif
  return reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
}

void OnFault(int sig, siginfo_t* info, void* context) {
  TPluginFaultTrap* trap = gArmedTrap;
  if (!trap) {
    // Not plug-in code of this thread: put the earlier handler back; the faulting instruction
    // runs again and meets it.
    int i = SignalIndex(sig);
    if (i >= 0) sigaction(sig, &gPreviousActions[i], nullptr);
    return;
  }
  // The signal and address are stored for Raise; siglongjmp leaves the faulting frames without
  // unwinding them and returns 1 at the trap buffer's sigsetjmp.
  trap->Signal = sig;
  trap->Address = FaultingCodeAddress(info, context);
  siglongjmp(trap->Buffer, 1);
}

std::string FaultName(int sig) {
  switch (sig) {
    case SIGSEGV:
    case SIGBUS:
      return "Access violation";
    case SIGILL:
      return "Illegal instruction";
    case SIGFPE:
      return "Arithmetic fault";
    default:
      return "Fault";
  }
}

}  // namespace

// fOuter remembers the enclosing trap so the destructor can make it innermost again, which
// requires traps to end in reverse order of arming.
TPluginFaultTrap::TPluginFaultTrap() : fOuter(gArmedTrap) {
  if (gArmedDepth++ == 0) {
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    // SA_SIGINFO makes the kernel pass the siginfo and register context that FaultingCodeAddress
    // reads; the empty mask blocks no extra signals while the handler runs.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kTrappedSignalCount; ++i)
      sigaction(kTrappedSignals[i], &action, &gPreviousActions[i]);
  }
  gArmedTrap = this;
}

TPluginFaultTrap::~TPluginFaultTrap() {
  gArmedTrap = fOuter;
  if (--gArmedDepth == 0) {
    for (int i = 0; i < kTrappedSignalCount; ++i)
      sigaction(kTrappedSignals[i], &gPreviousActions[i], nullptr);
  }
}

// A SIGSEGV inside a library that ModuleOfAddress finds gives "Access violation at address
// <offset> in module '<name>'", with the offset relative to that module. Otherwise the message
// uses the absolute address, which EExternal keeps in both cases.
void TPluginFaultTrap::Raise() {
  uintptr_t address = Address;
  std::string message = FaultName(Signal) + " at address " + Hex8(address);
  std::string module;
  uintptr_t relative = 0;
  if (ModuleOfAddress(address, module, relative))
    message = FaultName(Signal) + " at address " + Hex8(relative) + " in module '" + module + "'";
  throw EExternal(message, address);
}

// Clears the innermost trap for this scope, so a fault in client code run for a plug-in takes
// OnFault's unarmed path to the earlier handler instead of jumping back into the plug-in call.
TPluginFaultTrapSuspended::TPluginFaultTrapSuspended() : fSaved(gArmedTrap) {
  gArmedTrap = nullptr;
}

TPluginFaultTrapSuspended::~TPluginFaultTrapSuspended() {
  gArmedTrap = fSaved;
}

// Texts longer than UINT32_MAX/4 code units are refused with length_error; a null allocation is an
// error only when there is text to copy.
VelmWideString NewWideString(std::u16string_view text) {
  if (text.size() > std::numeric_limits<uint32_t>::max() / 4) throw std::length_error("text");
  static_assert(sizeof(char16_t) == sizeof(VelmWideChar));
  VelmWideString s = VelmWideStringAlloc(nullptr, static_cast<uint32_t>(text.size()));
  if (!s && !text.empty()) throw std::bad_alloc();
  if (s) std::memcpy(s, text.data(), text.size() * sizeof(char16_t));
  return s;
}

// Copies exactly VelmWideStringLength(s) code units and skips memcpy when that count is zero.
std::u16string WideStringText(const VelmWideChar* s) {
  std::u16string text(VelmWideStringLength(s), u'\0');
  if (!text.empty()) std::memcpy(text.data(), s, text.size() * sizeof(char16_t));
  return text;
}

// Each setter releases whatever v held before it writes the new type and value.
void TVariant::SetInt(VelmVariant& v, int32_t value) {
  VelmVariantClear(&v);
  v.Type = VELM_VT_I4;
  v.Value.Int = value;
}

void TVariant::SetBool(VelmVariant& v, bool value) {
  VelmVariantClear(&v);
  v.Type = VELM_VT_BOOL;
  v.Value.Bool = ToVelmBool(value);
}

// The new string is made before v is cleared, so if NewWideString throws, v keeps its old value.
void TVariant::SetString(VelmVariant& v, std::u16string_view text) {
  VelmWideString s = NewWideString(text);
  VelmVariantClear(&v);
  v.Type = VELM_VT_BSTR;
  v.Value.Str = s;
}

// I4 becomes decimal text, so -7 gives u"-7"; a null variant or any type not listed gives an empty
// text.
std::u16string VariantText(const VelmVariant* v) {
  v = VelmVariantDeref(v);
  if (!v) return {};
  switch (v->Type) {
    case VELM_VT_BSTR:
      return WideStringText(v->Value.Str);
    case VELM_VT_I4:
      return Utf8ToUtf16(std::to_string(v->Value.Int));
    case VELM_VT_BOOL:
      return v->Value.Bool ? u"True" : u"False";
    default:
      return {};
  }
}

// Only a string that is one whole decimal number within int32_t converts. "42" gives 42. "42x"
// stops stoll after 2 of 3 characters, "3000000000" is out of range, and "" makes stoll throw; all
// three give fallback.
int32_t VariantInt(const VelmVariant* v, int32_t fallback) {
  v = VelmVariantDeref(v);
  if (!v) return fallback;
  switch (v->Type) {
    case VELM_VT_I4:
      return v->Value.Int;
    case VELM_VT_BOOL:
      return v->Value.Bool;
    case VELM_VT_BSTR: {
      std::string digits = Utf16ToUtf8(WideStringText(v->Value.Str));
      try {
        size_t used = 0;
        long long n = std::stoll(digits, &used, 10);
        if (used == digits.size() && n >= std::numeric_limits<int32_t>::min() &&
            n <= std::numeric_limits<int32_t>::max())
          return static_cast<int32_t>(n);
      } catch (const std::exception&) {
      }
      return fallback;
    }
    default:
      return fallback;
  }
}

// Unlike VariantInt, strings are not parsed: any type other than BOOL or I4 gives fallback.
bool VariantBool(const VelmVariant* v, bool fallback) {
  v = VelmVariantDeref(v);
  if (!v) return fallback;
  switch (v->Type) {
    case VELM_VT_BOOL:
      return v->Value.Bool != 0;
    case VELM_VT_I4:
      return v->Value.Int != 0;
    default:
      return fallback;
  }
}

namespace {

// Holds the client's counted-string variable; releases its reference on every way out.
class TAnsiStringVariable {
 public:
  // Value starts null and is released in the destructor, so a reference a plug-in stores into it
  // is dropped even when the call throws.
  TAnsiStringVariable() = default;
  ~TAnsiStringVariable() { VelmAnsiStringRelease(&Value); }
  TAnsiStringVariable(const TAnsiStringVariable&) = delete;
  TAnsiStringVariable& operator=(const TAnsiStringVariable&) = delete;
  VelmAnsiString Value = nullptr;
};

}  // namespace

// Exactly VelmAnsiStringLength bytes are copied from what the plug-in wrote; a length of zero or
// below gives an empty string.
std::string CallGetDescription(TVelmGetDescription routine) {
  TAnsiStringVariable description;
  CallPlugin(routine, &description.Value);
  int32_t length = VelmAnsiStringLength(description.Value);
  if (length <= 0) return {};
  return std::string(description.Value, static_cast<size_t>(length));
}

namespace {

// The entries run the client's code on behalf of a plug-in: its faults are the client's own, and
// no exception may unwind through the plug-in's frames.
template <class F>
auto Guarded(F&& body, decltype(body()) fallback) -> decltype(body()) {
  // The trap is suspended because a fault here is the client's own. A thrown exception is logged
  // when Debug exists, and the plug-in gets fallback.
  TPluginFaultTrapSuspended suspended;
  try {
    return body();
  } catch (const std::exception& e) {
    if (Debug) Debug->LogException(e);
  } catch (...) {
    if (Debug)
      Debug->LogException(std::runtime_error("Unknown exception in a browser page operation"));
  }
  return fallback;
}

// Same rule as Guarded for entries that return nothing.
template <class F>
void GuardedVoid(F&& body) {
  TPluginFaultTrapSuspended suspended;
  try {
    body();
  } catch (const std::exception& e) {
    if (Debug) Debug->LogException(e);
  } catch (...) {
    if (Debug)
      Debug->LogException(std::runtime_error("Unknown exception in a browser page operation"));
  }
}

// context is the IPluginBrowser given to FillBrowserPage, so that object must outlive every use of
// the page record.
IPluginBrowser& BrowserOf(void* context) {
  return *static_cast<IPluginBrowser*>(context);
}

// Stores an object into a plug-in's variable; handles are not counted, so the old value needs
// no release.
void StoreObject(VelmObject* variable, VelmObject (IPluginBrowser::*get)(), void* context) {
  if (!variable) return;
  GuardedVoid([&] { *variable = (BrowserOf(context).*get)(); });
}

// Stores a new text into a plug-in's wide-string variable, releasing the old one first.
void StoreText(VelmWideString* variable, std::u16string (IPluginBrowser::*get)(), void* context) {
  if (!variable) return;
  GuardedVoid([&] {
    // The new string is built before the old one is freed, so a throw leaves the plug-in's
    // variable holding its old text.
    VelmWideString text = NewWideString((BrowserOf(context).*get)());
    VelmWideStringFree(*variable);
    *variable = text;
  });
}

// Post data goes to Navigate as the UTF-8 bytes of the variant's text; a variant of another type
// gives an empty string.
std::string PostDataBytes(const VelmVariant* v) {
  return Utf16ToUtf8(VariantText(v));
}

}  // namespace

// Zeroing first leaves null any entry not set below. Each entry pairs a lambda without captures,
// which converts to a plain function pointer, with the browser as its context.
void FillBrowserPage(TBrowserPage& page, IPluginBrowser& browser) {
  std::memset(&page, 0, sizeof page);
  void* context = &browser;
  page.GoBack = {[](void* c) { GuardedVoid([&] { BrowserOf(c).GoBack(); }); }, context};
  page.GoForward = {[](void* c) { GuardedVoid([&] { BrowserOf(c).GoForward(); }); }, context};
  page.Navigate = {[](void* c, VelmWideString url, VelmVariant* flags, VelmVariant* target,
                      VelmVariant* postData, VelmVariant* headers) {
                     GuardedVoid([&] {
                       BrowserOf(c).Navigate(WideStringText(url), VariantInt(flags, 0),
                                             VariantText(target), PostDataBytes(postData),
                                             VariantText(headers));
                     });
                   },
                   context};
  page.Refresh = {[](void* c) { GuardedVoid([&] { BrowserOf(c).Refresh(); }); }, context};
  page.Refresh2 = {[](void* c, VelmVariant* level) {
                     GuardedVoid([&] { BrowserOf(c).Refresh2(VariantInt(level, 0)); });
                   },
                   context};
  page.Stop = {[](void* c) { GuardedVoid([&] { BrowserOf(c).Stop(); }); }, context};
  page.Application = {
      [](void* c, VelmObject* o) { StoreObject(o, &IPluginBrowser::Application, c); }, context};
  page.Parent = {[](void* c, VelmObject* o) { StoreObject(o, &IPluginBrowser::Parent, c); },
                 context};
  page.Container = {[](void* c, VelmObject* o) { StoreObject(o, &IPluginBrowser::Container, c); },
                    context};
  page.Document = {[](void* c, VelmObject* o) { StoreObject(o, &IPluginBrowser::Document, c); },
                   context};
  // The query entries answer 0 when the browser throws, and Busy answers VELM_FALSE.
  page.Left = {[](void* c) { return Guarded([&] { return BrowserOf(c).Left(); }, 0); }, context};
  page.Top = {[](void* c) { return Guarded([&] { return BrowserOf(c).Top(); }, 0); }, context};
  page.Width = {[](void* c) { return Guarded([&] { return BrowserOf(c).Width(); }, 0); }, context};
  page.Height = {[](void* c) { return Guarded([&] { return BrowserOf(c).Height(); }, 0); },
                 context};
  page.LocationName = {
      [](void* c, VelmWideString* t) { StoreText(t, &IPluginBrowser::LocationName, c); }, context};
  page.LocationURL = {
      [](void* c, VelmWideString* t) { StoreText(t, &IPluginBrowser::LocationURL, c); }, context};
  page.Busy = {
      [](void* c) { return Guarded([&] { return ToVelmBool(BrowserOf(c).Busy()); }, VELM_FALSE); },
      context};
}

}  // namespace velm
