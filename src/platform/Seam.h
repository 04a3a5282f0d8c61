// A seam: one replaceable function of the program. A lower folder calls through it; the windows,
// velm-proxy or a test install the handler. Install and call may happen on different threads:
// the handler is copied under the seam's lock and called outside it, so a handler may itself
// replace the seam's handler, and a slow handler holds up nobody else.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace velm {

template <class Signature>
class TSeam;

template <class R, class... A>
class TSeam<R(A...)> {
 public:
  using THandler = std::function<R(A...)>;

  // Installs another handler and returns the previous one; an empty handler restores the
  // default.
  THandler Set(THandler handler) {
    std::lock_guard<std::mutex> lock(fLock);
    std::swap(fHandler, handler);
    return handler;
  }

  THandler Get() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fHandler;
  }

  // Calls the installed handler, or else the default with the same arguments.
  template <class F>
  R CallOr(F&& byDefault, A... args) const {
    if (THandler handler = Get()) return handler(std::forward<A>(args)...);
    return byDefault(std::forward<A>(args)...);
  }

  // Calls the installed handler; without one the result is R's empty value (false, nothing).
  R Call(A... args) const {
    return CallOr([](A...) { return R(); }, std::forward<A>(args)...);
  }

 private:
  mutable std::mutex fLock;
  THandler fHandler;
};

}  // namespace velm
