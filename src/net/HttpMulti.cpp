/*
 * Runs a loader's requests through one libcurl multi handle over a set of reusable slots. Begin
 * fills an idle slot and hands it to PassGate. With no proxy, PassGate launches the request at
 * once; otherwise it needs an upstream login ticket, and a slot without one stays AtGate and is
 * tried again on every Work. Work stops slots when asked, moves libcurl on and reports every Ended
 * slot's index, and the caller must Release each of them before the slot is Idle again. Each
 * transfer gets the address of the stop flag.
 */
#include "net/HttpMulti.h"

#include <algorithm>
#include <thread>

namespace velm {
namespace {

// How often a request waiting at the login gate looks again.
constexpr int kGatePollMs = 20;

}  // namespace

THttpMulti::THttpMulti() {
  InitializeCurl();
  fMulti = curl_multi_init();
  SetSize(1);
}

THttpMulti::~THttpMulti() {
  AbortAll();
  // The connection cache goes with the multi handle, before the easy handles.
  if (fMulti) curl_multi_cleanup(fMulti);
}

// Never fewer than one slot. Slots removed from the back are destroyed with their transfers, so
// shrinking is meant only while all are idle.
void THttpMulti::SetSize(int slots) {
  slots = std::max(slots, 1);
  while (Size() < slots) fSlots.push_back(std::make_unique<TSlot>());
  while (Size() > slots) fSlots.pop_back();
  // No more connections are kept than are used at once.
  if (fMulti) curl_multi_setopt(fMulti, CURLMOPT_MAXCONNECTS, static_cast<long>(slots));
}

int THttpMulti::FreeSlot() const {
  for (size_t i = 0; i < fSlots.size(); ++i)
    if (fSlots[i]->State == TState::Idle) return static_cast<int>(i);
  return -1;
}

size_t THttpMulti::Busy() const {
  return static_cast<size_t>(std::count_if(
      fSlots.begin(), fSlots.end(), [](const auto& slot) { return slot->State != TState::Idle; }));
}

void THttpMulti::Begin(int index, size_t tag, const std::string& url, bool acceptCompressed,
                       const TWay& way, std::unique_ptr<IBodySink> sink) {
  TSlot& slot = Slot(index);
  slot.Sink = std::move(sink);
  slot.Tag = tag;
  slot.Url = url;
  slot.AcceptCompressed = acceptCompressed;
  slot.Way = way;
  // Reset so that nothing of the slot's previous request is carried into this one.
  slot.HeldBack = false;
  slot.Transfer.Clear();
  slot.Transfer.ViaProxy = !way.Route.Proxy.empty();
  slot.State = TState::AtGate;
  slot.AtGateSince = std::chrono::steady_clock::now();
  PassGate(slot);
}

void THttpMulti::PassGate(TSlot& slot) {
  if (!slot.Transfer.ViaProxy) {
    Launch(slot);
    return;
  }
  TUpstreamLoginTicket ticket;
  if (!TryAdmitUpstreamLogin(slot.Way.Settings, ticket)) {
    // A slot without a ticket is tried again on each Work until GateWaitMs has passed since Begin.
    // For example, with GateWaitMs 30000 it is admitted anyway after 30 s.
    const auto waited = std::chrono::steady_clock::now() - slot.AtGateSince;
    if (waited < std::chrono::milliseconds(slot.Way.GateWaitMs)) return;
    // The request trying the login hangs; a proxy that does not answer refuses nobody.
    ticket = AdmitUpstreamLogin(slot.Way.Settings, 0);
  }
  // A refused ticket ends the slot unsent with HeldBack set, and Finish reports this as a 407
  // login failure.
  if (ticket.Refused()) {
    slot.HeldBack = true;
    slot.State = TState::Ended;
    return;
  }
  slot.Transfer.Login = std::move(ticket);
  Launch(slot);
}

void THttpMulti::Launch(TSlot& slot) {
  THttpTransfer& t = slot.Transfer;
  // Launch fails when there is no multi handle, when Prepare declines, or when libcurl will not
  // add the handle.
  if (fMulti &&
      t.Prepare(slot.Url, slot.AcceptCompressed, slot.Way.Route, slot.Way.Limits, &fStopNow,
                &Received, &Budget, slot.Sink.get()) &&
      curl_multi_add_handle(fMulti, t.Handle()) == CURLM_OK) {
    slot.State = TState::Running;
    return;
  }
  // Nothing was sent; no network cause to name.
  t.LastCode = CURLE_OK;
  t.ResultCode = 0;
  slot.State = TState::Ended;
}

void THttpMulti::Stop(TSlot& slot) {
  if (slot.State == TState::Running) {
    curl_multi_remove_handle(fMulti, slot.Transfer.Handle());
    // Aborted makes Finish return at once, with no trouble named.
    slot.Transfer.Ended(CURLE_ABORTED_BY_CALLBACK);
  }
  if (slot.State == TState::Running || slot.State == TState::AtGate) {
    slot.Transfer.Aborted = true;
    slot.State = TState::Ended;
  }
}

void THttpMulti::CollectEnded() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(fMulti, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message is gone once its handle leaves the multi handle.
    CURL* handle = message->easy_handle;
    const CURLcode code = message->data.result;
    curl_multi_remove_handle(fMulti, handle);
    for (auto& slot : fSlots) {
      if (slot->State == TState::Running && slot->Transfer.Handle() == handle) {
        slot->Transfer.Ended(code);
        slot->State = TState::Ended;
      }
    }
  }
}

void THttpMulti::Work(int waitMs, bool stop, std::vector<int>& ended) {
  // Stored before perform, so the progress calls made during this Work already see it.
  fStopNow = stop;
  bool running = false, atGate = false;
  for (auto& slot : fSlots) {
    if (stop) Stop(*slot);
    if (slot->State == TState::AtGate) PassGate(*slot);
    running |= slot->State == TState::Running;
    atGate |= slot->State == TState::AtGate;
  }
  const auto endedNow = [this] {
    return std::any_of(fSlots.begin(), fSlots.end(),
                       [](const auto& slot) { return slot->State == TState::Ended; });
  };
  // While a slot waits at the gate, the wait is capped so the gate is retried soon. For example,
  // waitMs 100 becomes 20.
  const int wait = atGate ? std::min(waitMs, kGatePollMs) : waitMs;
  if (running) {
    int stillRunning = 0;
    curl_multi_perform(fMulti, &stillRunning);
    CollectEnded();
    // Polling is skipped when a slot has already ended, including one ended at the gate, so Work
    // hands it out without waiting.
    if (!endedNow() && wait > 0) {
      curl_multi_poll(fMulti, nullptr, 0, wait, nullptr);
      curl_multi_perform(fMulti, &stillRunning);
      CollectEnded();
    }
  } else if (atGate && !endedNow() && wait > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
  for (size_t i = 0; i < fSlots.size(); ++i)
    if (fSlots[i]->State == TState::Ended) ended.push_back(static_cast<int>(i));
}

// Drops the login ticket and gives the slot's held body bytes back to Budget, so that later
// requests can hold them.
void THttpMulti::Release(int index) {
  TSlot& slot = Slot(index);
  slot.Transfer.Login = {};
  slot.Transfer.ReturnBudget();
  slot.Sink.reset();
  slot.State = TState::Idle;
}

// Stop ends running and gated slots; then every slot that is not idle is released, and no result
// is reported.
void THttpMulti::AbortAll() {
  for (size_t i = 0; i < fSlots.size(); ++i) {
    Stop(*fSlots[i]);
    if (fSlots[i]->State != TState::Idle) Release(static_cast<int>(i));
  }
}

}  // namespace velm
