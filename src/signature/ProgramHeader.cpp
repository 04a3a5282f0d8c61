/*
 * Decides whether bytes are a 64-bit little-endian ELF program for the build's own machine. Check
 * reads the ELF header and the program header table through a reader callback, so the same test
 * serves content in memory and an open file read with pread. Both readers refuse any read that
 * reaches past the content's length, so trailer bytes after the content can never satisfy a
 * header. A program passes only with at least one loadable segment and with the file range of
 * every loadable segment inside the content.
 */
#include "signature/ProgramHeader.h"

#include <elf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace velm {
namespace {

#if defined(__x86_64__)
constexpr uint16_t kOwnMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kOwnMachine = EM_AARCH64;
#else
#error "the machine kind of client executables is not known for this target"
#endif
// More program headers than any linker writes for a program: a header that claims more is
// refused rather than read.
constexpr uint16_t kMaxProgramHeaders = 64;

using TReader = std::function<bool(uint64_t offset, void* data, size_t size)>;

bool Check(const TReader& read, uint64_t length) {
  Elf64_Ehdr header{};
  if (length < sizeof header || !read(0, &header, sizeof header)) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_ident[EI_VERSION] != EV_CURRENT ||
      header.e_machine != kOwnMachine || header.e_version != EV_CURRENT ||
      (header.e_type != ET_EXEC && header.e_type != ET_DYN) ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 ||
      header.e_phnum > kMaxProgramHeaders)
    return false;
  // At most 64 entries of 56 bytes, so tableSize cannot overflow; the comparison subtracts instead
  // of adding, so e_phoff plus tableSize never overflows either.
  const uint64_t tableSize = uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  if (header.e_phoff > length || tableSize > length - header.e_phoff) return false;
  bool loads = false;
  for (uint16_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    if (!read(header.e_phoff + uint64_t{i} * sizeof segment, &segment, sizeof segment))
      return false;
    if (segment.p_type != PT_LOAD) continue;
    loads = true;
    // A segment mapped past the end of the file would fault when touched.
    if (segment.p_offset > length || segment.p_filesz > length - segment.p_offset) return false;
  }
  return loads;
}

}  // namespace

bool IsRunnableProgram(std::string_view content) {
  return Check(
      [content](uint64_t offset, void* data, size_t size) {
        // The bounds test is written as a subtraction, so offset plus size never overflows.
        if (offset > content.size() || size > content.size() - offset) return false;
        std::memcpy(data, content.data() + offset, size);
        return true;
      },
      content.size());
}

bool IsRunnableProgramDescriptor(int fd, uint64_t contentLength) {
  return Check(
      [fd, contentLength](uint64_t offset, void* data, size_t size) {
        if (offset > contentLength || size > contentLength - offset) return false;
        auto* out = static_cast<char*>(data);
        while (size > 0) {
          // pread leaves the descriptor's offset where it was. A short read loops for the rest,
          // and 0 (end of file) fails the read.
          const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return false;
          out += n;
          size -= static_cast<size_t>(n);
          offset += static_cast<uint64_t>(n);
        }
        return true;
      },
      contentLength);
}

}  // namespace velm
