/*
 * Builds the measurement report as a PDF, from a record and optional instrument parameters to
 * numbered A4 pages. WriteReport gathers a ReportData: it reads the record, cuts it to the asked
 * span, then adds the parameter file and, on top of that, limits typed in the request.
 * WriteReportPdf sends the data through PaintReport to a temporary file and renames it to the
 * wanted name. PaintReport runs PaintPages twice, the first time only to count pages, so both runs
 * must break pages at the same places. Pages keeps the vertical position that the drawing steps
 * share. Failures in the report's data or file are thrown as std::runtime_error with a Czech text.
 */
#include "protokol.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <QtEndian>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "parametryveltor02.h"
#include "recordreaders.h"
#include "recordstats.h"
#include "wholefile.h"
#include "zoneclock.h"

namespace
{

namespace PF = ParamFile;

// Reads a parameter as a big-endian 32-bit float from the raw bytes of its table. The answer is
// empty when the table was not read or ends before the field's four bytes, so callers can tell a
// missing value from zero.
std::optional<float> TableFloat(const PF::Contents& contents, PF::Parameter parameter)
{
    const PF::Field& field = PF::FieldOf(parameter);
    const auto table = contents.tables.find(field.table);
    // The lookup must be tested first, since table->second may not be touched at end(). A field at
    // offset 8 needs a table of at least 12 bytes.
    if (table == contents.tables.end() || table->second.size() < field.offset + 4)
        return std::nullopt;
    // The bytes are put into host order as an integer, and memcpy then carries the bit pattern
    // into the float without an aliasing or alignment problem.
    const quint32 bits = qFromBigEndian<quint32>(table->second.constData() + field.offset);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Lays out text down the pages and starts a new page where the next block does not fit.
class Pages
{
public:
    // The device and the painter are held by reference and must outlive this object. The body font
    // is set before the footer height is measured, because LineHeight() depends on the painter's
    // current font; Footer() then marks the first page, as Need() does for later ones.
    Pages(QPagedPaintDevice& device, QPainter& painter, int total) : device(device), p(painter), total(total)
    {
        area = p.viewport();
        y = area.top();
        body = Font(9);
        p.setFont(body);
        footer = 2 * LineHeight();
        Footer();
    }

    static QFont Font(int points, bool bold = false)
    {
        QFont font(QStringLiteral("DejaVu Sans"), points);
        font.setBold(bold);
        return font;
    }
    // Measured in whatever font the painter has at the moment, so set the font before asking for
    // the height of text drawn in it.
    int LineHeight() const { return p.fontMetrics().lineSpacing(); }
    // Call before drawing anything of the given height: it may move y to the top of a new page.
    // With the area's bottom at 1000, a footer of 40 and y at 950, a block of 20 would reach 970,
    // past 960, and goes to the next page. A block taller than a page is not split.
    void Need(int height)
    {
        if (y + height > area.bottom() - footer) {
            device.newPage();
            ++page;
            y = area.top();
            Footer();
        }
    }
    // The page's number at its foot, with what the pages are.
    void Footer()
    {
        // Need() can call this in the middle of a heading, when the bold font is already set, so
        // the painter's state is put back afterwards.
        p.save();
        p.setFont(Font(7));
        p.drawText(QRect(area.left(), area.bottom() - LineHeight(), area.width(), LineHeight()),
                   Qt::AlignRight | Qt::AlignBottom,
                   total > 0 ? QStringLiteral("Protokol o měření – strana %1 z %2").arg(page).arg(total)
                             : QStringLiteral("Protokol o měření – strana %1").arg(page));
        p.restore();
    }
    void Heading(const QString& text, int points = 12)
    {
        // The heading font comes before Need() so that the room is measured in heading lines. Of
        // the two lines asked for, one and three quarters are used: with a line of 40, 20 above,
        // 40 of text and 10 below. The body font is restored at the end because the rows rely on
        // it.
        p.setFont(Font(points, true));
        Need(LineHeight() * 2);
        y += LineHeight() / 2;
        p.drawText(QRect(area.left(), y, area.width(), LineHeight()), Qt::AlignLeft | Qt::AlignVCenter, text);
        y += LineHeight() + LineHeight() / 4;
        p.setFont(body);
    }
    // A label and its value in two columns.
    void Row(const QString& label, const QString& value)
    {
        Need(LineHeight());
        // The label gets two fifths of the width, 400 of 1000, and the value the rest. Text is not
        // wrapped; a row is one line high whatever its length.
        const int labelWidth = area.width() * 2 / 5;
        p.drawText(QRect(area.left(), y, labelWidth, LineHeight()), Qt::AlignLeft | Qt::AlignVCenter, label);
        p.drawText(QRect(area.left() + labelWidth, y, area.width() - labelWidth, LineHeight()),
                   Qt::AlignLeft | Qt::AlignVCenter, value);
        y += LineHeight();
    }
    void Line(const QString& text)
    {
        Need(LineHeight());
        p.drawText(QRect(area.left(), y, area.width(), LineHeight()), Qt::AlignLeft | Qt::AlignVCenter, text);
        y += LineHeight();
    }
    // Reserves room for a drawing and moves past it; the caller paints into the returned rectangle
    // itself.
    QRect Block(int height)
    {
        Need(height);
        const QRect block(area.left(), y, area.width(), height);
        y += height;
        return block;
    }
    // Makes no page check of its own; the Need() of whatever follows starts a new page if the gap
    // ran too far.
    void Space(int lines = 1) { y += LineHeight() * lines; }

    QPagedPaintDevice& device;
    QPainter& p;
    QRect area;
    QFont body;
    int y = 0;
    int page = 1;
    int total = 0;
    int footer = 0;
};

// Fixed decimals with a Czech comma: 12.5 gives "12,50".
QString Number(double value, int decimals = 2)
{
    return QLocale(QLocale::Czech).toString(value, 'f', decimals);
}

} // namespace

// A limit whose table is missing or too short stays empty, which the report shows as not entered
// rather than as zero.
AlarmLimits LimitsFromParameters(const PF::Contents& contents)
{
    AlarmLimits limits;
    limits.alarm[0] = TableFloat(contents, PF::Alarm1);
    limits.hysteresis[0] = TableFloat(contents, PF::Hysteresis1);
    limits.alarm[1] = TableFloat(contents, PF::Alarm2);
    limits.hysteresis[1] = TableFloat(contents, PF::Hysteresis2);
    return limits;
}

namespace
{

// The report is Czech whatever the user's own formats: its numbers carry a decimal comma.
class CzechNumbers
{
public:
    // The member is built before this body runs, so it holds the default locale from before the
    // change, and the destructor puts that back even when painting throws. The default belongs to
    // the whole process, so other code that takes it meanwhile gets Czech too.
    CzechNumbers() { QLocale::setDefault(QLocale(QLocale::Czech)); }
    ~CzechNumbers() { QLocale::setDefault(before); }
    CzechNumbers(const CzechNumbers&) = delete;
    CzechNumbers& operator=(const CzechNumbers&) = delete;

private:
    QLocale before;
};

} // namespace

namespace
{

// Paints the pages; total: how many there are, for each page's foot (0: not known yet). Returns
// how many it painted.
int PaintPages(QPagedPaintDevice& device, const ReportData& data, int total)
{
    // Declared first so that it is destroyed last and covers all text made below.
    const CzechNumbers czech;
    QPainter painter(&device);
    Pages pages(device, painter, total);
    const QLocale cz(QLocale::Czech);
    const RecordStatistics stats = SeriesStatistics(
        *data.series, data.fromMs, data.toMs, {data.limits.alarm[0], data.limits.alarm[1]}, data.stepMs);
    const QString none = QStringLiteral("—");
    const auto orNone = [&none](const QString& text) { return text.isEmpty() ? none : text; };

    pages.Heading(QStringLiteral("Protokol o měření"), 16);
    pages.Row(QStringLiteral("Typ přístroje:"), orNone(data.instrumentType));
    pages.Row(QStringLiteral("Verze software:"), orNone(data.instrumentVersion));
    pages.Row(QStringLiteral("Adresa na sběrnici:"), orNone(data.address));
    pages.Row(QStringLiteral("Záznam:"), orNone(data.source));
    pages.Row(QStringLiteral("Období:"), QStringLiteral("%1 – %2").arg(ShownText(*data.series, data.fromMs),
                                                                       ShownText(*data.series, data.toMs)));
    pages.Row(QStringLiteral("Délka:"), DurationText(data.toMs - data.fromMs));
    pages.Row(QStringLiteral("Místo:"), orNone(data.place));
    pages.Row(QStringLiteral("Technik:"), orNone(data.technician));
    // Without a valid time of making, the present moment is printed.
    pages.Row(QStringLiteral("Protokol vytvořen:"),
              (data.madeAt.isValid() ? data.madeAt : QDateTime::currentDateTime())
                  .toString(QStringLiteral("d.M.yyyy HH:mm:ss")));

    // The trend of the span, as the viewer draws it.
    pages.Heading(QStringLiteral("Průběh"));
    {
        const int height = pages.area.width() * 11 / 20;
        const QRect block = pages.Block(height);
        // The plot works on a copy, because KeepSpan cuts samples away and the caller's series
        // must stay whole. The content holds a pointer to this vector, so it has to live until
        // Paint() is done.
        std::vector<ViewSeries> one{*data.series};
        KeepSpan(one.front(), data.fromMs, data.toMs);
        PlotContent content;
        content.series = &one;
        content.stepMs = {data.stepMs};
        content.limits = data.limits;
        // The full view supplies the ranges that are not set here; its time range is replaced by
        // the report's. At least one second is kept, so a record with a single sample at 5000 ms
        // is drawn from 5000 to 6000 instead of over a span of zero.
        PlotView view = FullView(one, data.limits);
        view.fromMs = data.fromMs;
        view.toMs = std::max(data.toMs, data.fromMs + 1000);
        painter.save();
        painter.setFont(Pages::Font(7));
        PlotPainter plot;
        plot.Paint(painter, block, content, view);
        painter.restore();
    }

    pages.Heading(QStringLiteral("Statistika"));
    // The step is given in seconds, with one decimal only when it is not whole: 2000 ms gives "2",
    // 1500 ms gives "1,5".
    pages.Row(QStringLiteral("Počet vzorků:"),
              QStringLiteral("%1 (s hodnotou %2), krok %3 s")
                  .arg(cz.toString(static_cast<qlonglong>(stats.samples)),
                       cz.toString(static_cast<qlonglong>(stats.values)))
                  .arg(Number(stats.stepMs / 1000.0, stats.stepMs % 1000 ? 1 : 0)));
    pages.Row(QStringLiteral("Minimum:"),
              stats.minimum ? QStringLiteral("%1 (%2)").arg(Number(*stats.minimum),
                                                            ShownText(*data.series, stats.minimumAtMs))
                            : none);
    pages.Row(QStringLiteral("Maximum:"),
              stats.maximum ? QStringLiteral("%1 (%2)").arg(Number(*stats.maximum),
                                                            ShownText(*data.series, stats.maximumAtMs))
                            : none);
    pages.Row(QStringLiteral("Průměr:"), stats.mean ? Number(*stats.mean) : none);
    for (int k = 0; k < 2; ++k) {
        const RelayFigures& relay = stats.relays[static_cast<std::size_t>(k)];
        pages.Row(QStringLiteral("Relé %1 sepnuto:").arg(k + 1),
                  relay.known
                      ? QStringLiteral("%1, sepnutí: %2×").arg(DurationText(relay.onMs)).arg(relay.switchedOn)
                      : QStringLiteral("stav relé není v záznamu"));
    }
    for (int k = 0; k < 2; ++k) {
        const auto& limit = data.limits.alarm[static_cast<std::size_t>(k)];
        const auto kk = static_cast<std::size_t>(k);
        // All three values go in with one arg() call, which does not search the inserted text
        // again, so a file name containing "%1" in limitsFrom is printed as it is. The calls that
        // insert this text below keep to the same form.
        const QString where =
            QStringLiteral("mez %1, hystereze %2%3")
                .arg(limit ? Number(*limit) : none,
                     data.limits.hysteresis[kk] ? Number(*data.limits.hysteresis[kk]) : none,
                     data.limitsFrom.isEmpty() ? QString() : QStringLiteral(", ") + data.limitsFrom);
        // Three cases: no limit was given, only a lower and an upper bound of the time are known
        // (aboveUpToMs is set), or a single time is known.
        QString above = QStringLiteral("mez není zadána");
        if (limit && stats.aboveUpToMs)
            above =
                QStringLiteral("%1 až %2 (%3; přesně jen ze vzorků, pro toto období jsou jen souhrny minut)")
                    .arg(DurationText(stats.aboveMs[kk]), DurationText((*stats.aboveUpToMs)[kk]), where);
        else if (limit)
            above = QStringLiteral("%1 (%2)").arg(DurationText(stats.aboveMs[kk]), where);
        pages.Row(QStringLiteral("Nad mezí alarmu %1:").arg(k + 1), above);
    }
    // The share is taken of the time that has values, and with no such time it is 0 instead of a
    // division by zero. 30000 ms of 600000 ms gives "5,0 %".
    pages.Row(
        QStringLiteral("Podíl hodnot z dema:"),
        QStringLiteral("%1 %").arg(Number(stats.valueMs > 0 ? 100.0 * stats.demoMs / stats.valueMs : 0, 1)));
    pages.Row(QStringLiteral("Výpadky:"), QStringLiteral("%1, celkem %2")
                                              .arg(cz.toString(static_cast<qlonglong>(stats.outages.size())),
                                                   DurationText(stats.outageMs)));
    // The total above is printed even with no outages; the list only when there are some. Each row
    // checks for room by itself, so a long list runs on over the pages.
    if (!stats.outages.empty()) {
        pages.Heading(QStringLiteral("Výpadky"), 10);
        pages.Row(QStringLiteral("Začátek"), QStringLiteral("Délka a příčina"));
        for (const Outage& outage : stats.outages)
            pages.Row(ShownText(*data.series, outage.startMs),
                      QStringLiteral("%1  %2").arg(DurationText(outage.lengthMs),
                                                   OutageReasonText(outage.reason, data.series->knowsStops)));
    }
    for (const QString& note : data.series->notes)
        pages.Line(note);

    // The parameters stay together on one page.
    pages.Need(pages.LineHeight() * (PF::kParameterCount + 4));
    pages.Heading(QStringLiteral("Parametry přístroje"));
    if (!data.parameters) {
        pages.Line(QStringLiteral("Parametry nebyly načteny."));
    } else {
        for (int i = 0; i < PF::kParameterCount; ++i) {
            const auto parameter = static_cast<PF::Parameter>(i);
            // The instrument's password stays with whoever keeps the instrument.
            if (parameter == PF::Password)
                continue;
            // A parameter whose table was not read is left out of the list.
            const auto table = data.parameters->tables.find(PF::FieldOf(parameter).table);
            if (table == data.parameters->tables.end())
                continue;
            // The names are indexed by the parameter's enum value, so their order must match
            // PF::Parameter. A colon is added only where the name lacks one.
            QString name = data.naming.names[static_cast<std::size_t>(i)];
            if (!name.endsWith(u':'))
                name += u':';
            pages.Row(name, PF::ValueText(parameter, table->second, data.naming));
        }
    }

    // The gap comes before the check, so when the signature line moves to a new page it starts at
    // the top without the gap.
    pages.Space(3);
    pages.Need(pages.LineHeight() * 3);
    pages.Line(QStringLiteral(
        "Datum: ............................      Podpis: ........................................"));
    return pages.page;
}

} // namespace

// The counting run stands for the real one only while both have the same resolution, page layout
// and data. The missing total does not shift anything, because the footer's height is reserved
// whatever its text.
void PaintReport(QPagedPaintDevice& device, const ReportData& data)
{
    // The pages are counted on a throw-away document first, so that each page's foot says of how many.
    QBuffer discard;
    // The buffer is declared before the writer that uses it, and so outlives it.
    discard.open(QIODevice::WriteOnly);
    QPdfWriter counter(&discard);
    counter.setResolution(device.logicalDpiY());
    counter.setPageLayout(device.pageLayout());
    const int total = PaintPages(counter, data, 0);
    PaintPages(device, data, total);
}

// Paints into a neighbouring file, "a.pdf.part" for "a.pdf", and touches an existing report only
// once the new one has been written with some content. Being in the same folder, the file can be
// renamed without a copy to another volume.
void WriteReportPdf(const QString& fileName, const ReportData& data)
{
    const QString temporary = fileName + QStringLiteral(".part");
    {
        // Where the file cannot be made, why.
        QFile probe(temporary);
        if (!probe.open(QIODevice::WriteOnly)) {
            // Saved at once, since any later call may change errno before the message is put
            // together.
            const int error = errno;
            throw std::runtime_error(QStringLiteral("Protokol nelze uložit do souboru %1: %2")
                                         .arg(QDir::toNativeSeparators(fileName),
                                              WriteFailureReason(error, temporary, probe.errorString()))
                                         .toStdString());
        }
    }
    {
        // The inner block ends the writer, and with it closes the file, before the size is read
        // and the file renamed. The layout is computed from the viewport and font metrics, so the
        // resolution can change without touching PaintPages.
        QPdfWriter writer(temporary);
        writer.setTitle(QStringLiteral("Protokol o měření"));
        writer.setCreator(QStringLiteral("RK-35e"));
        writer.setResolution(300);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(18, 15, 15, 15), QPageLayout::Millimeter));
        PaintReport(writer, data);
    }
    QFile written(temporary);
    // The order of the tests matters: an empty result stops here before the old report is removed.
    // The removal is needed because QFile::rename does not overwrite an existing file.
    if (written.size() == 0 || (QFile::exists(fileName) && !QFile::remove(fileName)) ||
        !written.rename(fileName)) {
        QFile::remove(temporary);
        throw std::runtime_error(QStringLiteral("Protokol nelze uložit do souboru %1")
                                     .arg(QDir::toNativeSeparators(fileName))
                                     .toStdString());
    }
}

namespace
{

// The text is carried as UTF-8, so whoever catches the exception must decode it as such. As it
// never returns, callers need no value to go on with after it.
[[noreturn]] void Refuse(const QString& reason)
{
    throw std::runtime_error(reason.toStdString());
}

// The samples of the span of one instrument of the logger's database: the one asked for, or the
// only one there. Its address goes into the report.
ViewSeries ReadDatabaseInstrument(const ReportRequest& request, ReportData& data)
{
    const std::vector<DatabaseInstrument> instruments = ListDatabaseInstruments(request.record);
    ReportRequest::Instrument chosen;
    // An instrument asked for is taken without comparing it with the list; the list serves to pick
    // the only one or to name the choices in the refusal.
    if (request.instrument) {
        chosen = *request.instrument;
    } else if (instruments.size() == 1) {
        chosen = {instruments.front().bus, instruments.front().address};
    } else {
        QStringList names;
        for (const DatabaseInstrument& i : instruments)
            names << QStringLiteral("%1:%2").arg(i.bus).arg(i.address);
        Refuse(QStringLiteral("databáze obsahuje více přístrojů, zvolte jeden pomocí --instrument: %1")
                   .arg(names.join(QStringLiteral(", "))));
    }
    // A time above a typed limit needs the samples themselves where the file still has them.
    const bool limitsTyped = request.parameters || request.limits.alarm[0] || request.limits.alarm[1] ||
                             request.limits.hysteresis[0] || request.limits.hysteresis[1];
    // An open start means the epoch and an open end the largest time, so without a span the whole
    // record is asked for.
    ViewSeries series =
        ReadDatabaseSpan(request.record, chosen.bus, chosen.address, request.fromMs.value_or(0),
                         request.toMs.value_or(std::numeric_limits<std::int64_t>::max()), limitsTyped);
    // These are provisional: TakeParameters runs later and replaces both from the parameter file.
    // The address set below is kept.
    data.instrumentType = series.instrumentType;
    data.instrumentVersion = series.instrumentVersion;
    if (series.samples.empty())
        Refuse(QStringLiteral("v databázi nejsou vzorky přístroje %1:%2 v zadaném období")
                   .arg(chosen.bus)
                   .arg(chosen.address));
    data.address = QStringLiteral("%1 (sběrnice %2)").arg(chosen.address).arg(chosen.bus);
    return series;
}

// A CSV or text record comes back whole and leaves the report data untouched; only the database
// path narrows the span while reading and fills in the type, version and address. WriteReport cuts
// the span for all kinds afterwards.
ViewSeries ReadReportRecord(const ReportRequest& request, ReportData& data)
{
    switch (DetectRecordKind(request.record)) {
    case RecordKind::Csv:
        return ReadRecordCsv(request.record);
    case RecordKind::Text:
        return ReadRecordText(request.record, QLocale::system());
    case RecordKind::Database:
        break;
    }
    return ReadDatabaseInstrument(request, data);
}

// The instrument's type, version, address, parameters and alarm limits from a parameter file,
// named and shown as the parameter dialog has them.
void TakeParameters(const QString& fileName, ReportData& data)
{
    // The form is made only for its naming, which must be there before the file is loaded because
    // PF::Load takes it.
    const TFormParametry form;
    data.naming = form.Naming();
    const PF::Loaded loaded = PF::Load(fileName, data.naming);
    if (!loaded.contents)
        Refuse(QStringLiteral("soubor parametrů %1, řádek %2: %3")
                   .arg(QDir::toNativeSeparators(fileName))
                   .arg(loaded.error.line)
                   .arg(loaded.error.reason));
    data.parameters = loaded.contents;
    data.limits = LimitsFromParameters(*loaded.contents);
    data.limitsFrom = QStringLiteral("ze souboru %1").arg(QFileInfo(fileName).fileName());
    data.instrumentType = loaded.contents->deviceType;
    data.instrumentVersion = loaded.contents->deviceVersion;
    // An address already found in the database, which also names the bus, wins over the one in the
    // parameter file.
    if (data.address.isEmpty()) {
        const auto table = loaded.contents->tables.find(PF::FieldOf(PF::Address).table);
        if (table != loaded.contents->tables.end())
            data.address = PF::ValueText(PF::Address, table->second, data.naming);
    }
}

} // namespace

// The order of steps matters: the record is read before the parameters, so that TakeParameters can
// see whether an address is known, and typed limits come last, so that they win.
void WriteReport(const ReportRequest& request)
{
    ReportData data;
    ViewSeries series = ReadReportRecord(request, data);
    // Half of the integer range stands for an open end, so that the distance between the two
    // bounds still fits: 2^62 - 1 minus -2^62 is 2^63 - 1, exactly the largest value.
    KeepSpan(series, request.fromMs.value_or(std::numeric_limits<std::int64_t>::min() / 2),
             request.toMs.value_or(std::numeric_limits<std::int64_t>::max() / 2));
    // The calls of front() and back() below need at least one sample.
    if (series.samples.empty())
        Refuse(QStringLiteral("záznam %1 neobsahuje v zadaném období žádný vzorek")
                   .arg(QDir::toNativeSeparators(request.record)));
    // Only a pointer is stored, so the series must live until the PDF is written.
    data.series = &series;
    data.stepMs = SeriesStepMs(series);
    // A requested bound is kept even where the samples do not reach it: a request for 8:00 to
    // 10:00 with samples from 8:05 to 9:50 is reported as 8:00 to 10:00.
    data.fromMs = request.fromMs.value_or(series.samples.front().timeMs);
    data.toMs = request.toMs.value_or(series.samples.back().timeMs);
    data.source = QFileInfo(request.record).fileName();
    data.place = request.place;
    data.technician = request.technician;
    if (request.parameters)
        TakeParameters(*request.parameters, data);
    // Each typed value replaces only its own counterpart. With alarm 40 and hysteresis 2 from the
    // file and a typed alarm of 50, the report uses 50 and 2.
    for (std::size_t k = 0; k < 2; ++k) {
        if (request.limits.alarm[k])
            data.limits.alarm[k] = request.limits.alarm[k];
        if (request.limits.hysteresis[k])
            data.limits.hysteresis[k] = request.limits.hysteresis[k];
        if (request.limits.alarm[k] || request.limits.hysteresis[k])
            data.limitsFrom = QStringLiteral("zadané");
    }
    WriteReportPdf(request.out, data);
}
