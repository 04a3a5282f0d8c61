// A loader's connections: one libcurl multi handle, whose connection cache keeps them alive, and
// one reused transfer per connection. The thread that drives it begins requests on free slots,
// lets each through the upstream proxy's login gate, moves them on and collects the ended ones;
// nothing here decodes or logs.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/HttpTransfer.h"
#include "net/Transport.h"

namespace velm {

class THttpMulti {
 public:
  enum class TState {
    Idle,
    AtGate,   // waiting while another request tries the upstream proxy's login
    Running,  // with libcurl
    Ended,    // done, held back or stopped; waiting to be collected
  };

  // What a request needs besides its address.
  struct TWay {
    TTransportSettings Settings;
    TProxyRoute Route;
    TTransferLimits Limits;
    int GateWaitMs = 0;  // after this long at the login gate a request goes ahead anyway
  };

  struct TSlot {
    THttpTransfer Transfer;
    TState State = TState::Idle;
    size_t Tag = 0;
    std::string Url;  // percent-encoded
    bool AcceptCompressed = false;
    TWay Way;
    bool HeldBack = false;            // never sent: the proxy refused this login before
    std::unique_ptr<IBodySink> Sink;  // where the body goes; in Transfer.Document when none
    std::chrono::steady_clock::time_point AtGateSince;
  };

  THttpMulti();
  ~THttpMulti();
  THttpMulti(const THttpMulti&) = delete;
  THttpMulti& operator=(const THttpMulti&) = delete;

  // Number of slots (and of kept-alive connections); changed only while all are idle.
  void SetSize(int slots);
  int Size() const { return static_cast<int>(fSlots.size()); }
  TSlot& Slot(int index) { return *fSlots[static_cast<size_t>(index)]; }
  const TSlot& Slot(int index) const { return *fSlots[static_cast<size_t>(index)]; }
  // The first idle slot, or -1.
  int FreeSlot() const;
  size_t Busy() const;

  // Puts a GET of url on an idle slot; it runs at once unless the login gate holds it. The body
  // goes to sink when one is given; the slot owns it until Release.
  void Begin(int slot, size_t tag, const std::string& url, bool acceptCompressed, const TWay& way,
             std::unique_ptr<IBodySink> sink = nullptr);
  // Moves every request on, waiting at most waitMs when none ends at once; stop ends all of
  // them. The ended slots are appended to ended; Release makes each idle again.
  void Work(int waitMs, bool stop, std::vector<int>& ended);
  void Release(int slot);
  // Ends every request under way and makes every slot idle.
  void AbortAll();

  // Body bytes received by all slots.
  uint64_t Received = 0;
  // The raw body bytes the slots hold in memory together, from their first byte until Release
  // (a body that goes to a sink holds none here).
  TBodyBudget Budget;

 private:
  void PassGate(TSlot& slot);
  void Launch(TSlot& slot);
  void Stop(TSlot& slot);
  void CollectEnded();

  CURLM* fMulti = nullptr;
  std::vector<std::unique_ptr<TSlot>> fSlots;
  bool fStopNow = false;  // read by the transfers' progress calls
};

}  // namespace velm
