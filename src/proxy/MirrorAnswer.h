// Answers from the mirror (pub/): the file of a safe request's canonical path with a 200, 206 or
// 304 head, or, when it is missing (or a versioned file is due for a refresh), fetched whole
// through the relay and kept.
#pragma once

#include <cstdint>
#include <string>

#include "platform/DateTime.h"
#include "platform/TCPBlockSocket.h"
#include "proxy/Exchange.h"
#include "proxy/ProxyLimits.h"
#include "proxy/UpstreamRelay.h"

namespace velm {

class TLocalFile;

// One byte range of a Range header, resolved against the file's size.
struct TByteRange {
  int64_t First = 0, Last = 0;  // both included
};

enum class TRangeAsk {
  Whole,          // no range, several, or one the proxy does not read: the whole file (200)
  Part,           // one satisfiable range (206)
  Unsatisfiable,  // one range that starts past the end (416)
};

// Reads a Range value ("bytes=0-99", "bytes=100-", "bytes=-50") for a file of size bytes.
TRangeAsk ParseByteRange(std::string_view value, int64_t size, TByteRange& range);

class TMirrorAnswer {
 public:
  TMirrorAnswer(TTCPBlockSocket& browser, TUpstreamRelay& relay, const TProxyWaits& waits)
      : sock(browser), fRelay(relay), fWaits(waits) {}

  // Answers the exchange (route Mirror); false when the browser's connection cannot go on.
  bool Serve(TExchange& exchange);

 private:
  void MakeFileAnswerHead(const std::string& fileName, size_t size, TDateTime date);
  void MakeNotModifiedHead(TDateTime date);
  // The 200, 206, 304 or 416 answer from an open local file.
  void AnswerFromFile(TLocalFile& file, const std::string& fileName);
  // The range the request asks of the file, honouring If-Range against the file's date.
  TRangeAsk RangeAsked(const TLocalFile& file, TByteRange& range) const;
  void SendPart(TLocalFile& file, const std::string& fileName, const TByteRange& range);
  // The request asks for the whole file without an encoding, so that what comes back can be
  // stored as the file.
  void AskForWholeFile();
  // The relayed answer came without a content encoding.
  bool NoContentEncoding() const;

  TTCPBlockSocket& sock;
  TUpstreamRelay& fRelay;
  const TProxyWaits fWaits;
  TExchange* fEx = nullptr;
};

}  // namespace velm
