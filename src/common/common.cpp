/*
 * Gives the signal by closing its event; Close returning false marks a repeat.
 */
#include "common/common.h"

#include <cstdio>
#include <cstdlib>

namespace spacetally::common {

void SignalGroup::Broadcast() {
  if (!event_.Close()) {
    std::fputs("SignalGroup: Broadcast called twice\n", stderr);
    std::abort();
  }
}

}  // namespace spacetally::common
