#pragma once

// Who holds a serial device that this program may not have: a lock file in /var/lock (in any of
// the three formats in use), a flock() on the device, or just the device open in another process,
// found through /proc. A link such as /dev/serial/by-id/... counts as the device it leads to.

#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcSerial) // rk35e.serial, the driver's and this search's diagnostics

// The device a path stands for: a link such as /dev/serial/by-id/... resolved, so that every
// program that locks or opens it agrees on one name. A path that leads nowhere stays as it is.
QString RealDevice(const QString& path);

enum class Holding { Locks, LocksOrOpen };

// Which processes are looked into for a device that is open. The open files cost one stat() each,
// so with CouldOpen only the processes whose rights reach the device are read: root, a process
// with the capability to pass over permissions, the device's owner, a member of its group (by any
// of its real, effective, saved or file-system ids or its further groups) where the mode lets the
// group in, and everybody where it lets others in. A database server running as its own user with
// thousands of open files is passed over at the cost of one small read. A node with an access list
// gives rights the mode does not show, so then every process is read. The one holder that can be
// missed is a process that got the device from another (inherited it, or opened it before giving up
// its rights) and could not open it itself; Everyone reads every process, for an answer that must
// not miss even that one.
enum class Scope { CouldOpen, Everyone };

// Whoever holds the device by lock file or flock(), and with LocksOrOpen also by just having it
// open (asked only of a terminal: /dev/null, say, is open everywhere, and only of the processes
// `scope` names); empty for nobody. `unseen`, where given, tells whether some process could not be
// looked into, so that nobody is not certain.
QString DeviceHolder(const QString& path, Holding holding = Holding::LocksOrOpen,
                     Scope scope = Scope::CouldOpen, bool* unseen = nullptr);

// Another process that has the device of this open descriptor open, among those whose rights
// reach it (Scope::CouldOpen); empty for nobody.
QString OpenerOf(int descriptor);

// The line below the message for a device that holder (possibly unknown: empty) uses.
QString HeldBy(const QString& path, const QString& holder);

// Why the system refused to open the device, as one Czech sentence for the line below the message;
// empty where the system gives no reason. `lockRefused`: the driver named a lock file (another
// program's) as the cause.
QString RefusalReason(const QString& path, bool lockRefused);
