#include "protokol.h"

#include <QBuffer>
#include <QCommandLineParser>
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
#include <stdexcept>

#include "parametryveltor02.h"
#include "recordreaders.h"
#include "recordstats.h"
#include "wholefile.h"
#include "zoneclock.h"

namespace
{

namespace PF = ParamFile;

std::optional<float> TableFloat(const PF::Contents& contents, PF::Parameter parameter)
{
    const PF::Field& field = PF::FieldOf(parameter);
    const auto table = contents.tables.find(field.table);
    if (table == contents.tables.end() || table->second.size() < field.offset + 4)
        return std::nullopt;
    const quint32 bits = qFromBigEndian<quint32>(table->second.constData() + field.offset);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Lays out text down the pages and starts a new page where the next block does not fit.
class Pages
{
public:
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
    int LineHeight() const { return p.fontMetrics().lineSpacing(); }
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
    QRect Block(int height)
    {
        Need(height);
        const QRect block(area.left(), y, area.width(), height);
        y += height;
        return block;
    }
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

QString Number(double value, int decimals = 2)
{
    return QLocale(QLocale::Czech).toString(value, 'f', decimals);
}

} // namespace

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
    const CzechNumbers czech;
    QPainter painter(&device);
    Pages pages(device, painter, total);
    const QLocale cz(QLocale::Czech);
    const auto& samples = data.series->samples;
    const auto [first, last] = SampleRange(samples, data.fromMs, data.toMs);
    const RecordStatistics stats =
        ComputeStatistics(samples, first, last, {data.limits.alarm[0], data.limits.alarm[1]}, data.stepMs);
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
    pages.Row(QStringLiteral("Protokol vytvořen:"),
              (data.madeAt.isValid() ? data.madeAt : QDateTime::currentDateTime())
                  .toString(QStringLiteral("d.M.yyyy HH:mm:ss")));

    // The trend of the span, as the viewer draws it.
    pages.Heading(QStringLiteral("Průběh"));
    {
        const int height = pages.area.width() * 11 / 20;
        const QRect block = pages.Block(height);
        std::vector<ViewSeries> one{*data.series};
        KeepSpan(one.front(), data.fromMs, data.toMs);
        PlotContent content;
        content.series = &one;
        content.stepMs = {data.stepMs};
        content.limits = data.limits;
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
        pages.Row(
            QStringLiteral("Nad mezí alarmu %1:").arg(k + 1),
            limit ? QStringLiteral("%1 (mez %2, hystereze %3%4)")
                        .arg(DurationText(stats.aboveMs[static_cast<std::size_t>(k)]), Number(*limit),
                             data.limits.hysteresis[static_cast<std::size_t>(k)]
                                 ? Number(*data.limits.hysteresis[static_cast<std::size_t>(k)])
                                 : none,
                             data.limitsFrom.isEmpty() ? QString() : QStringLiteral(", ") + data.limitsFrom)
                  : QStringLiteral("mez není zadána"));
    }
    pages.Row(
        QStringLiteral("Podíl hodnot z dema:"),
        QStringLiteral("%1 %").arg(Number(stats.valueMs > 0 ? 100.0 * stats.demoMs / stats.valueMs : 0, 1)));
    pages.Row(QStringLiteral("Výpadky:"), QStringLiteral("%1, celkem %2")
                                              .arg(cz.toString(static_cast<qlonglong>(stats.outages.size())),
                                                   DurationText(stats.outageMs)));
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
            const auto table = data.parameters->tables.find(PF::FieldOf(parameter).table);
            if (table == data.parameters->tables.end())
                continue;
            QString name = data.naming.names[static_cast<std::size_t>(i)];
            if (!name.endsWith(u':'))
                name += u':';
            pages.Row(name, PF::ValueText(parameter, table->second, data.naming));
        }
    }

    pages.Space(3);
    pages.Need(pages.LineHeight() * 3);
    pages.Line(QStringLiteral(
        "Datum: ............................      Podpis: ........................................"));
    return pages.page;
}

} // namespace

void PaintReport(QPagedPaintDevice& device, const ReportData& data)
{
    // The pages are counted on a throw-away document first, so that each page's foot says of how many.
    QBuffer discard;
    discard.open(QIODevice::WriteOnly);
    QPdfWriter counter(&discard);
    counter.setResolution(device.logicalDpiY());
    counter.setPageLayout(device.pageLayout());
    const int total = PaintPages(counter, data, 0);
    PaintPages(device, data, total);
}

void WriteReportPdf(const QString& fileName, const ReportData& data)
{
    const QString temporary = fileName + QStringLiteral(".part");
    {
        // Where the file cannot be made, why.
        QFile probe(temporary);
        if (!probe.open(QIODevice::WriteOnly)) {
            const int error = errno;
            throw std::runtime_error(QStringLiteral("Protokol nelze uložit do souboru %1: %2")
                                         .arg(QDir::toNativeSeparators(fileName),
                                              WriteFailureReason(error, temporary, probe.errorString()))
                                         .toStdString());
        }
    }
    {
        QPdfWriter writer(temporary);
        writer.setTitle(QStringLiteral("Protokol o měření"));
        writer.setCreator(QStringLiteral("RK-35e"));
        writer.setResolution(300);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(18, 15, 15, 15), QPageLayout::Millimeter));
        PaintReport(writer, data);
    }
    QFile written(temporary);
    if (written.size() == 0 || (QFile::exists(fileName) && !QFile::remove(fileName)) ||
        !written.rename(fileName)) {
        QFile::remove(temporary);
        throw std::runtime_error(QStringLiteral("Protokol nelze uložit do souboru %1")
                                     .arg(QDir::toNativeSeparators(fileName))
                                     .toStdString());
    }
}

bool AsksForReport(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--report") == 0 || std::strncmp(argv[i], "--report=", 9) == 0)
            return true;
    return false;
}

int RunReportCommand(const QStringList& arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption report(QStringLiteral("report"), QStringLiteral("Record"),
                                    QStringLiteral("FILE"));
    const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("PDF"), QStringLiteral("FILE"));
    const QCommandLineOption instrument(QStringLiteral("instrument"), QStringLiteral("Bus and address"),
                                        QStringLiteral("BUS:ADDRESS"));
    const QCommandLineOption from(QStringLiteral("from"), QStringLiteral("Start"), QStringLiteral("TIME"));
    const QCommandLineOption to(QStringLiteral("to"), QStringLiteral("End"), QStringLiteral("TIME"));
    const QCommandLineOption parameters(QStringLiteral("parameters"), QStringLiteral("Parameter file"),
                                        QStringLiteral("FILE"));
    const QCommandLineOption place(QStringLiteral("place"), QStringLiteral("Place"), QStringLiteral("TEXT"));
    const QCommandLineOption technician(QStringLiteral("technician"), QStringLiteral("Name"),
                                        QStringLiteral("TEXT"));
    QList<QCommandLineOption> limitOptions;
    for (const char* name : {"alarm1", "hysteresis1", "alarm2", "hysteresis2"})
        limitOptions << QCommandLineOption(QString::fromLatin1(name), QStringLiteral("Limit"),
                                           QStringLiteral("V"));
    parser.addOptions({report, out, instrument, from, to, parameters, place, technician});
    parser.addOptions(limitOptions);
    const auto fail = [](const QString& message) {
        std::fputs(qPrintable(QStringLiteral("rk35e: %1\n").arg(message)), stderr);
        return 1;
    };
    if (!parser.parse(arguments)) {
        // The parser's own texts are English: the two it gives, in Czech.
        if (!parser.unknownOptionNames().isEmpty())
            return fail(QStringLiteral("neznámý přepínač \"%1\"").arg(parser.unknownOptionNames().first()));
        const QString missing = parser.errorText().section(u'\'', 1, 1);
        return fail(missing.isEmpty() ? parser.errorText()
                                      : QStringLiteral("za přepínačem %1 chybí hodnota").arg(missing));
    }
    // An option's value that is the next option: the value was left out.
    for (const QCommandLineOption* option : {&report, &out}) {
        if (parser.isSet(*option) && parser.value(*option).startsWith(QStringLiteral("--")))
            return fail(QStringLiteral("za přepínačem --%1 chybí %2")
                            .arg(option->names().first(), option == &report ? QStringLiteral("soubor záznamu")
                                                                            : QStringLiteral("soubor PDF")));
    }
    if (!parser.isSet(out))
        return fail(QStringLiteral("chybí --out SOUBOR.pdf"));
    // Local times of the clock; where it shows one twice, --from takes the first pass and --to the
    // second, so that the span holds both.
    ZoneClock zone;
    const auto parseTime = [&zone](const QString& text, std::int64_t& realMs, bool last) {
        QDateTime time = QDateTime::fromString(text, Qt::ISODate);
        if (!time.isValid() && text.size() == 10)
            time = QDateTime(QDate::fromString(text, Qt::ISODate), QTime(0, 0));
        if (!time.isValid())
            return false;
        const QDate d = time.date();
        const QTime t = time.time();
        const std::int64_t wallMs =
            WallMs(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec());
        realMs = zone.FirstPass(wallMs);
        if (last)
            realMs = zone.Forward(wallMs, realMs + 1).value_or(realMs);
        return true;
    };
    std::int64_t fromMs = std::numeric_limits<std::int64_t>::min() / 2;
    std::int64_t toMs = std::numeric_limits<std::int64_t>::max() / 2;
    if (parser.isSet(from) && !parseTime(parser.value(from), fromMs, false))
        return fail(QStringLiteral("neplatný čas --from \"%1\" (očekáváno 2026-12-13T10:15:00)")
                        .arg(parser.value(from)));
    if (parser.isSet(to) && !parseTime(parser.value(to), toMs, true))
        return fail(
            QStringLiteral("neplatný čas --to \"%1\" (očekáváno 2026-12-13T10:15:00)").arg(parser.value(to)));

    try {
        const QString fileName = parser.value(report);
        ViewSeries series;
        ReportData data;
        switch (DetectRecordKind(fileName)) {
        case RecordKind::Csv:
            series = ReadRecordCsv(fileName);
            break;
        case RecordKind::Text:
            series = ReadRecordText(fileName, QLocale::system());
            break;
        case RecordKind::Database: {
            const std::vector<DatabaseInstrument> instruments = ListDatabaseInstruments(fileName);
            QString bus;
            int address = -1;
            if (parser.isSet(instrument)) {
                const QString name = parser.value(instrument);
                const qsizetype colon = name.lastIndexOf(u':');
                bool ok = false;
                address = colon > 0 ? name.mid(colon + 1).toInt(&ok) : -1;
                if (!ok)
                    return fail(QStringLiteral("--instrument má tvar SBĚRNICE:ADRESA, ne \"%1\"").arg(name));
                bus = name.left(colon);
            } else if (instruments.size() == 1) {
                bus = instruments.front().bus;
                address = instruments.front().address;
            } else {
                QStringList names;
                for (const DatabaseInstrument& i : instruments)
                    names << QStringLiteral("%1:%2").arg(i.bus).arg(i.address);
                return fail(
                    QStringLiteral("databáze obsahuje více přístrojů, zvolte jeden pomocí --instrument: %1")
                        .arg(names.join(QStringLiteral(", "))));
            }
            series = ReadDatabaseSeries(fileName, bus, address, parser.isSet(from) ? fromMs : 0,
                                        parser.isSet(to) ? toMs : std::numeric_limits<std::int64_t>::max());
            if (series.samples.empty())
                return fail(QStringLiteral("v databázi nejsou vzorky přístroje %1:%2 v zadaném období")
                                .arg(bus)
                                .arg(address));
            data.address = QStringLiteral("%1 (sběrnice %2)").arg(address).arg(bus);
            break;
        }
        }
        KeepSpan(series, fromMs, toMs);
        if (series.samples.empty())
            return fail(QStringLiteral("záznam %1 neobsahuje v zadaném období žádný vzorek")
                            .arg(QDir::toNativeSeparators(fileName)));
        data.series = &series;
        data.stepMs = NominalStepMs(series.samples);
        data.fromMs = parser.isSet(from) ? fromMs : series.samples.front().timeMs;
        data.toMs = parser.isSet(to) ? toMs : series.samples.back().timeMs;
        data.source = QFileInfo(fileName).fileName();
        data.place = parser.value(place);
        data.technician = parser.value(technician);
        if (parser.isSet(parameters)) {
            // The names and the shown values as the parameter dialog has them.
            const TFormParametry form;
            data.naming = form.Naming();
            const PF::Loaded loaded = PF::Load(parser.value(parameters), data.naming);
            if (!loaded.contents)
                return fail(QStringLiteral("soubor parametrů %1, řádek %2: %3")
                                .arg(QDir::toNativeSeparators(parser.value(parameters)))
                                .arg(loaded.error.line)
                                .arg(loaded.error.reason));
            data.parameters = loaded.contents;
            data.limits = LimitsFromParameters(*loaded.contents);
            data.limitsFrom =
                QStringLiteral("ze souboru %1").arg(QFileInfo(parser.value(parameters)).fileName());
            data.instrumentType = loaded.contents->deviceType;
            data.instrumentVersion = loaded.contents->deviceVersion;
            if (data.address.isEmpty()) {
                const auto table = loaded.contents->tables.find(PF::FieldOf(PF::Address).table);
                if (table != loaded.contents->tables.end())
                    data.address = PF::ValueText(PF::Address, table->second, data.naming);
            }
        }
        for (int k = 0; k < 4; ++k) {
            if (!parser.isSet(limitOptions[k]))
                continue;
            bool ok = false;
            const float value = QString(parser.value(limitOptions[k])).replace(u',', u'.').toFloat(&ok);
            if (!ok)
                return fail(QStringLiteral("neplatné číslo --%1 \"%2\"")
                                .arg(limitOptions[k].names().first(), parser.value(limitOptions[k])));
            (k % 2 == 0 ? data.limits.alarm : data.limits.hysteresis)[static_cast<std::size_t>(k / 2)] =
                value;
            data.limitsFrom = QStringLiteral("zadané");
        }
        WriteReportPdf(parser.value(out), data);
    } catch (const std::exception& error) {
        return fail(QString::fromStdString(error.what()));
    }
    return 0;
}
