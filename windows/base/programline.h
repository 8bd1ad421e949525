#pragma once

// The program's serial line, with its port and telegram layer on a worker thread of their own.
// Start-up makes it before the windows and ends it after them; every window reaches the bus through
// it, asking and taking the answer on the window thread.

#include "busline.h"

extern BusLine* busLine;
