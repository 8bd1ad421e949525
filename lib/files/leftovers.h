#pragma once

// A file is replaced whole through a temporary file beside it, "<name>.rk35e-XXXXXX.tmp" with six
// letters in place of the X, which is renamed over it at the end. A save cut short (the program
// killed) leaves that temporary file behind. The fixed part of the name is this program's own, so
// that no copy a user keeps beside the file ("zaznam.txt.zaloha") is ever taken for one.

#include <QString>

// A new temporary name for a save of this file, in the same folder.
QString TemporarySaveName(const QString& fileName);

// Removes the temporary files that earlier saves of this file left: exactly that name pattern, a
// plain file of this user's, unchanged for over a minute (a save under way keeps its file fresh).
// Nothing else in the folder is touched; a file that cannot be removed stays.
void RemoveLeftoverSaves(const QString& fileName);
