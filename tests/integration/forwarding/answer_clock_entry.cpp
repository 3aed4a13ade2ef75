// The one entry the test build of the local API library adds: the tests hand it a clock they move
// themselves, so that a caller's 60 s give-up (504) comes when a test says.
#include "answer_clock.h"

extern "C" __attribute__((visibility("default"))) void TarvelSetAnswerClock(const tarvel::common::IClock* clock) {
    tarvel::httpserver::SetAnswerClockForTesting(clock);
}
