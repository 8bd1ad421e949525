// The viewer's readers on real files, its trace against a plain polyline drawn by QPainter, and the
// measurement report as a reader meets it: the real program writes the PDF, the PDF tools read it,
// and the figures are checked against a computation of the test's own from the samples it wrote.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QPrinter>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <optional>
#include <random>

#include "parametryveltor02.h"
#include "prohlizec.h"
#include "protokol.h"
#include "recordplot.h"
#include "recordreaders.h"
#include "samplestore.h"

namespace
{

struct Written {
    int exitCode = -1;
    QString out, err;
};

Written RunTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(120000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

void WriteFile(const QString& name, const QByteArray& bytes)
{
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// One sample of the test's own record: what the test writes and what it expects back.
struct Row {
    int second;                  // from the start
    std::optional<double> value; // none: no reply
    bool relay1, relay2, demo;
};

// Two hours across midnight at one a second: a stop of the program of ten minutes, a minute
// without replies, five minutes of demo values, relays switching.
std::vector<Row> MakeRows()
{
    std::vector<Row> rows;
    for (int i = 0; i < 7200; ++i) {
        if (i >= 3000 && i < 3600)
            continue; // the program did not run
        Row row;
        row.second = i;
        if (i >= 5000 && i < 5060)
            row.value.reset();
        else
            row.value = std::round((20 + 10 * std::sin(i / 300.0)) * 100) / 100;
        row.relay1 = row.value && *row.value > 25;
        row.relay2 = row.value && i % 600 < 100;
        row.demo = i >= 1000 && i < 1300;
        rows.push_back(row);
    }
    return rows;
}

const QDateTime kStart(QDate(2026, 12, 13), QTime(23, 0, 0));

QByteArray CsvOf(const std::vector<Row>& rows)
{
    QByteArray csv = "\xEF\xBB\xBF";
    csv += QStringLiteral("Datum a čas;Hodnota;Relé 1;Relé 2;Zdroj\r\n").toUtf8();
    for (const Row& row : rows) {
        csv += kStart.addSecs(row.second).toString(Qt::ISODate).toLatin1() + ';';
        if (row.value) {
            // As the export writes a number: the shortest text, so 20,3 and 10, not 20,30 and 10,00.
            QByteArray number = QByteArray::number(*row.value, 'f', 2);
            while (number.endsWith('0'))
                number.chop(1);
            if (number.endsWith('.'))
                number.chop(1);
            csv += number.replace('.', ',');
        }
        csv += ';';
        csv += row.value ? (row.relay1 ? "1;" : "0;") : ";";
        csv += row.value ? (row.relay2 ? "1;" : "0;") : ";";
        csv += row.demo ? QByteArray("demo") : QStringLiteral("měřeno").toUtf8();
        csv += "\r\n";
    }
    return csv;
}

QString Duration(int seconds)
{
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600)
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString Czech(double value, int decimals = 2)
{
    return QLocale(QLocale::Czech).toString(value, 'f', decimals);
}

QString PdfText(const QString& pdf)
{
    Written text =
        RunTool(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    EXPECT_EQ(text.exitCode, 0) << text.err.toStdString();
    // The columns of a row stand apart on the page: one space between them is enough to read them.
    return text.out.replace(QRegularExpression(QStringLiteral("[ \\t]+")), QStringLiteral(" "));
}

bool HasTool(const char* name)
{
    return !QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty();
}

} // namespace

TEST(ViewerReport, FiguresOfTheReportAgreeWithTheSamples)
{
    if (!HasTool("pdftotext") || !HasTool("pdftoppm") || !HasTool("pdffonts"))
        GTEST_SKIP() << "poppler-utils (tools/deps) are not installed";
    QTemporaryDir dir;
    const std::vector<Row> rows = MakeRows();
    const QString csv = dir.filePath(QStringLiteral("zaznam.csv"));
    WriteFile(csv, CsvOf(rows));
    const QString pdf = dir.filePath(QStringLiteral("protokol.pdf"));
    const Written run =
        RunTool(QStringLiteral(RK35E_PROGRAM),
                {QStringLiteral("--report"), csv, QStringLiteral("--out"), pdf, QStringLiteral("--alarm1"),
                 QStringLiteral("25"), QStringLiteral("--hysteresis1"), QStringLiteral("1,5"),
                 QStringLiteral("--alarm2"), QStringLiteral("28.5"), QStringLiteral("--place"),
                 QStringLiteral("Kotelna K2"), QStringLiteral("--technician"), QStringLiteral("Jan Novák")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    // The test's own figures: every sample with a value stands for one second, the step.
    double minimum = 1e9, maximum = -1e9, sum = 0;
    int values = 0, relay1On = 0, relay2On = 0, switches1 = 0, switches2 = 0, above1 = 0, above2 = 0,
        demo = 0;
    std::optional<bool> last1, last2;
    for (const Row& row : rows) {
        if (!row.value)
            continue;
        ++values;
        minimum = std::min(minimum, *row.value);
        maximum = std::max(maximum, *row.value);
        sum += *row.value;
        relay1On += row.relay1;
        relay2On += row.relay2;
        switches1 += row.relay1 && last1 && !*last1;
        switches2 += row.relay2 && last2 && !*last2;
        last1 = row.relay1;
        last2 = row.relay2;
        above1 += *row.value > 25;
        above2 += *row.value > 28.5;
        demo += row.demo;
    }
    const QString text = PdfText(pdf);
    const auto expectLine = [&text](const QString& line) {
        EXPECT_TRUE(text.contains(line)) << "missing: " << line.toStdString() << "\nin:\n"
                                         << text.toStdString();
    };
    expectLine(QStringLiteral("Protokol o měření"));
    expectLine(QStringLiteral("Místo: Kotelna K2"));
    expectLine(QStringLiteral("Technik: Jan Novák"));
    expectLine(QStringLiteral("Období: 13.12.2026 23:00:00 – 14.12.2026 00:59:59"));
    expectLine(QStringLiteral("Počet vzorků: %1 (s hodnotou %2)").arg(rows.size()).arg(values));
    expectLine(QStringLiteral("Minimum: %1").arg(Czech(minimum)));
    expectLine(QStringLiteral("Maximum: %1").arg(Czech(maximum)));
    expectLine(QStringLiteral("Průměr: %1").arg(Czech(sum / values)));
    expectLine(QStringLiteral("Relé 1 sepnuto: %1, sepnutí: %2×").arg(Duration(relay1On)).arg(switches1));
    expectLine(QStringLiteral("Relé 2 sepnuto: %1, sepnutí: %2×").arg(Duration(relay2On)).arg(switches2));
    expectLine(QStringLiteral("Nad mezí alarmu 1: %1 (mez 25,00)").arg(Duration(above1)));
    expectLine(QStringLiteral("Nad mezí alarmu 2: %1 (mez 28,50)").arg(Duration(above2)));
    expectLine(QStringLiteral("Podíl hodnot z dema: %1 %").arg(Czech(100.0 * demo / values, 1)));
    // The stop from 23:50:00 for ten minutes, the silent minute from 00:23:20.
    expectLine(QStringLiteral("Výpadky: 2, celkem %1").arg(Duration(600 + 60)));
    expectLine(QStringLiteral("13.12.2026 23:50:00 0:10:00 bez záznamu (program neběžel)"));
    expectLine(QStringLiteral("14.12.2026 00:23:20 0:01:00 přístroj neodpovídal"));
    expectLine(QStringLiteral("Podpis:"));

    // Every font is embedded.
    const Written fonts = RunTool(QStringLiteral("pdffonts"), {pdf});
    const QStringList fontRows = fonts.out.split(u'\n', Qt::SkipEmptyParts).mid(2);
    ASSERT_FALSE(fontRows.isEmpty());
    for (const QString& row : fontRows)
        EXPECT_TRUE(row.contains(QStringLiteral(" yes "))) << row.toStdString();

    // The first page as a picture: the trace, the first relay's bars and the demo stretch are on it.
    const QString prefix = dir.filePath(QStringLiteral("strana"));
    ASSERT_EQ(
        RunTool(QStringLiteral("pdftoppm"),
                {QStringLiteral("-r"), QStringLiteral("60"), QStringLiteral("-png"), QStringLiteral("-f"),
                 QStringLiteral("1"), QStringLiteral("-l"), QStringLiteral("1"), pdf, prefix})
            .exitCode,
        0);
    const QStringList pages = QDir(dir.path()).entryList({QStringLiteral("strana*.png")});
    ASSERT_EQ(pages.size(), 1);
    const QImage page(dir.filePath(pages.first()));
    ASSERT_FALSE(page.isNull());
    int black = 0, red = 0, yellow = 0;
    for (int y = 0; y < page.height(); ++y) {
        for (int x = 0; x < page.width(); ++x) {
            const QColor c = page.pixelColor(x, y);
            black += c.red() < 60 && c.green() < 60 && c.blue() < 60;
            red += c.red() > 180 && c.green() < 60 && c.blue() < 60;
            yellow += c.red() > 240 && c.green() > 230 && c.blue() > 180 && c.blue() < 215;
        }
    }
    EXPECT_GT(black, 500);
    EXPECT_GT(red, 50);
    EXPECT_GT(yellow, 50);
}

// Every parameter by the dialog's name and shown value; the limits of the file drawn and counted.
TEST(ViewerReport, ParametersComeFromAParameterFile)
{
    if (!HasTool("pdftotext"))
        GTEST_SKIP() << "poppler-utils (tools/deps) are not installed";
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("zaznam.csv"));
    WriteFile(csv, CsvOf(MakeRows()));
    ParamFile::Contents contents;
    contents.deviceType = QStringLiteral("Veltor 02");
    contents.deviceVersion = QStringLiteral("V2.07");
    // Alarm 1 25.0, alarm 2 28.5, hysteresis 1 1.5, out 1 NOR, out 2 OR, relay 1 on at a fault,
    // hysteresis 2 0.5; range 0..100; Pt100, no compensation, 000,0, filter 3, password 12; address 17.
    contents.tables[10] = QByteArray::fromHex("41C80000 41E40000 3FC00000 01 00 01 3F000000");
    contents.tables[2] = QByteArray::fromHex("00000000 42C80000 00000000");
    contents.tables[3] = QByteArray::fromHex("06 00 01 03 000C");
    contents.tables[4] = QByteArray::fromHex("11");
    QString error;
    const TFormParametry form;
    const QString parameters = dir.filePath(QStringLiteral("pristroj.txt"));
    ASSERT_TRUE(ParamFile::Save(parameters, contents, form.Naming(), error)) << error.toStdString();
    const QString pdf = dir.filePath(QStringLiteral("protokol.pdf"));
    const Written run =
        RunTool(QStringLiteral(RK35E_PROGRAM), {QStringLiteral("--report"), csv, QStringLiteral("--out"), pdf,
                                                QStringLiteral("--parameters"), parameters});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    if (qEnvironmentVariableIsSet("VIEWER_REPORT"))
        QFile::copy(pdf, qEnvironmentVariable("VIEWER_REPORT"));
    const QString text = PdfText(pdf);
    for (const QString& line :
         {QStringLiteral("Typ přístroje: Veltor 02"), QStringLiteral("Verze software: V2.07"),
          QStringLiteral("Adresa na sběrnici: 17"), QStringLiteral("Alarm 1: 25,00"),
          QStringLiteral("Hystereze 1: 1,50"), QStringLiteral("Out 1: Při překročení zapne (NOR)"),
          QStringLiteral("Alarm 2: 28,50"), QStringLiteral("Hystereze 2: 0,50"),
          QStringLiteral("Out 2: Při překročení vypne (OR)"), QStringLiteral("Konec rozsahu: 100,00"),
          QStringLiteral("Heslo: 12"), QStringLiteral("Typ senzoru: Odporový Pt100"),
          QStringLiteral("Kompenzace: Bez kompenzace"), QStringLiteral("Desetinná tečka: 000,0"),
          QStringLiteral("Filtr: Filtr 3"), QStringLiteral("Adresa přístroje: 17"),
          QStringLiteral("Nad mezí alarmu 1:"), QStringLiteral("(mez 25,00)"), QStringLiteral("(mez 28,50)")})
        EXPECT_TRUE(text.contains(line)) << "missing: " << line.toStdString() << "\nin:\n"
                                         << text.toStdString();
}

// "Tisk..." paints the same pages on a printer: here one that prints into a PDF file.
TEST(ViewerReport, PrintedPagesAreTheReport)
{
    if (!HasTool("pdftotext"))
        GTEST_SKIP() << "poppler-utils (tools/deps) are not installed";
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("zaznam.csv"));
    WriteFile(csv, CsvOf(MakeRows()));
    const ViewSeries series = ReadRecordCsv(csv);
    ReportData data;
    data.series = &series;
    data.fromMs = series.samples.front().timeMs;
    data.toMs = series.samples.back().timeMs;
    data.technician = QStringLiteral("Jan Novák");
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setPageSize(QPageSize(QPageSize::A4));
    const QString pdf = dir.filePath(QStringLiteral("tisk.pdf"));
    printer.setOutputFileName(pdf);
    PaintReport(printer, data);
    const QString text = PdfText(pdf);
    for (const QString& line : {QStringLiteral("Protokol o měření"), QStringLiteral("Technik: Jan Novák"),
                                QStringLiteral("Minimum: 10,00"), QStringLiteral("Maximum: 30,00"),
                                QStringLiteral("Výpadky: 2, celkem 0:11:00"), QStringLiteral("Podpis:")})
        EXPECT_TRUE(text.contains(line)) << "missing: " << line.toStdString() << "\nin:\n"
                                         << text.toStdString();
}

TEST(ViewerReport, AnUnreadableRecordEndsWithItsLine)
{
    QTemporaryDir dir;
    const struct {
        const char* name;
        QByteArray bytes;
        QString expected;
    } cases[] = {
        {"spatny.csv",
         QStringLiteral("Datum a čas;Hodnota;Relé 1;Relé 2;Zdroj\r\n2026-12-13T10:00:00;1,5;0;1;měřeno\r\n"
                        "2026-12-13T10:00:01;x1,5;0;1;měřeno\r\n")
             .toUtf8(),
         QStringLiteral("řádek 3: neplatná hodnota \"x1,5\"")},
        {"cizi.txt", "hello world\r\n", QStringLiteral("řádek 1: řádek záznamu má tvar")},
        {"chybi.csv", {}, QStringLiteral("neexistuje")},
    };
    for (const auto& c : cases) {
        const QString file = dir.filePath(QString::fromLatin1(c.name));
        if (!c.bytes.isEmpty())
            WriteFile(file, c.bytes);
        const Written run =
            RunTool(QStringLiteral(RK35E_PROGRAM), {QStringLiteral("--report"), file, QStringLiteral("--out"),
                                                    dir.filePath(QStringLiteral("p.pdf"))});
        EXPECT_NE(run.exitCode, 0) << c.name;
        EXPECT_TRUE(run.err.contains(c.expected)) << c.name << ": " << run.err.toStdString();
        EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("p.pdf"))));
    }
}

TEST(ViewerReaders, TextRecordTakesItsDateFromTheHeaderAcrossMidnight)
{
    const QLocale czech(QLocale::Czech);
    const QByteArray withHeader = "Za\xE8\xE1tek m\xEC\xF8"
                                  "en\xED    13.12.2026     23:59:57\r\n"
                                  "23,46 ; 23:59:58\r\n23,51 ; 0:00:03\r\n-1,00 ; 23:59:59\r\n";
    const ViewSeries a = ParseRecordText(withHeader, QStringLiteral("a.txt"), czech, QDate(2030, 1, 1));
    ASSERT_EQ(a.samples.size(), 3u);
    EXPECT_EQ(a.samples[0].timeMs, WallMs(2026, 12, 13, 23, 59, 58));
    EXPECT_EQ(a.samples[1].timeMs, WallMs(2026, 12, 14, 0, 0, 3));
    // A time earlier than the one before is another midnight, even a day later.
    EXPECT_EQ(a.samples[2].timeMs, WallMs(2026, 12, 14, 23, 59, 59));
    EXPECT_FLOAT_EQ(a.samples[2].value, -1.0f);
    EXPECT_TRUE(a.notes.isEmpty());

    // Without a header the last line is of the day the file was written.
    const ViewSeries b = ParseRecordText("23,46 ; 23:59:58\r\n23,51 ; 00:00:03\r\n", QStringLiteral("b.txt"),
                                         czech, QDate(2026, 12, 14));
    ASSERT_EQ(b.samples.size(), 2u);
    EXPECT_EQ(b.samples[0].timeMs, WallMs(2026, 12, 13, 23, 59, 58));
    EXPECT_EQ(b.samples[1].timeMs, WallMs(2026, 12, 14, 0, 0, 3));
    EXPECT_FALSE(b.notes.isEmpty());

    try {
        ParseRecordText("23,46 ; 23:59:58\r\n23,51 ; 25:61:00\r\n", QStringLiteral("c.txt"), czech,
                        QDate(2026, 1, 1));
        FAIL() << "a bad time was taken";
    } catch (const RecordReadError& error) {
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QStringLiteral("c.txt, řádek 2")))
            << error.what();
    }
}

TEST(ViewerReaders, DatabaseIsReadWhileTheLoggerHoldsIt)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("samples.db"));
    Logger::SampleStore store(path.toStdString(), false);
    const std::int64_t start = QDateTime(QDate(2026, 7, 1), QTime(12, 0), Qt::LocalTime).toMSecsSinceEpoch();
    for (int i = 0; i < 100; ++i) {
        for (int address : {3, 7}) {
            Logger::Sample s;
            s.timeMs = start + i * 1000;
            s.bus = "ttyUSB0";
            s.address = address;
            s.state = i == 50 ? Logger::SampleState::NoReply : Logger::SampleState::Measured;
            if (i != 50)
                s.value = static_cast<float>(address * 100 + i);
            s.relay1 = i % 2 == 0;
            store.Insert(s);
        }
    }
    const auto instruments = ListDatabaseInstruments(path);
    ASSERT_EQ(instruments.size(), 2u);
    EXPECT_EQ(instruments[1].address, 7);
    EXPECT_EQ(instruments[1].samples, 100);
    const ViewSeries series =
        ReadDatabaseSeries(path, QStringLiteral("ttyUSB0"), 7, start + 10000, start + 60000);
    ASSERT_EQ(series.samples.size(), 51u);
    // Local summer time: two hours ahead of UTC in Prague.
    EXPECT_EQ(series.samples.front().timeMs, WallMs(2026, 7, 1, 12, 0, 10));
    EXPECT_FLOAT_EQ(series.samples.front().value, 710.0f);
    EXPECT_EQ(series.samples[40].source, ViewSample::NoReply);
    EXPECT_FALSE(series.samples[40].HasValue());

    // The logger goes on writing while the viewer holds its reading.
    Logger::Sample more;
    more.timeMs = start + 200000;
    more.bus = "ttyUSB0";
    more.address = 7;
    more.value = 1.0f;
    more.state = Logger::SampleState::Measured;
    EXPECT_NO_THROW(store.Insert(more));

    EXPECT_THROW(ListDatabaseInstruments(dir.filePath(QStringLiteral("none.db"))), RecordReadError);

    // The report of one instrument over a span given in local time, from the command line.
    if (!HasTool("pdftotext"))
        return;
    const QString pdf = dir.filePath(QStringLiteral("p.pdf"));
    const Written refused = RunTool(QStringLiteral(RK35E_PROGRAM),
                                    {QStringLiteral("--report"), path, QStringLiteral("--out"), pdf});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("--instrument: ttyUSB0:3, ttyUSB0:7")))
        << refused.err.toStdString();
    const Written run = RunTool(QStringLiteral(RK35E_PROGRAM),
                                {QStringLiteral("--report"), path, QStringLiteral("--out"), pdf,
                                 QStringLiteral("--instrument"), QStringLiteral("ttyUSB0:3"),
                                 QStringLiteral("--from"), QStringLiteral("2026-07-01T12:00:20"),
                                 QStringLiteral("--to"), QStringLiteral("2026-07-01T12:01:09")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QString text = PdfText(pdf);
    // Seconds 20..69 of address 3: values 320..369 but for the silent second 50. Relay 1 is on at the
    // 24 even seconds but 50, and switches on at each of them after the first.
    for (const QString& line :
         {QStringLiteral("Adresa na sběrnici: 3 (sběrnice ttyUSB0)"),
          QStringLiteral("Počet vzorků: 50 (s hodnotou 49)"), QStringLiteral("Minimum: 320,00"),
          QStringLiteral("Maximum: 369,00"),
          QStringLiteral("Průměr: %1").arg(Czech((320 + 369) * 50 / 2.0 / 49 - 350 / 49.0)),
          QStringLiteral("Relé 1 sepnuto: 0:00:24, sepnutí: 23×"),
          QStringLiteral("1.7.2026 12:00:50 0:00:01 přístroj neodpovídal")})
        EXPECT_TRUE(text.contains(line)) << "missing: " << line.toStdString() << "\nin:\n"
                                         << text.toStdString();
}

TEST(ViewerReaders, ReadingStopsWhenAsked)
{
    QByteArray csv = QStringLiteral("Datum a čas;Hodnota;Relé 1;Relé 2;Zdroj\r\n").toUtf8();
    for (int i = 0; i < 200000; ++i)
        csv += "2026-12-13T10:00:00;1,5;0;1;demo\r\n";
    int reports = 0;
    EXPECT_THROW(ParseRecordCsv(csv, QStringLiteral("a.csv"), [&reports](int) { return ++reports < 2; }),
                 RecordReadCancelled);
    EXPECT_EQ(reports, 2);
    int last = -1;
    const ViewSeries whole = ParseRecordCsv(csv, QStringLiteral("a.csv"), [&last](int permille) {
        last = permille;
        return true;
    });
    EXPECT_EQ(whole.samples.size(), 200000u);
    EXPECT_EQ(last, 1000);
}

// The viewer on the CSV the test wrote: the part between the markers saved again is the same lines,
// a zoom narrows the view and "Celý záznam" brings back all of it.
TEST(ViewerWindow, SelectionBetweenMarkersIsTheSameLinesOfTheExport)
{
    QTemporaryDir dir;
    const std::vector<Row> rows = MakeRows();
    const QByteArray bytes = CsvOf(rows);
    const QString csv = dir.filePath(QStringLiteral("zaznam.csv"));
    WriteFile(csv, bytes);
    QLocale::setDefault(QLocale(QLocale::Czech));
    TProhlizec viewer{ViewerContext{}};
    viewer.setAttribute(Qt::WA_DeleteOnClose, false);
    viewer.resize(1000, 640);
    viewer.show();
    ASSERT_TRUE(viewer.OpenFile(csv));
    ASSERT_EQ(viewer.plot->Series().size(), 1u);
    ASSERT_EQ(viewer.plot->Series().front().samples.size(), rows.size());
    // Two listed outages: the stop and the silent minute; and the demo stretch.
    EXPECT_EQ(viewer.lst_vypadky->count(), 3);

    const auto wall = [](int second) {
        const QDateTime t = kStart.addSecs(second);
        return WallMs(t.date().year(), t.date().month(), t.date().day(), t.time().hour(), t.time().minute(),
                      t.time().second());
    };
    viewer.plot->SetMarker(1, wall(2990)); // in either order
    viewer.plot->SetMarker(0, wall(3700));
    const QList<QByteArray> lines = bytes.split('\n');
    QByteArray expected = lines[0] + '\n';
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].second >= 2990 && rows[i].second <= 3700)
            expected += lines[static_cast<qsizetype>(i) + 1] + '\n';
    EXPECT_EQ(viewer.SelectionCsv().toStdString(), expected.toStdString());
    EXPECT_TRUE(viewer.lb_znacky->text().contains(QStringLiteral("Δt 0:11:50")))
        << viewer.lb_znacky->text().toStdString();

    const PlotView whole = viewer.plot->View();
    EXPECT_EQ(whole.fromMs, wall(0));
    EXPECT_EQ(whole.toMs, wall(7199));
    QWidget* plot = viewer.plot;
    const QPoint from(plot->width() / 3, plot->height() / 4), to(plot->width() / 2, plot->height() / 2);
    QTest::mousePress(plot, Qt::LeftButton, {}, from);
    QTest::mouseMove(plot, to);
    QTest::mouseRelease(plot, Qt::LeftButton, {}, to);
    const PlotView zoomed = viewer.plot->View();
    EXPECT_GT(zoomed.fromMs, whole.fromMs);
    EXPECT_LT(zoomed.toMs - zoomed.fromMs, (whole.toMs - whole.fromMs) / 3);
    EXPECT_LT(zoomed.high - zoomed.low, (whole.high - whole.low) / 2);
    viewer.mn_celyClick();
    EXPECT_EQ(viewer.plot->View().fromMs, whole.fromMs);
    EXPECT_EQ(viewer.plot->View().toMs, whole.toMs);

    if (qEnvironmentVariableIsSet("VIEWER_PICTURE"))
        viewer.grab().save(qEnvironmentVariable("VIEWER_PICTURE"));
    QLocale::setDefault(QLocale::c());
}

// The trace drawn from the kept points paints the pixels of a polyline through every value.
TEST(ViewerTrace, KeptPointsPaintAsTheFullPolyline)
{
    std::mt19937 random(24);
    std::normal_distribution<float> noise(0, 2);
    ViewSeries series;
    float value = 50;
    for (int i = 0; i < 40000; ++i) {
        value += noise(random);
        if (i % 7000 < 20)
            continue; // gaps
        ViewSample s;
        s.timeMs = WallMs(2026, 12, 13, 0, 0, 0) + i * 1000LL;
        s.value = i % 9000 == 5 ? std::numeric_limits<float>::quiet_NaN() : value;
        series.samples.push_back(s);
    }
    const QRect trend(40, 10, 700, 300);
    for (const PlotView& view :
         {PlotView{series.samples.front().timeMs, series.samples.back().timeMs, -200, 300},
          PlotView{series.samples[9000].timeMs, series.samples[12000].timeMs, 0, 100}}) {
        PlotPainter painter;
        std::vector<std::vector<QPoint>> kept, full;
        painter.TracePoints(series.samples, 1000, trend, view, kept, true);
        painter.TracePoints(series.samples, 1000, trend, view, full, false);
        ASSERT_EQ(kept.size(), full.size());
        std::size_t keptPoints = 0, fullPoints = 0;
        QImage a(800, 400, QImage::Format_RGB32), b(800, 400, QImage::Format_RGB32);
        a.fill(Qt::white);
        b.fill(Qt::white);
        for (auto [image, segments] : {std::pair{&a, &kept}, std::pair{&b, &full}}) {
            QPainter p(image);
            p.setPen(QPen(Qt::black, 1));
            for (const auto& segment : *segments) {
                if (segment.size() == 1)
                    p.drawPoint(segment.front());
                else
                    p.drawPolyline(segment.data(), static_cast<int>(segment.size()));
            }
        }
        for (std::size_t i = 0; i < kept.size(); ++i) {
            keptPoints += kept[i].size();
            fullPoints += full[i].size();
        }
        EXPECT_LT(keptPoints, fullPoints);
        EXPECT_TRUE(a == b) << "the kept points paint other pixels";
    }
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
