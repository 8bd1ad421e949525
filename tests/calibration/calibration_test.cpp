// The check's figures against cases worked apart from the program (worked_cases.py beside this file
// prints them), the stability rule at its edges, and the results file: written and read back, and
// damaged files refused with their line.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "calibration.h"
#include "resultsfile.h"

namespace
{

using namespace calibration;

// One row for each entry of WorkedCase::points, in the same order. The error is mean minus
// reference, and stddev divides by n - 1: readings 0.9, 1.0, 0.9, 1.0, 0.9 have squared deviations
// summing to 0.012, so sqrt(0.012 / 4) = 0.05477.
struct Expected {
    double mean, spread, stddev, error, expanded;
    bool passes;
};

struct WorkedCase {
    const char* name;
    Scale scale;
    Tolerance tolerance;
    // The reference's uncertainty is stated at coverage K, so U / K enters the budget; the result
    // is expanded with 2 whatever K is. In "within", 0.2 / 2.5 = 0.08 combines with 0.01/sqrt(12)
    // and 0.01/sqrt(3) to 0.08026, which doubled gives 0.1605.
    double referenceU, referenceK;
    std::vector<std::pair<double, std::vector<double>>> points;
    // One figure serves all points of a case, because the percentage is taken of the span and not
    // of the reading: 0.2 % of 200 plus 0.1 is 0.5, and for -50 to 150 it is 0.1 % of 200 plus
    // 0.05 = 0.25.
    double tolerance_at;
    std::vector<Expected> expected;
    bool needed;
    // Minus the middle between the largest and smallest error, rounded to the display's decimals.
    // "within" tells this from the mean: (0.11 + 0.02333) / 2 = 0.0667 gives -0.07, while the mean
    // of its three errors, 0.0644, would give -0.06.
    double correction;
    // Whether the errors lie within tolerance once the correction is added. "offset" ends at 0.04,
    // -0.04 and -0.08, well inside 0.5; "slope" still runs from -0.96 to 1.02, so no shift rescues
    // it.
    bool suffices;
    // Least-squares slope of error against reference, in percent. For "slope", with references
    // taken from their centre, 248 / 25000 = 0.00992, hence 0.992; the two end points alone would
    // give 0.99.
    double slopePercent;
};

// The table is built on the first call and lives until the program ends, so references into it
// stay valid.
const std::vector<WorkedCase>& Cases()
{
    static const std::vector<WorkedCase> cases = {
        {"offset",
         {0, 200, 1},
         {0.2, 0.1},
         0.05,
         2,
         {{0.0, {0.9, 1.0, 0.9, 1.0, 0.9}},
          {100.0, {100.8, 100.9, 100.9, 100.8, 100.9}},
          {200.0, {200.8, 200.8, 200.9, 200.8, 200.8}}},
         0.5,
         {{0.94, 0.1, 0.0547722557505166, 0.94, 0.09073771725877466, false},
          {100.86, 0.1, 0.05477225575052128, 0.86, 0.09073771725877693, false},
          {200.82, 0.1, 0.044721359549993255, 0.82, 0.08621678104251604, false}},
         true,
         -0.9,
         true,
         -0.06},
        {"slope",
         {0, 200, 1},
         {0.2, 0.1},
         0.05,
         2,
         {{0.0, {0.0, 0.1, 0.0, 0.0, 0.1}},
          {50.0, {50.5, 50.5, 50.6, 50.5, 50.5}},
          {100.0, {101.0, 101.0, 101.1, 101.0, 101.0}},
          {150.0, {151.5, 151.5, 151.5, 151.6, 151.5}},
          {200.0, {202.0, 202.0, 202.0, 202.1, 202.0}}},
         0.5,
         {{0.04, 0.1, 0.05477225575051661, 0.04, 0.09073771725877468, true},
          {50.52, 0.1, 0.04472135954999643, 0.52, 0.08621678104251736, false},
          {101.02, 0.1, 0.044721359549993255, 1.02, 0.08621678104251604, false},
          {151.52, 0.1, 0.044721359549993255, 1.52, 0.08621678104251604, false},
          {202.02, 0.1, 0.044721359549993255, 2.02, 0.08621678104251604, false}},
         true,
         -1.0,
         false,
         0.992},
        {"within",
         {-50, 150, 2},
         {0.1, 0.05},
         0.2,
         2.5,
         {{-50.0, {-49.93, -49.95, -49.94}}, {50.0, {50.02, 50.03, 50.02}}, {150.0, {150.11, 150.1, 150.12}}},
         0.25,
         {{-49.94, 0.02, 0.010000000000001563, 0.06, 0.16051998837112688, true},
          {50.02333333333333, 0.01, 0.005773502691895109, 0.023333333333333428, 0.1602428712229588, true},
          {150.11, 0.02, 0.010000000000005116, 0.11, 0.1605199883711272, true}},
         false,
         -0.07,
         true,
         0.025},
    };
    return cases;
}

// Absolute margin for figures that differ in the last bits because sums were taken in another
// order. It is far below the finest display step used here, 0.01, so a wrongly rounded figure
// still fails.
constexpr double kClose = 1e-9;

TEST(Calibration, WorkedCasesGiveTheScriptsFigures)
{
    for (const WorkedCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Conditions conditions{c.scale, c.tolerance, c.referenceU, c.referenceK};
        std::vector<Point> points;
        // The index pairs a point with its expected row, so both lists of a case must have the
        // same length.
        for (std::size_t i = 0; i < c.points.size(); ++i) {
            const auto& [reference, readings] = c.points[i];
            const Point point{reference, Summarize(readings)};
            points.push_back(point);
            // Judging starts from the summary just computed, not from the expected figures, so a
            // wrong mean also shows in the error and the verdict.
            const Judged judged = Judge(point, conditions);
            const Expected& e = c.expected[i];
            EXPECT_NEAR(point.readings.mean, e.mean, kClose);
            EXPECT_NEAR(point.readings.spread, e.spread, kClose);
            EXPECT_NEAR(point.readings.stddev, e.stddev, kClose);
            EXPECT_EQ(point.readings.count, static_cast<int>(readings.size()));
            EXPECT_NEAR(judged.error, e.error, kClose);
            EXPECT_NEAR(judged.tolerance, c.tolerance_at, kClose);
            EXPECT_NEAR(judged.uncertainty.expanded, e.expanded, kClose);
            // The uncertainty takes no part in the verdict: in "slope" the error 0.52 fails
            // against 0.5 although its expanded uncertainty is 0.086.
            EXPECT_EQ(judged.passes, e.passes);
        }
        const auto adjustment = ProposeAdjustment(points, conditions);
        // Stops the test here when no proposal comes back, since the lines below dereference it.
        ASSERT_TRUE(adjustment);
        EXPECT_EQ(adjustment->needed, c.needed);
        EXPECT_NEAR(adjustment->correction, c.correction, kClose);
        EXPECT_EQ(adjustment->offsetSuffices, c.suffices);
        EXPECT_NEAR(adjustment->slopePercent, c.slopePercent, 1e-6);
        // An adjustment is needed exactly when some point fails, so the two functions must agree
        // on the same points.
        EXPECT_EQ(AllPass(points, conditions), !c.needed);
    }
}

// Worked by hand: U = 0.1 at k = 2 gives 0.05, d = 1 gives 1/sqrt(12) = 0.288675..., s = 0.3 of 9
// readings gives 0.1; uc = sqrt(0.0025 + 1/12 + 0.01) = 0.309570..., U = 0.619139...
TEST(Calibration, UncertaintyBudgetByHand)
{
    const Budget b = Uncertainty(0.1, 2, 1.0, 0.3, 9);
    EXPECT_NEAR(b.reference, 0.05, kClose);
    EXPECT_NEAR(b.resolution, 0.28867513459481287, kClose);
    EXPECT_NEAR(b.repeatability, 0.1, kClose);
    EXPECT_NEAR(b.combined, std::sqrt(0.0025 + 1.0 / 12 + 0.01), kClose);
    EXPECT_NEAR(b.expanded, 0.6191391873668903, kClose);
}

// Two significant digits, rounded up, never a step up for a value already at two digits.
TEST(Calibration, UncertaintyAsStated)
{
    struct Row {
        double expanded;
        double value;
        int decimals;
    };
    // Rounding is upward, not to nearest: 0.0862168 becomes 0.087. 0.14 is there because 0.14 *
    // 100 comes out slightly above 14 in binary, and a bare ceiling would state 0.15. Zero has no
    // first significant digit to count from and needs a result of its own.
    const Row rows[] = {{0.0907377, 0.091, 3}, {0.0862168, 0.087, 3}, {0.6191, 0.62, 2}, {0.62, 0.62, 2},
                        {0.14, 0.14, 2},       {1.234, 1.3, 1},       {12.1, 13, 0},     {0.0, 0, 1}};
    for (const Row& row : rows) {
        const Stated stated = StateUncertainty(row.expanded);
        EXPECT_NEAR(stated.value, row.value, 1e-12) << row.expanded;
        EXPECT_EQ(stated.decimals, row.decimals) << row.expanded;
    }
}

// An error exactly at the tolerance still passes; one step of the display beyond it does not.
TEST(Calibration, SimpleAcceptanceAtTheEdge)
{
    // Whole numbers keep the errors exact, so 52 against 50 is precisely the tolerance of 0 % plus
    // 2 units. The display step of 1 leaves an expanded uncertainty of about 0.58, which must not
    // turn that pass into a failure.
    const Conditions conditions{{0, 100, 0}, {0, 2}, 0, 2};
    EXPECT_TRUE(Judge({50, {52, 0, 0, 1}}, conditions).passes);
    EXPECT_TRUE(Judge({50, {48, 0, 0, 1}}, conditions).passes);
    EXPECT_FALSE(Judge({50, {53, 0, 0, 1}}, conditions).passes);
    EXPECT_FALSE(Judge({50, {47, 0, 0, 1}}, conditions).passes);
}

TEST(Calibration, DefaultPointsAtTheDisplaysStep)
{
    // The defaults are the ends and quarters of the range, rounded to what the display can show.
    EXPECT_EQ(DefaultPoints({0, 200, 1}), (std::vector<double>{0, 50, 100, 150, 200}));
    EXPECT_EQ(DefaultPoints({-50, 150, 0}), (std::vector<double>{-50, 0, 50, 100, 150}));
    // 0..10 at no decimals: 2.5 and 7.5 round away from zero.
    EXPECT_EQ(DefaultPoints({0, 10, 0}), (std::vector<double>{0, 3, 5, 8, 10}));
    EXPECT_EQ(DefaultPoints({0, 10, 2}), (std::vector<double>{0, 2.5, 5, 7.5, 10}));
}

TEST(Calibration, StabilityWithinTheBandOverTheWindow)
{
    struct Row {
        const char* name;
        StabilityRule rule;
        std::vector<double> readings;
        Settling expected;
        int count; // readings taken when it was decided
    };
    // Rules read band, window, limit. In the first row the windows of three spread 0.5, 0.5 and
    // then 0.25, so it settles at the fifth reading. The values are exact in binary, which keeps a
    // spread equal to the band truly equal.
    const Row rows[] = {
        {"settles once the last window lies in the band",
         {0.25, 3, 20},
         {1.0, 1.5, 1.0, 1.25, 1.0},
         Settling::Stable,
         5},
        {"a spread exactly at the band is settled", {0.5, 3, 20}, {3.0, 2.5, 3.0, 2.5}, Settling::Stable, 3},
        {"a window not yet full is never settled", {10, 4, 20}, {1, 1, 1}, Settling::Waiting, 3},
        {"a drifting value never settles and is given up at the limit",
         {0.25, 3, 6},
         {1, 2, 3, 4, 5, 6, 7, 8},
         Settling::NotSettled,
         6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StabilityWatch watch(row.rule);
        // Readings go on after the decision on purpose: the second row settles at 3 and the last
        // gives up at 6, and neither the state nor the count may move with what follows.
        for (const double reading : row.readings)
            watch.Add(reading);
        EXPECT_EQ(watch.State(), row.expected);
        EXPECT_EQ(watch.Count(), row.count);
    }
    StabilityWatch watch({0.25, 3, 20});
    // The first 5.0 must drop out of the window of three; if it stayed, the spread would be 4 and
    // the watch would not settle.
    for (const double reading : {5.0, 1.0, 1.25, 1.0})
        watch.Add(reading);
    EXPECT_EQ(std::vector<double>(watch.Window().begin(), watch.Window().end()),
              (std::vector<double>{1.0, 1.25, 1.0}));
}

Results Sample()
{
    Results r;
    r.number = "7/2026";
    r.date = "2026-12-18";
    r.place = "Kotelna 2, Brno";
    r.technician = "Jana Nováková";
    r.instrumentType = "Veltor 02";
    r.instrumentVersion = "1.07";
    r.address = 12;
    r.sensor = "Odporový Pt100";
    r.compensation = "Bez kompenzace";
    // Widened to double this is 0.10000000149..., so writing it as 0.1 would fail the exact
    // comparison after reading back.
    r.offsetBefore = 0.1f; // a float as the instrument holds it
    r.offsetAfter = -0.8;
    r.referenceName = "Kalibrátor K-1";
    r.referenceSerial = "SN 0042";
    r.referenceCertificate = "KL 123/2026";
    r.temperature = 22.5;
    r.conditions = {{0, 200, 1}, {0.2, 0.1}, 0.05, 2};
    r.stability = {0.3, 5, 60};
    r.asFound = {{0, {0.94, 0.1, 0.0547722557505166, 5}}, {100, {100.86, 0.1, 0.05477225575052128, 5}}};
    r.asLeft = {{0, {0.04, 0.1, 0.05, 5}}, {100, {99.96, 0, 0, 6}}};
    return r;
}

TEST(ResultsFile, WrittenAndReadBackExactly)
{
    const Results sample = Sample();
    const std::string text = WriteResults(sample);
    const ReadOutcome read = ReadResults(text);
    ASSERT_TRUE(read.results) << read.error;
    // Compared without a margin, so numbers must be written with enough digits to give back the
    // same double.
    EXPECT_EQ(*read.results, sample);
    // A line end typed into a text cannot break the file's lines.
    Results typed = sample;
    // The line end becomes a space, so the second half stays part of the place. Kept as it is, it
    // would read as one more measured point, which the size check below would catch.
    typed.place = "Hala\nfound=1 2 3 4 5";
    const ReadOutcome again = ReadResults(WriteResults(typed));
    ASSERT_TRUE(again.results) << again.error;
    EXPECT_EQ(again.results->place, "Hala found=1 2 3 4 5");
    EXPECT_EQ(again.results->asFound.size(), sample.asFound.size());
}

// A file written by hand, as the header of resultsfile.h describes it, reads as such.
TEST(ResultsFile, HandWrittenFileReads)
{
    // Windows line ends, a comment and an empty line are accepted, and keys that are left out are
    // no error unless required.
    const ReadOutcome read = ReadResults("format=rk35e-kalibrace\r\n"
                                         "version=1\r\n"
                                         "# a comment\r\n"
                                         "\r\n"
                                         "number=1/2027\r\n"
                                         "date=2027-01-02\r\n"
                                         "instrument.start=-10\r\n"
                                         "instrument.end=90.5\r\n"
                                         "instrument.decimals=2\r\n"
                                         "reference.uncertainty=0.01\r\n"
                                         "tolerance.percent=0.5\r\n"
                                         "tolerance.units=0\r\n"
                                         "found=-10 -9.98 0.02 0.01 4\r\n");
    ASSERT_TRUE(read.results) << read.error;
    EXPECT_EQ(read.results->conditions.scale, (Scale{-10, 90.5, 2}));
    // The file gives no coverage factor, so the reader falls back to 2.
    EXPECT_EQ(read.results->conditions.referenceCoverage, 2.0);
    ASSERT_EQ(read.results->asFound.size(), 1u);
    EXPECT_EQ(read.results->asFound[0], (Point{-10, {-9.98, 0.02, 0.01, 4}}));
    // A value left out stays empty instead of becoming 0, which would be a valid offset or
    // temperature.
    EXPECT_FALSE(read.results->offsetAfter);
    EXPECT_FALSE(read.results->temperature);
}

TEST(ResultsFile, DamagedFilesAreRefusedWithTheirLine)
{
    const std::string good = WriteResults(Sample());
    // Damages the first occurrence in a fresh copy of the good file. If the text is not found, the
    // expectation names it and replace throws, so a row cannot quietly test an undamaged file. The
    // lambda returns by value, although replace itself returns a reference to the local string.
    const auto replaced = [&good](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    struct Row {
        std::string text;
        std::string error;
    };
    // The line numbers follow the order in which WriteResults puts the keys of Sample, so a key
    // added or moved there shifts them. Faults that belong to no single line, such as a missing
    // number or a range whose end lies below its start, carry none.
    const Row rows[] = {
        {"", "soubor je prázdný"},
        {"number=1\n", "řádek 1: soubor nezačíná řádkem format=rk35e-kalibrace"},
        {replaced("version=1", "version=2"), "řádek 2: verze 2 je novější"},
        {replaced("version=1\n", ""), "řádek 2: chybí verze formátu"},
        {replaced("place=", "misto="), "řádek 5: neznámý klíč „misto“"},
        {replaced("instrument.decimals=1", "instrument.decimals=4"),
         "řádek 14: hodnota 4 je mimo rozsah 0 až 3"},
        {replaced("instrument.end=200", "instrument.end=2OO"), "řádek 13: „2OO“ není číslo"},
        {replaced("instrument.end=200", "instrument.end=nan"), "řádek 13: „nan“ není číslo"},
        {replaced("instrument.end=200", "instrument.end=-5"), "začátek rozsahu musí být menší"},
        {replaced("date=2026-12-18", "date=18.12.2026"), "řádek 4: datum „18.12.2026“ nemá tvar"},
        {replaced("tolerance.units=0.1", "tolerance.units=-0.1"),
         "řádek 24: hodnota -0.1 je mimo rozsah od 0"},
        {replaced("found=0 0.94", "found=0 0.94 7"), "řádek 28: bod má mít 5 čísel"},
        {replaced("found=0 0.94 0.1 0.0547722557505166 5", "found=0 0.94 0.1 0.05 0"),
         "řádek 28: počet čtení „0“"},
        {replaced("found=0 0.94 0.1", "found=0 0.94 -0.1"), "řádek 28: rozptyl ani směrodatná odchylka"},
        {replaced("technician=", "place=x\ntechnician="), "řádek 6: klíč „place“ je uveden dvakrát"},
        {replaced("number=7/2026\n", ""), "chybí klíč „number“"},
        {replaced("place=Kotelna", "place\x01Kotelna"), "řádek 5: řádek obsahuje řídicí znak"},
        {replaced("place=Kotelna", "place Kotelna"), "řádek 5: řádek nemá tvar klíč=hodnota"},
        {replaced("place=Kotelna", "place=" + std::string(5000, 'x')), "řádek 5: řádek je delší"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        const ReadOutcome read = ReadResults(row.text);
        EXPECT_FALSE(read.results);
        // True when the message begins with the expected text; the rest of its wording is left
        // free.
        EXPECT_EQ(read.error.rfind(row.error, 0), 0u) << read.error;
    }
    // Without a point there is nothing to certify.
    std::string noPoints;
    // Copies the good file without its point lines. The last line must end with a newline too:
    // otherwise end is npos, end + 1 wraps to 0 and the loop starts over.
    for (std::size_t at = 0; at < good.size();) {
        const auto end = good.find('\n', at);
        const std::string line = good.substr(at, end - at + 1);
        if (line.rfind("found=", 0) != 0 && line.rfind("left=", 0) != 0)
            noPoints += line;
        at = end + 1;
    }
    EXPECT_EQ(ReadResults(noPoints).error, "soubor neobsahuje žádný bod (found=)");
}

} // namespace
