#pragma once

// Start-up of the program: the seven windows in their binding order, then the message loop.

// The main window comes first: it opens the settings store that the port window and the
// recording-rate dialog read while they are created.
void CreateWindows();
void DestroyWindows();

// Creates the windows, shows the main window and runs the message loop until it closes. What
// leaves the loop is shown by the exception display; the result is 0 either way.
int RunProgram();
