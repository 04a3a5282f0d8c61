/*
 * Converts the option's minutes to bounded timer milliseconds.
 */
#include "engine/AutoUpdateInterval.h"

#include <algorithm>

namespace velm {

int32_t AutoUpdateIntervalMs(int32_t minutes) {
  // 40000 minutes gives 2,400,000,000 ms, which is cut to INT32_MAX.
  const int64_t ms = int64_t{std::max<int32_t>(minutes, 1)} * 60000;
  return static_cast<int32_t>(std::min<int64_t>(ms, kMaxTimerIntervalMs));
}

}  // namespace velm
