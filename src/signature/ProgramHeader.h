// The header of a program the client may install as one of its executables: a 64-bit ELF file of
// this machine's kind (an executable or a position-independent one) whose program headers and
// loadable segments all lie within the file's content. A text, a script or a program for another
// machine is refused before it is ever put in place or started, signed or not.
#pragma once

#include <cstdint>
#include <string_view>

namespace velm {

// contentLength: the bytes before the signature trailer.
bool IsRunnableProgram(std::string_view content);
bool IsRunnableProgramDescriptor(int fd, uint64_t contentLength);

}  // namespace velm
