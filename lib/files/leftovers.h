#pragma once

// A file is replaced whole through a temporary file beside it, "<name>.XXXXXX" with six letters
// in place of the X, which is renamed over it at the end. A save cut short (the program killed)
// leaves that temporary file behind.

#include <QString>

// Removes the temporary files that earlier saves of this file left: exactly that name pattern, a
// plain file of this user's, unchanged for over a minute (a save under way keeps its file fresh).
// Nothing else in the folder is touched; a file that cannot be removed stays.
void RemoveLeftoverSaves(const QString& fileName);
