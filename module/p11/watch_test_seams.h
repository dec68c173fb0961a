// Test seams of the watch of the bus, for test programs only.
#ifndef VO_P11_WATCH_TEST_SEAMS_H
#define VO_P11_WATCH_TEST_SEAMS_H

#include <cstdint>

// Shifts the clock this process writes into the watch's record, as a
// process whose monotonic clock runs ahead (or behind) would.
void SetWatchClockShiftForTests(int64_t milliseconds);
// Called by the watching process between recording a change in the shared
// table and sending the news of it; null for none.
void SetNewsPauseForTests(void (*pause)());
// Called by a thread that connects a token left for a slot's next hold,
// as the connection begins; null for none.
void SetConnectPauseForTests(void (*pause)());

#endif
