/*
 * Holds the process-wide clock function, set during static initialization, so static initializers
 * in other source files must not rely on it.
 */
#include "base/utils/time_now.h"

namespace corvanesync::utils {

std::function<WallTime()> TimeNow = [] { return std::chrono::system_clock::now(); };

}  // namespace corvanesync::utils
