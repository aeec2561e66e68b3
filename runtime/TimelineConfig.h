#pragma once
// Timeline recording, armed by the run loop from QV_TIMELINE, QV_TL_START
// and QV_TL_END (once per process).

// True when the recorder is armed.
bool setupTimelineConfig();
