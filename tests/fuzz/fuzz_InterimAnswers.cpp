// Bytes a site sends back for one request: interim answers, then a final answer's head, read by
// the interim-answer reader as a worker reads them, passing the interim ones on to a browser;
// then the final head's framing. The first byte picks whether the reader stops at a 100 and the
// request's method.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ProxyFuzzAccess.h"
#include "platform/Encoding.h"
#include "proxy/AnswerHead.h"

using namespace velm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  TSocketPair browser, site;
  site.Feed(bytes);
  TTCPBlockSocket upstream, client;
  upstream.SetSocket(site.Release());
  client.SetSocket(browser.Release());
  client.SendTimeout = kFuzzTimeoutMs;
  TAnswerBudget budget;
  TTextList head;
  const TAnswerRead read = ReadAnswerHeads(upstream, client, TProxyWaits::Uniform(kFuzzTimeoutMs),
                                           budget, head, mode & 1);
  // No more interim answers went on than the cap, and no more than the site sent (each line as
  // it came, at most with CR LF where the site ended it with LF alone).
  if (budget.Interims < -1 || budget.Heads > kMaxInterimAnswers + 1) std::abort();
  if (browser.Drain() > 2 * bytes.size()) std::abort();
  if (budget.Head.Lines > kProxyMaxHeaderLines || budget.Head.Bytes > kProxyMaxHeadBytes)
    std::abort();
  std::string protocol;
  int code = 0;
  if (read == TAnswerRead::Final || read == TAnswerRead::Continue) {
    SplitStatusLine(head.at(0), protocol, code);
    if (!protocol.starts_with("HTTP/")) std::abort();
    if ((read == TAnswerRead::Final) == IsInterimStatus(code)) std::abort();
    if (read == TAnswerRead::Continue && code != 100) std::abort();
  }
  if (read == TAnswerRead::Final) {
    const std::string method = mode & 2 ? "HEAD" : mode & 4 ? "POST" : "GET";
    const size_t before = head.size();
    const TAnswerFraming framing = FrameAnswer(head, method, code);
    if (head.size() > before) std::abort();
    if (framing.Body == TAnswerBody::Length && framing.Length < 0) std::abort();
    for (size_t i = 1; framing.LengthDropped && i < head.size(); ++i)
      if (UpperCase(head[i]).starts_with("CONTENT-LENGTH:")) std::abort();
  }
  return 0;
}
