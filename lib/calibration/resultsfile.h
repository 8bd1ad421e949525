#pragma once

// The results of a check as a small text file beside its certificate, from which the certificate can
// be printed again. UTF-8, one "key=value" a line, blank lines and lines starting with '#' ignored:
//
//   format=rk35e-kalibrace          first line, always
//   version=1
//   number=7/2026                    the certificate's number
//   date=2026-12-18                  ISO date of the check
//   place=..., technician=...
//   instrument.type=..., instrument.version=..., instrument.address=1 (0..127)
//   instrument.sensor=..., instrument.compensation=...   texts as the parameter dialog names them
//   instrument.start=0, instrument.end=200, instrument.decimals=1 (0..3)
//   offset.before=0, offset.after=-0.3   offset.after only once a new offset was written
//   reference.name=..., reference.serial=..., reference.certificate=...
//   reference.uncertainty=0.05, reference.k=2      expanded uncertainty and its coverage factor
//   conditions.temperature=22.5      ambient, °C
//   tolerance.percent=0.2, tolerance.units=0.1
//   stability.band=0.3, stability.window=5, stability.limit=60
//   found=REFERENCE MEAN SPREAD STDDEV COUNT    one line a point measured as found, in order
//   left=REFERENCE MEAN SPREAD STDDEV COUNT     likewise as left
//
// Numbers are written with a decimal point and read back exactly. Errors, uncertainties and
// verdicts are not stored: they follow from these by the rules of calibration.h. Every key but
// found/left appears at most once; a file with an unknown key, a later version, a number that does
// not read or a value out of its range is refused with its line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calibration.h"

namespace calibration
{

struct Results {
    std::string number;
    std::string date; // YYYY-MM-DD
    std::string place;
    std::string technician;

    std::string instrumentType;
    std::string instrumentVersion;
    int address = 0;
    std::string sensor;
    std::string compensation;

    double offsetBefore = 0;
    std::optional<double> offsetAfter;

    std::string referenceName;
    std::string referenceSerial;
    std::string referenceCertificate;

    std::optional<double> temperature;

    Conditions conditions;
    StabilityRule stability;

    std::vector<Point> asFound;
    std::vector<Point> asLeft;

    bool operator==(const Results&) const = default;
};

inline constexpr int kResultsVersion = 1;

std::string WriteResults(const Results& results);

struct ReadOutcome {
    std::optional<Results> results;
    std::string error; // where and why it was refused
};
ReadOutcome ReadResults(std::string_view text);

} // namespace calibration
