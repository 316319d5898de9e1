// summary.h - a readable account of a transcript of the simulated device:
// per attempt the reset handshake, each record sent (its kind as guessed
// from its first bytes, length, chunks, poll), the identity read; then the
// hand-off and the pauses.
#pragma once

#include <string>
#include <vector>

#include "sim/transcript.h"

namespace kzsim {

std::string summarize(const std::vector<Event>& events);

}  // namespace kzsim
