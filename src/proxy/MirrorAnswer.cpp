#include "proxy/MirrorAnswer.h"

#include <cmath>
#include <memory>
#include <string>

#include "platform/DateTime.h"
#include "platform/Encoding.h"
#include "platform/FileIO.h"
#include "proxy/DateTimeStamp.h"
#include "proxy/HeadLines.h"
#include "update/MissClaims.h"
#include "update/SingleFileUpdate.h"
#include "update/UpdatePackage.h"

namespace velm {
namespace {

// Dates within this distance of If-Modified-Since count as the browser's own copy.
constexpr double kNotModifiedTolerance = 2.0 / 86400.0;
// Bodies from this size on are sent from the page cache; smaller ones are read and sent whole.

std::string ContentTypeLine(const std::string& fileName) {
  std::string name = fileName.substr(fileName.find_last_of('/') + 1);
  size_t dot = name.find_last_of('.');
  std::string ext = dot == std::string::npos ? std::string() : LowerCase(name.substr(dot));
  if (ext == ".jpg" || ext == ".jpeg") return "Content-Type: image/jpeg";
  if (ext == ".gif") return "Content-Type: image/gif";
  if (ext == ".swf") return "Content-Type: application/x-shockwave-flash";
  return {};
}

std::string ConnectionLine(bool keepAlive) {
  return keepAlive ? "Connection: keep-alive" : "Connection: close";
}

bool ParseOffset(std::string_view text, int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

TRangeAsk ParseByteRange(std::string_view value, int64_t size, TByteRange& range) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.size() < 6 || !SameText(std::string(value.substr(0, 6)), "bytes="))
    return TRangeAsk::Whole;
  value.remove_prefix(6);
  // Several ranges would need a multipart answer: the whole file serves them all.
  if (value.find(',') != std::string_view::npos) return TRangeAsk::Whole;
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return TRangeAsk::Whole;
  const std::string_view first = value.substr(0, dash), last = value.substr(dash + 1);
  int64_t a = 0, b = 0;
  if (first.empty()) {
    // The last b bytes.
    if (!ParseOffset(last, b)) return TRangeAsk::Whole;
    if (b == 0 || size == 0) return TRangeAsk::Unsatisfiable;
    range.First = b >= size ? 0 : size - b;
    range.Last = size - 1;
    return TRangeAsk::Part;
  }
  if (!ParseOffset(first, a)) return TRangeAsk::Whole;
  if (last.empty()) {
    b = size - 1;
  } else if (!ParseOffset(last, b) || b < a) {
    return TRangeAsk::Whole;
  }
  if (a >= size) return TRangeAsk::Unsatisfiable;
  range.First = a;
  range.Last = b >= size ? size - 1 : b;
  return TRangeAsk::Part;
}

void TMirrorAnswer::MakeFileAnswerHead(const std::string& fileName, size_t size, TDateTime date) {
  fEx->answerHeaders.clear();
  fEx->answerHeaders.push_back("HTTP/1.1 200 OK");
  fEx->answerHeaders.push_back("Server: localproxy");
  fEx->answerHeaders.push_back("Date: " + FormatHttpDate(Now()));
  std::string type = ContentTypeLine(fileName);
  if (!type.empty()) fEx->answerHeaders.push_back(type);
  fEx->answerHeaders.push_back("Content-Length: " + std::to_string(size));
  if (date != kNoFileDate) fEx->answerHeaders.push_back("Last-Modified: " + FormatHttpDate(date));
  fEx->answerHeaders.push_back("Accept-Ranges: bytes");
  fEx->answerHeaders.push_back(ConnectionLine(fEx->request.keepAlive));
}

void TMirrorAnswer::MakeNotModifiedHead(TDateTime date) {
  fEx->answerHeaders.clear();
  fEx->answerHeaders.push_back("HTTP/1.1 304 Not Modified");
  fEx->answerHeaders.push_back("Server: localproxy");
  fEx->answerHeaders.push_back("Date: " + FormatHttpDate(Now()));
  fEx->answerHeaders.push_back("Last-Modified: " + FormatHttpDate(date));
  fEx->answerHeaders.push_back(ConnectionLine(fEx->request.keepAlive));
}

void TMirrorAnswer::AskForWholeFile() {
  // Only a whole file, as it is, can be stored: no part, no condition, no encoding.
  for (const char* name :
       {"Accept-Encoding", "Range", "If-Range", "If-Modified-Since", "If-None-Match"})
    RemoveHeader(fEx->request.headers, name);
}

bool TMirrorAnswer::NoContentEncoding() const {
  return FindHeader(fEx->answerHeaders, "Content-Encoding") == nullptr;
}

TRangeAsk TMirrorAnswer::RangeAsked(const TLocalFile& file, TByteRange& range) const {
  const std::string* rangeLine = FindHeader(fEx->request.headers, "Range");
  if (!rangeLine) return TRangeAsk::Whole;
  // If-Range: the part only of the copy the browser has; its date must be this file's.
  if (const std::string* ifRange = FindHeader(fEx->request.headers, "If-Range")) {
    const std::string validator(HeaderValue(*ifRange));
    if (file.Date() == kNoFileDate || validator != FormatHttpDate(file.Date()))
      return TRangeAsk::Whole;
  }
  return ParseByteRange(HeaderValue(*rangeLine), static_cast<int64_t>(file.Size()), range);
}

void TMirrorAnswer::SendPart(TLocalFile& file, const std::string& fileName,
                             const TByteRange& range) {
  const auto size = static_cast<size_t>(range.Last - range.First + 1);
  MakeFileAnswerHead(fileName, size, file.Date());
  fEx->answerHeaders[0] = "HTTP/1.1 206 Partial Content";
  fEx->answerHeaders.insert(fEx->answerHeaders.end() - 1,
                            "Content-Range: bytes " + std::to_string(range.First) + "-" +
                                std::to_string(range.Last) + "/" + std::to_string(file.Size()));
  sock.SendString(HeadText(fEx->answerHeaders));
  if (sock.LastError() == 0 && fEx->request.method != "HEAD")
    sock.SendFile(file.Handle(), size, static_cast<size_t>(range.First));
}

void TMirrorAnswer::AnswerFromFile(TLocalFile& file, const std::string& fileName) {
  const TDateTime date = file.Date();
  TByteRange range;
  if (std::fabs(date - fEx->request.ifModifiedSince) < kNotModifiedTolerance) {
    MakeNotModifiedHead(date);
    sock.SendString(HeadText(fEx->answerHeaders));
    return;
  }
  switch (RangeAsked(file, range)) {
    case TRangeAsk::Part:
      SendPart(file, fileName, range);
      return;
    case TRangeAsk::Unsatisfiable:
      fEx->answerHeaders = {"HTTP/1.1 416 Range Not Satisfiable",
                            "Server: localproxy",
                            "Date: " + FormatHttpDate(Now()),
                            "Content-Range: bytes */" + std::to_string(file.Size()),
                            "Content-Length: 0",
                            ConnectionLine(fEx->request.keepAlive)};
      sock.SendString(HeadText(fEx->answerHeaders));
      return;
    case TRangeAsk::Whole:
      break;
  }
  MakeFileAnswerHead(fileName, file.Size(), date);
  // A body after the head of a HEAD answer would be read as the next answer.
  if (fEx->request.method == "HEAD") {
    sock.SendString(HeadText(fEx->answerHeaders));
  } else if (file.Size() >= kSendFileFrom) {
    // Large files go from the page cache to the socket without a copy in between.
    sock.SendString(HeadText(fEx->answerHeaders));
    if (sock.LastError() == 0) sock.SendFile(file.Handle(), file.Size());
  } else {
    std::unique_ptr<TMemoryStream> body = file.ReadAll();
    // A file cut while it was read gets the length it was read with.
    if (body->Size() != file.Size()) MakeFileAnswerHead(fileName, body->Size(), date);
    sock.SendString(HeadText(fEx->answerHeaders));
    if (sock.LastError() == 0) sock.SendString(body->View());
  }
}

bool TMirrorAnswer::Serve(TExchange& exchange) {
  fEx = &exchange;
  const std::string& fileName = exchange.localName;

  // One open serves the existence check, the date and the body.
  TLocalFile file;
  const bool inMirror = file.Open(fileName);
  // A versioned file is fetched again until the site has dated it; the copy in the mirror
  // stands in when the site cannot be reached.
  const bool refreshDue =
      inMirror && !FilesUpdated && !fEx->request.para.empty() && !IsFileRefreshed(fileName);

  if (inMirror && !refreshDue) {
    AnswerFromFile(file, fileName);
    return true;
  }
  // One browser fetches a missing file; the others wait for it and get the stored copy.
  TMissClaim claim;
  if (!inMirror) {
    claim = ClaimMiss(fileName, fWaits.SocketMs);
    if (file.Open(fileName)) {
      AnswerFromFile(file, fileName);
      return true;
    }
  }

  TBodyStore store(fEx->request.uri);
  AskForWholeFile();
  switch (fRelay.Relay(exchange, &store, refreshDue)) {
    case TRelayOutcome::Relayed:
      break;
    case TRelayOutcome::LeftToMirror:
      // The failed attempt must not end the browser's connection.
      fRelay.Upstream().ResetLastError();
      AnswerFromFile(file, fileName);
      return true;
    case TRelayOutcome::AnsweredByProxy:
    case TRelayOutcome::Broken:
      return false;
  }
  // Only the whole file is kept: a part, a redirect or an error page is not the file.
  if (fEx->statusCode == 200 && !store.Dropped() && store.Size() > 0) {
    std::string url = fEx->request.para.empty()
                          ? fEx->request.uri
                          : fEx->request.uri.substr(0, fEx->request.uri.find('?'));
    if (NoContentEncoding() && SingleFileUpdater)
      SingleFileUpdater->UpdateSingleFile(url, fileName, store.Stream());
  }
  return true;
}

}  // namespace velm
