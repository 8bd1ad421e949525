#pragma once

// The local time as the measurement cycle reads it; tests put their own clock in its place.

#include <QTime>
#include <functional>

QTime LocalTime();

// An empty function puts the system clock back.
void SetLocalTimeSource(std::function<QTime()> source);
