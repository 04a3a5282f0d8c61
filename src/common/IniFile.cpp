/*
 * Reads and rewrites the INI file by reading it whole on every call, splitting it into lines and
 * locating the first section of the asked name and, inside it, the first line of the key. Reads
 * strip one matching pair of quotes and cap the value at kIniMaxValueLength; integers go through
 * TryParseIniInteger, and booleans through the integer read. A write, serialised by
 * gIniWriteMutex, replaces the key's line, inserts it after the section's last non-blank line, or
 * appends a new section, then hands the whole text to ReplaceFile. GetIniFile builds each object
 * from the name SetIniFileName stored, or from the executable's name.
 */
#include "common/IniFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <set>

#include "platform/AtomicFile.h"
#include "platform/DataFolder.h"
#include "platform/Encoding.h"
#include "platform/ProgramPath.h"

namespace velm {
namespace {

// Read-modify-write of the file is serialised within the process.
std::mutex gIniWriteMutex;

// False only when the open fails; a read error after that ends the loop and still returns true
// with the bytes read so far. EINTR is retried.
bool ReadFileBytes(const std::string& path, std::string& bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// CR, LF and CR LF each end a line: "a\r\n\r\nb" gives "a", "", "b". A final line end adds no
// empty line, and empty text gives no lines.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
      ++end;
    start = end + 1;
  }
  return lines;
}

// Every byte up to space, control characters included, is trimmed; bytes above 127 stay because of
// the unsigned cast.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// "[name]" gives name; anything else is not a section header.
bool SectionName(std::string_view line, std::string_view& name) {
  // Text after the first "]" is ignored, so "[a] ; note" gives "a"; "[]" gives an empty name.
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[') return false;
  size_t close = line.find(']');
  if (close == std::string_view::npos) return false;
  name = Trim(line.substr(1, close - 1));
  return true;
}

// Lines starting with ";" are comments. The key ends at the first "=", so "a = b=c" gives key "a"
// and value "b=c"; an empty key is rejected.
bool KeyLine(std::string_view line, std::string_view& key, std::string_view& value) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';') return false;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  key = Trim(t.substr(0, eq));
  value = Trim(t.substr(eq + 1));
  return !key.empty();
}

// Locates the first section of that name and, in it, the first line of that key.
struct TLocation {
  // -1 in any of these means not found.
  long sectionLine = -1;
  long keyLine = -1;
  long lastLineOfSection = -1;  // last non-blank line that belongs to the section
  std::string_view value;
};

TLocation Locate(const std::vector<std::string_view>& lines, const std::string& section,
                 const std::string& key) {
  TLocation loc;
  bool inSection = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    if (SectionName(lines[i], name)) {
      // The matched section ends at the next header, so a later section of the same name is never
      // searched or written.
      if (inSection) break;
      if (loc.sectionLine < 0 && SameText(name, section)) {
        inSection = true;
        loc.sectionLine = loc.lastLineOfSection = static_cast<long>(i);
      }
      continue;
    }
    if (!inSection) continue;
    // Blank lines are not counted, so a new key lands after the section's last content line, ahead
    // of any blank separator.
    if (!Trim(lines[i]).empty()) loc.lastLineOfSection = static_cast<long>(i);
    std::string_view k, v;
    // Only the first line of the key counts; later duplicates are neither read nor rewritten.
    if (loc.keyLine < 0 && KeyLine(lines[i], k, v) && SameText(k, key)) {
      loc.keyLine = static_cast<long>(i);
      loc.value = v;
    }
  }
  return loc;
}

// A line break in a key, value or section name would split the entry into extra lines, so each
// becomes a space.
std::string OneLine(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c == '\r' || c == '\n') c = ' ';
  return r;
}

// Writes the whole file beside the old one and renames it over it. The first write of the
// process into a folder first clears what a killed process's write left there. Called under
// gIniWriteMutex.
bool ReplaceFile(const std::string& path, const std::string& content) {
  // Touched only under gIniWriteMutex; each folder is swept once per process.
  static std::set<std::string> swept;
  const std::string folder = ExtractFilePath(ExpandFileName(path));
  if (swept.insert(folder).second) RemoveStaleTemporaries(folder);
  try {
    // The file may hold the upstream proxy's password: a new one is its owner's alone, and a
    // rewrite keeps the mode the file had. Its folder is the data folder, made at start.
    TAtomicFile file(path, 0600, TAtomicFile::TFolders::Existing);
    file.Write(content);
    file.Commit();
    return true;
  } catch (const EInOutError&) {
    return false;
  }
}

}  // namespace

bool TryParseIniInteger(const std::string& text, int& value) {
  std::string s = text;
  // The "0x" form is only recognised at the very start, before spaces: "0x1F" becomes "$1F" and
  // gives 31, but " 0x1F" fails.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = "$" + s.substr(2);
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  }
  // Nothing after the sign or "$" fails: "", "-" and "$" are not integers.
  if (i >= s.size()) return false;
  long long v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9'                 ? c - '0'
            : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
            : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
    if (d < 0) return false;
    // Any character after the digits fails, trailing spaces included.
    v = v * base + d;
    // Hexadecimal text may spell any 32-bit pattern; decimal must fit a signed integer.
    if (v > (base == 16 ? 0xFFFFFFFFLL : static_cast<long long>(INT_MAX) + 1)) return false;
  }
  // Hex patterns above INT_MAX wrap: "$FFFFFFFF" gives 4294967295 - 4294967296 = -1, and
  // "-$FFFFFFFF" gives 1.
  if (base == 16 && v > INT_MAX) v -= 0x100000000LL;
  if (negative) v = -v;
  // Decimal is let up to INT_MAX + 1 so "-2147483648" parses; "2147483648" reaches here and fails.
  if (v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

bool TIniFile::Lookup(const std::string& section, const std::string& key,
                      std::string& value) const {
  std::string bytes;
  if (!ReadFileBytes(fFileName, bytes)) return false;
  auto lines = SplitLines(bytes);
  TLocation loc = Locate(lines, section, key);
  if (loc.keyLine < 0) return false;
  std::string_view v = loc.value;
  // Only a matching pair is stripped: 'abc' gives abc, "abc' is kept whole. The cap applies after
  // stripping.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  value.assign(v.substr(0, kIniMaxValueLength));
  return true;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
  std::string value;
  // The default is capped too, so callers never see a value longer than a stored one could be.
  return Lookup(section, key, value) ? value : defaultValue.substr(0, kIniMaxValueLength);
}

int TIniFile::ReadInteger(const std::string& section, const std::string& key,
                          int defaultValue) const {
  std::string text;
  int value;
  // Text that is not an integer gives the default, as a missing key does.
  if (!Lookup(section, key, text) || !TryParseIniInteger(text, value)) return defaultValue;
  return value;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key,
                        bool defaultValue) const {
  return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
  std::string value;
  return Lookup(section, key, value);
}

bool TIniFile::SectionExists(const std::string& section) const {
  std::string bytes;
  if (!ReadFileBytes(fFileName, bytes)) return false;
  // With an empty key no line ever matches, so only the section is looked for.
  return Locate(SplitLines(bytes), section, std::string()).sectionLine >= 0;
}

bool TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
  std::lock_guard<std::mutex> lock(gIniWriteMutex);
  std::string bytes;
  // A missing file reads as empty, so the first write creates it holding one section.
  ReadFileBytes(fFileName, bytes);
  auto lines = SplitLines(bytes);
  TLocation loc = Locate(lines, section, key);
  const std::string entry = OneLine(key) + "=" + OneLine(value);
  std::string out;
  out.reserve(bytes.size() + entry.size() + section.size() + 8);
  auto emit = [&out](std::string_view line) {
    out.append(line);
    out.append("\r\n");
  };
  // Every line is written back with CR LF, so a file with LF ends is converted on its first write.
  for (size_t i = 0; i < lines.size(); ++i) {
    const long li = static_cast<long>(i);
    if (li == loc.keyLine) {
      emit(entry);
      continue;
    }
    emit(lines[i]);
    // A section holding only its header gets the entry right after the header.
    if (loc.keyLine < 0 && li == loc.lastLineOfSection) emit(entry);
  }
  if (loc.sectionLine < 0) {
    // A blank line separates the new section unless the file is empty or already ends in a blank
    // line.
    if (!out.empty() && !(lines.empty() || Trim(lines.back()).empty())) emit("");
    emit("[" + OneLine(section) + "]");
    emit(entry);
  }
  return ReplaceFile(fFileName, out);
}

bool TIniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
  return WriteString(section, key, std::to_string(value));
}

bool TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  return WriteString(section, key, value ? "1" : "0");
}

namespace {

std::mutex gIniNameMutex;
std::string gIniFileName;

}  // namespace

void SetIniFileName(const std::string& fileName) {
  std::lock_guard<std::mutex> lock(gIniNameMutex);
  // GetIniFile reads it under the same mutex, from any thread.
  gIniFileName = fileName;
}

std::unique_ptr<TIniFile> GetIniFile() {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(gIniNameMutex);
    name = gIniFileName;
  }
  // A name with a "/" is used as given; each call makes a new object and nothing is cached.
  if (name.empty()) name = ChangeFileExt(ExtractFileName(ExePath()), ".ini");
  if (name.find('/') == std::string::npos) name = DataDir() + name;
  return std::make_unique<TIniFile>(name);
}

}  // namespace velm
