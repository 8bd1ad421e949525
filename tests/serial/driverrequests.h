#pragma once

// What the serial driver was asked for: every terminal setting that any code of this process
// hands to the kernel (the port's own library included) is recorded on its way there. A
// pseudo-terminal keeps only part of what it is asked (it drops the parity bit, for one), so its
// settings read back cannot tell 8E1 from 8N1; the request can.

#include <QString>
#include <termios.h>
#include <vector>

namespace DriverRequests
{

// Forgets every request so far.
void Clear();

// The settings asked for the device at this path since then, in order. Each request may be made
// from what the device reported back, which on a pseudo-terminal has lost the parity bit again.
std::vector<termios> For(const QString& devicePath);

} // namespace DriverRequests
