/*
 * Needs both an effective user id of 0 and exactly "true".
 */
#include "testing/machine_skip.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

bool machine_skips_fail() {
  const char* ci = std::getenv("CI");
  return geteuid() == 0 && ci != nullptr && std::strcmp(ci, "true") == 0;
}
