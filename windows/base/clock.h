#pragma once

// The local time as the measurement cycle reads it; tests put their own clock in its place.

#include <QDate>
#include <QTime>
#include <functional>

QTime LocalTime();
QDate LocalDate(); // the date of a new record's header

// An empty function puts the system clock back.
void SetLocalTimeSource(std::function<QTime()> source);
void SetLocalDateSource(std::function<QDate()> source);
