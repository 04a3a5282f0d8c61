/*
 * Tunes the allocator first, then runs the client and returns its status.
 */
#include "platform/MemoryTuning.h"
#include "ui/app/VelmC2.h"

int main(int argc, char** argv) {
  velm::TuneAllocatorForLargeBuffers();
  return velm::RunVelmC2(argc, argv);
}
