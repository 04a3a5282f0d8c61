// What the sanitizer builds change about the figures a test may check.
#pragma once

namespace velm::test {

// Under the sanitizers freed memory is held back on purpose (AddressSanitizer's quarantine, which
// fills up to hundreds of megabytes), so resident memory tells nothing there about leaks or
// ceilings; the leak check at exit (LeakSanitizer) does that job in those builds, and the normal
// build checks the ceilings.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMemoryComparable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kResidentMemoryComparable = false;
#else
inline constexpr bool kResidentMemoryComparable = true;
#endif
#else
inline constexpr bool kResidentMemoryComparable = true;
#endif

}  // namespace velm::test
