#pragma once

// Start-up of the program: the seven windows in their binding order, then the message loop.

// The main window comes first: it opens the settings store that the port window and the
// recording-rate dialog read while they are created. CreateWindows makes every window at once and
// opens the port; the program itself shows the main window first and makes the dialogs and opens
// the port after its first frame.
void CreateWindows();
void DestroyWindows();

// Creates the windows, shows the main window and runs the message loop until it closes. What
// leaves the loop is shown by the exception display; the result is 0 either way.
int RunProgram();
