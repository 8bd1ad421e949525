#pragma once

// Who listens to the telegram layer's frames: the frame dump under "rk35e.protocol" while that
// category's debug messages are on, and the communication monitor while it is open. With neither,
// nothing is installed in the layer, and an exchange pays only the test whether something is.

#include "deviceprotocol.h"

// The frame dump of the given line follows its category from now on, also when the rules change at
// run time; the monitor listens to the same line.
void FollowFrameLog(DeviceProtocol& protocol);
void StopFrameLog();

// The monitor's listener; an empty function when it closes.
void SetFrameMonitor(DeviceProtocol::FrameTrace monitor);
