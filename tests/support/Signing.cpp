/*
 * Produces signed test files with the build's key, which is loaded once from
 * VELM_SIGNING_KEY_FILE. Also builds a minimal x86-64 ELF executable that either exits or crashes,
 * and makes a fresh key pair that the build does not hold.
 */
#include "support/Signing.h"

#include <elf.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace velm::test {

const TSigningKey& BuildSigningKey() {
  // The static is set by the first call. If loading throws, the static stays unset, and the next
  // call tries to load again.
  static const TSigningKey key = [] {
    TSigningKey loaded;
    std::string error;
    if (!LoadSigningKey(VELM_SIGNING_KEY_FILE, loaded, error)) throw std::runtime_error(error);
    return loaded;
  }();
  return key;
}

std::string Signed(std::string_view content, std::string_view version, std::string_view role,
                   uint64_t counter) {
  return SignContent(content, {std::string(version), std::string(role), counter},
                     BuildSigningKey());
}

std::string Program(std::string_view payload, bool crash) {
  // One loadable segment holding the headers and the code, mapped at 0x400000.
  constexpr uint64_t kBase = 0x400000;
  const std::string code = crash
                               ? std::string("\x31\xc0\x88\x00", 4)  // xor eax,eax; mov [rax],al
                               : std::string("\xb8\x3c\x00\x00\x00\x31\xff\x0f\x05", 9);  // exit(0)
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  // The entry point is the code right after the two headers: 0x400000 + 64 + 56 = 0x400078.
  header.e_entry = kBase + sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr);
  header.e_phoff = sizeof(Elf64_Ehdr);
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = 1;
  Elf64_Phdr segment{};
  segment.p_type = PT_LOAD;
  segment.p_flags = PF_R | PF_X;
  segment.p_vaddr = segment.p_paddr = kBase;
  // The segment covers the headers and code only, so payload lies in the file but is not mapped;
  // with the 9-byte exit code that is 64 + 56 + 9 = 129 bytes.
  segment.p_filesz = segment.p_memsz = sizeof header + sizeof segment + code.size();
  segment.p_align = 0x1000;
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  out.append(reinterpret_cast<const char*>(&segment), sizeof segment);
  out += code;
  out += payload;
  return out;
}

TSigningKey ForeignSigningKey() {
  // sodium_init may be called more than once; only a negative result means failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  TSigningKey key;
  // Each call makes a new random pair, so two foreign keys never match each other or the build
  // key.
  crypto_sign_keypair(key.Public.data(), key.Secret.data());
  return key;
}

}  // namespace velm::test
