#pragma once

// The signals by which a desktop session, a service manager or a terminal ends the program (SIGTERM,
// SIGHUP, SIGINT) are taken into the message loop: the handler runs there, between two events, as any
// window's handler does, so that the program can end as its own "Konec" does.

#include <functional>

void CatchEndSignals(std::function<void(int signal)> handler);
// Gives the signals their default action back (a second signal then ends the program at once).
void ReleaseEndSignals();
