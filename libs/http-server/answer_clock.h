// The clock the local API's answer wait runs on. The library itself always waits on the machine's
// steady clock; a test that compiles the server's sources in may hand in a clock it moves itself,
// so the 60 s give-up runs in no time. Only the clock interface is used (header only): the library
// still depends on nothing of the client.
#pragma once

#include "common/clock.h"

namespace tarvel::httpserver {

// nullptr: the machine's steady clock again.
void SetAnswerClockForTesting(const common::IClock* clock);

}  // namespace tarvel::httpserver
