/*
 * Turns the program's arguments into a CommandLine and runs the two jobs that open no window.
 * Options holds the option objects, ReadCommandLine hands copies of them to the Qt parser and then
 * asks it for their values, and ReadReport turns the report's values into a ReportRequest. One
 * text, `refusal`, is both the reason and the sign of failure: while it is empty the arguments are
 * accepted. The same reading serves twice, early with `final` false, where it stays silent about
 * errors, and then under the application object, where errors are printed and give an exit status.
 * RunReport and RunCertificate turn exceptions into a message and a status. A caller must look at
 * exitStatus first, since a certificate may be set beside it.
 */
#include "commandline.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <cstdio>
#include <exception>

#include "kalibracnilist.h"
#include "recordseries.h"
#include "zoneclock.h"

namespace
{

constexpr int kRefusedCommandLine = 2; // the usual status of a command-line error
constexpr int kFailed = 1;             // a report that could not be written

void Print(std::FILE* stream, const QString& text)
{
    // The text goes out through fputs, not as a printf format, so a percent sign in a file name or
    // a message is printed as it stands. qPrintable's temporary bytes live until the call ends.
    std::fputs(qPrintable(text), stream);
    std::fflush(stream);
}

// The value's name does more than fill the help text: being non-empty, it makes the parser demand
// a value after the option. Names pass through Latin-1, so only the description, already a
// QString, may hold other characters.
QCommandLineOption Option(const char* name, const QString& description, const char* value)
{
    return QCommandLineOption(QString::fromLatin1(name), description, QString::fromLatin1(value));
}

// Every option, in the order --help lists them. A new option is one member here, one line in All()
// and its reading below.
struct Options {
    // Help and version are ordinary options without a value rather than the parser's built-in
    // ones, so that ReadCommandLine prints the answers itself and returns a status instead of
    // leaving the process.
    const QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit.")};
    const QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the program's version and exit.")};
    const QCommandLineOption settings =
        Option("settings",
               QStringLiteral("Keep the settings in the INI file FILE instead of the user's own store "
                              "(created when the program first saves)."),
               "FILE");

    // rk35e --report RECORD --out REPORT.pdf [...]
    const QCommandLineOption report =
        Option("report",
               QStringLiteral("Write the measurement report of RECORD (a CSV export, a text record or "
                              "the logger's database) as PDF without opening a window."),
               "RECORD");
    const QCommandLineOption out =
        Option("out", QStringLiteral("The PDF file of the report or the certificate."), "FILE");
    const QCommandLineOption instrument =
        Option("instrument", QStringLiteral("The database's instrument; needed when it holds more than one."),
               "BUS:ADDRESS");
    const QCommandLineOption from =
        Option("from", QStringLiteral("Start of the span, local time, as 2026-12-13T10:15:00."), "TIME");
    const QCommandLineOption to = Option("to", QStringLiteral("End of the span, local time."), "TIME");
    const QCommandLineOption parameters = Option(
        "parameters",
        QStringLiteral("A parameter file: the instrument's type, version, parameters and alarm limits."),
        "FILE");
    const QCommandLineOption alarm1 =
        Option("alarm1", QStringLiteral("Alarm limit 1 (over the parameter file's)."), "V");
    const QCommandLineOption hysteresis1 = Option("hysteresis1", QStringLiteral("Hysteresis 1."), "V");
    const QCommandLineOption alarm2 = Option("alarm2", QStringLiteral("Alarm limit 2."), "V");
    const QCommandLineOption hysteresis2 = Option("hysteresis2", QStringLiteral("Hysteresis 2."), "V");
    const QCommandLineOption place = Option("place", QStringLiteral("The place the report names."), "TEXT");
    const QCommandLineOption technician =
        Option("technician", QStringLiteral("The technician's name."), "TEXT");

    // rk35e --certificate RESULTS --out CERT.pdf
    const QCommandLineOption certificate =
        Option("certificate",
               QStringLiteral("Write the calibration certificate of the results file RESULTS (kept beside "
                              "each certificate) as PDF without opening a window."),
               "RESULTS");

    // The parser gets copies and is later asked by option name, so the members of Options stay
    // usable as keys. A member left out here would be refused as an unknown option when a user
    // gives it.
    QList<QCommandLineOption> All() const
    {
        QList<QCommandLineOption> all{help, version, settings};
        all << report << out << instrument << from << to << parameters;
        all << alarm1 << hysteresis1 << alarm2 << hysteresis2 << place << technician << certificate;
        return all;
    }
};

// The real time of a local time of the span: a date with a time, or a date alone for its midnight.
// Where the clock shows that time twice, the span's start takes the first pass and its end the
// second, so that the span holds both.
std::optional<std::int64_t> RealTime(const QString& text, bool end)
{
    // A bare date such as 2026-12-13 is ten characters long; if the first reading does not accept
    // it, it is read as a date and given 00:00. Text that neither way can read gives nullopt,
    // which ReadReport turns into a refusal.
    QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    if (!time.isValid() && text.size() == 10)
        time = QDateTime(QDate::fromString(text, Qt::ISODate), QTime(0, 0));
    if (!time.isValid())
        return std::nullopt;
    // The time is taken apart into its calendar and clock fields because ZoneClock, not QDateTime,
    // decides which real moment they mean.
    const QDate d = time.date();
    const QTime t = time.time();
    const std::int64_t wallMs =
        WallMs(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec());
    ZoneClock zone;
    // For the span's end the search starts one millisecond after the first pass, so that it can
    // find the second one; on an ordinary day there is none and value_or falls back to the first.
    const std::int64_t first = zone.FirstPass(wallMs);
    return end ? zone.Forward(wallMs, first + 1).value_or(first) : first;
}

// The report's options, or the reason why their values cannot be used.
std::optional<ReportRequest> ReadReport(const QCommandLineParser& parser, const Options& options,
                                        QString& refusal)
{
    // Fields whose option is absent keep their empty state, so that whoever uses the request can
    // tell "not given" from a given value. The first bad value ends the reading, and its reason is
    // left in `refusal`.
    ReportRequest request;
    request.record = parser.value(options.report);
    if (!parser.isSet(options.out)) {
        refusal = QStringLiteral("chybí --out SOUBOR.pdf");
        return std::nullopt;
    }
    request.out = parser.value(options.out);
    // Both ends of the span share one loop; comparing the option's address with that of `to` tells
    // RealTime which end it is reading. Either end may be missing, and its time then stays unset.
    for (const auto& [option, time] :
         {std::pair{&options.from, &request.fromMs}, {&options.to, &request.toMs}}) {
        if (!parser.isSet(*option))
            continue;
        *time = RealTime(parser.value(*option), option == &options.to);
        if (!*time) {
            refusal = QStringLiteral("neplatný čas --%1 \"%2\" (očekáváno 2026-12-13T10:15:00)")
                          .arg(option->names().first(), parser.value(*option));
            return std::nullopt;
        }
    }
    if (parser.isSet(options.instrument)) {
        const QString name = parser.value(options.instrument);
        // The last colon divides the name, so a bus name may hold colons itself: "a:b:35" gives
        // bus "a:b" and address 35. A colon at position 0 (no bus name) or none at all (-1) skips
        // the conversion, leaves `ok` false and is refused.
        const qsizetype colon = name.lastIndexOf(u':');
        bool ok = false;
        const int address = colon > 0 ? name.mid(colon + 1).toInt(&ok) : -1;
        if (!ok) {
            refusal = QStringLiteral("--instrument má tvar SBĚRNICE:ADRESA, ne \"%1\"").arg(name);
            return std::nullopt;
        }
        request.instrument = ReportRequest::Instrument{name.left(colon), address};
    }
    if (parser.isSet(options.parameters))
        request.parameters = parser.value(options.parameters);
    // Each option is paired with the place its number goes to; index 0 belongs to alarm 1 and
    // index 1 to alarm 2.
    const std::pair<const QCommandLineOption*, std::optional<float>*> limits[] = {
        {&options.alarm1, &request.limits.alarm[0]},
        {&options.hysteresis1, &request.limits.hysteresis[0]},
        {&options.alarm2, &request.limits.alarm[1]},
        {&options.hysteresis2, &request.limits.hysteresis[1]}};
    for (const auto& [option, limit] : limits) {
        if (!parser.isSet(*option))
            continue;
        bool ok = false;
        // A decimal comma is taken as well as a point: "12,5" becomes "12.5" and reads as 12.5. A
        // number with both, as "1.234,5", turns into "1.234.5" and is refused.
        const float value = QString(parser.value(*option)).replace(u',', u'.').toFloat(&ok);
        if (!ok) {
            refusal = QStringLiteral("neplatné číslo --%1 \"%2\"")
                          .arg(option->names().first(), parser.value(*option));
            return std::nullopt;
        }
        *limit = value;
    }
    // An option that was not given yields an empty text here, so neither of these can fail.
    request.place = parser.value(options.place);
    request.technician = parser.value(options.technician);
    return request;
}

} // namespace

CommandLine ReadCommandLine(const QStringList& arguments, bool final)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Service program for the Veltor 02 panel indicator on a serial bus: measures, draws a trend,\n"
        "keeps a record, and reads and writes the instrument's parameters; with --report it writes\n"
        "the measurement report of a record without a window."));
    const Options options;
    parser.addOptions(options.All());

    CommandLine line;
    // first() must not be called on an empty list, hence the fixed name as a fallback.
    const QString program =
        arguments.isEmpty() ? QStringLiteral("rk35e") : QFileInfo(arguments.first()).fileName();
    QString refusal;
    // parse() reports errors by its result, whereas process() would print them and end the
    // program; the early reading depends on this to pass over the window system's options. For a
    // missing value the option is cut out from between the single quotes of the parser's text,
    // giving for example --out.
    if (!parser.parse(arguments)) {
        // The parser's own texts are English: the two it gives, in Czech.
        const QString missing = parser.errorText().section(u'\'', 1, 1);
        if (!parser.unknownOptionNames().isEmpty())
            refusal = QStringLiteral("neznámý přepínač \"%1\"").arg(parser.unknownOptionNames().first());
        else
            refusal = missing.isEmpty() ? parser.errorText()
                                        : QStringLiteral("za přepínačem %1 chybí hodnota").arg(missing);
    } else {
        // A file's value that is the next option: the file was left out.
        for (const auto& [option, what] : {std::pair{&options.report, "soubor záznamu"},
                                           {&options.out, "soubor PDF"},
                                           {&options.certificate, "soubor výsledků"}})
            if (refusal.isEmpty() && parser.isSet(*option) && parser.value(*option).startsWith(u'-'))
                refusal = QStringLiteral("za přepínačem --%1 chybí %2")
                              .arg(option->names().first(), QString::fromUtf8(what));
        // Comes after the check of file values, so that the more telling reason is kept. With
        // "--report --out r.pdf" the parser takes --out as the record and leaves r.pdf over; the
        // user is told that the record is missing, not that r.pdf was unexpected.
        if (refusal.isEmpty() && !parser.positionalArguments().isEmpty())
            refusal = QStringLiteral("nečekaný argument \"%1\"").arg(parser.positionalArguments().first());
    }

    // A refusal outranks every answer below, --help included. In the early reading it is not
    // reported, but a report or certificate that was asked for is still marked, so that main takes
    // the path without a display.
    if (!refusal.isEmpty()) {
        if (final) {
            Print(stderr, QStringLiteral("%1: %2\nPřepínače vypíše '%1 --help'.\n").arg(program, refusal));
            line.exitStatus = kRefusedCommandLine;
        } else if (parser.isSet(options.report)) {
            line.report = ReportRequest{}; // read again once the window system has taken its options
        } else if (parser.isSet(options.certificate)) {
            line.certificate = CommandLine::Certificate{};
        }
        return line;
    }
    if (parser.isSet(options.help)) {
        // The usage line names the program as it was called, with or without an application object.
        const QString text = parser.helpText();
        Print(stdout,
              QStringLiteral("Usage: %1 [options]").arg(program) + text.mid(text.indexOf(QLatin1Char('\n'))));
        line.exitStatus = 0;
    } else if (parser.isSet(options.version)) {
        // Both values are static and are set by main beforehand, so they can be read before an
        // application object exists.
        Print(stdout, QStringLiteral("%1 %2\n").arg(QCoreApplication::applicationName(),
                                                    QCoreApplication::applicationVersion()));
        line.exitStatus = 0;
    } else if (parser.isSet(options.report)) {
        if (!final) {
            line.report = ReportRequest{};
        } else if (line.report = ReadReport(parser, options, refusal); !line.report) {
            Print(stderr, QStringLiteral("%1: %2\n").arg(program, refusal));
            line.exitStatus = kFailed;
        }
    } else if (parser.isSet(options.certificate)) {
        // In the early reading the two values may still be incomplete, which does no harm because
        // main uses this object just as a mark. The missing --out is therefore refused in the
        // final reading alone.
        line.certificate =
            CommandLine::Certificate{parser.value(options.certificate), parser.value(options.out)};
        if (final && line.certificate->out.isEmpty()) {
            Print(stderr, QStringLiteral("%1: chybí --out SOUBOR.pdf\n").arg(program));
            line.exitStatus = kFailed;
        }
    } else if (parser.isSet(options.settings)) {
        // Reached when neither a report nor a certificate is asked for, so --settings has no
        // effect beside them. The path is made absolute now, against the current directory of the
        // start, and keeps its meaning if that directory changes later.
        line.settingsFile = QFileInfo(parser.value(options.settings)).absoluteFilePath();
    }
    return line;
}

int RunReport(const ReportRequest& request)
{
    try {
        WriteReport(request);
        return 0;
    } catch (const std::exception& error) {
        Print(stderr, QStringLiteral("rk35e: %1\n").arg(QString::fromStdString(error.what())));
        return kFailed;
    }
}

int RunCertificate(const CommandLine::Certificate& request)
{
    try {
        // The results are read before the writer is entered, so an exception from reading ends the
        // job before any writing of the PDF begins.
        WriteCertificatePdf(request.out, ReadResultsFile(request.results));
        return 0;
    } catch (const std::exception& error) {
        Print(stderr, QStringLiteral("rk35e: %1\n").arg(QString::fromUtf8(error.what())));
        return kFailed;
    }
}
