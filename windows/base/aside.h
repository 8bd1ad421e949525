#pragma once

// Work that would hold the window thread for long (a whole file made and written) run on a thread
// of its own, while the window thread goes on with its events; what the work raises is raised here.

#include <functional>

void RunAside(const std::function<void()>& work);
