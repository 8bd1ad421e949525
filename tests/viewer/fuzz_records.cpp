// Arbitrary bytes as a record a customer sends: the first byte picks the reader (the CSV export or
// the text record) and, for the text record, the locale it was written under; the rest is the
// file. No crash and no hang; a file refused names itself; a file taken is in time order, as the
// plot and the statistics take it.

#include <QDate>
#include <QLocale>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "recordreaders.h"

namespace
{

void Require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The record's wall times are local ones: a zone with its changes of time.
    setenv("TZ", "Europe/Prague", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static const QLocale czech(QLocale::Czech, QLocale::CzechRepublic);
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const QString name = QStringLiteral("zaznam.txt");
    ViewSeries series;
    try {
        if (data[0] & 1)
            series = ParseRecordCsv(bytes, name);
        else
            series = ParseRecordText(bytes, name, data[0] & 2 ? english : czech, QDate(2026, 3, 29));
    } catch (const RecordReadError& error) {
        Require(QString::fromUtf8(error.what()).contains(name));
        return 0;
    }
    Require(std::is_sorted(series.samples.begin(), series.samples.end(),
                           [](const ViewSample& a, const ViewSample& b) { return a.timeMs < b.timeMs; }));
    return 0;
}
