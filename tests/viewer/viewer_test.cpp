// The viewer's readers on real files, its trace against a plain polyline drawn by QPainter, and the
// measurement report as a reader meets it: the real program writes the PDF, the PDF tools read it,
// and the figures are checked against a computation of the test's own from the samples it wrote.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QPrinter>
#include <QProcess>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <array>
#include <cmath>
#include <ctime>
#include <functional>
#include <optional>
#include <random>

#include "messages.h"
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
// without replies, five minutes of demo values, relays switching, stretches of values exactly on
// each alarm limit.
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
        else if (i >= 6000 && i < 6037)
            row.value = 25; // on the first alarm limit: not above it
        else if (i >= 6100 && i < 6141)
            row.value = 28.5; // on the second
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

// 1.7.2026 12:00 local time, as the logger stores it (UTC).
std::int64_t JulyNoonMs()
{
    return QDateTime(QDate(2026, 7, 1), QTime(12, 0), Qt::LocalTime).toMSecsSinceEpoch();
}

// A hundred seconds of instruments 3 and 7 on one bus from JulyNoonMs(), measured; shape sets each
// sample's value, state and relays.
void InsertTwoInstruments(Logger::SampleStore& store,
                          const std::function<void(Logger::Sample&, int second, int address)>& shape)
{
    for (int i = 0; i < 100; ++i) {
        for (int address : {3, 7}) {
            Logger::Sample s;
            s.timeMs = JulyNoonMs() + i * 1000;
            s.bus = "ttyUSB0";
            s.address = address;
            s.state = Logger::SampleState::Measured;
            shape(s, i, address);
            store.Insert(s);
        }
    }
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
    int minimumAt = 0, maximumAt = 0;
    int values = 0, relay1On = 0, relay2On = 0, switches1 = 0, switches2 = 0, above1 = 0, above2 = 0,
        demo = 0;
    std::optional<bool> last1, last2;
    for (const Row& row : rows) {
        if (!row.value)
            continue;
        ++values;
        // Of values that tie, the first one's time is reported.
        if (*row.value < minimum) {
            minimum = *row.value;
            minimumAt = row.second;
        }
        if (*row.value > maximum) {
            maximum = *row.value;
            maximumAt = row.second;
        }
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
    // Counts with the Czech thousands separator (a space, here "7 140").
    const auto thousands = [](std::size_t n) {
        return n >= 1000 ? QStringLiteral("%1 %2").arg(n / 1000).arg(n % 1000, 3, 10, QLatin1Char('0'))
                         : QString::number(n);
    };
    expectLine(QStringLiteral("Počet vzorků: %1 (s hodnotou %2)")
                   .arg(thousands(rows.size()), thousands(static_cast<std::size_t>(values))));
    expectLine(QStringLiteral("Protokol o měření – strana 1 z 2"));
    expectLine(QStringLiteral("Protokol o měření – strana 2 z 2"));
    expectLine(QStringLiteral("Protokol vytvořen: %1")
                   .arg(QDate::currentDate().toString(QStringLiteral("d.M.yyyy"))));
    const auto at = [](int second) {
        return kStart.addSecs(second).toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
    };
    expectLine(QStringLiteral("Minimum: %1 (%2)").arg(Czech(minimum), at(minimumAt)));
    expectLine(QStringLiteral("Maximum: %1 (%2)").arg(Czech(maximum), at(maximumAt)));
    expectLine(QStringLiteral("Průměr: %1").arg(Czech(sum / values)));
    expectLine(QStringLiteral("Relé 1 sepnuto: %1, sepnutí: %2×").arg(Duration(relay1On)).arg(switches1));
    expectLine(QStringLiteral("Relé 2 sepnuto: %1, sepnutí: %2×").arg(Duration(relay2On)).arg(switches2));
    expectLine(
        QStringLiteral("Nad mezí alarmu 1: %1 (mez 25,00, hystereze 1,50, zadané)").arg(Duration(above1)));
    expectLine(
        QStringLiteral("Nad mezí alarmu 2: %1 (mez 28,50, hystereze —, zadané)").arg(Duration(above2)));
    expectLine(QStringLiteral("Podíl hodnot z dema: %1 %").arg(Czech(100.0 * demo / values, 1)));
    // The stop from 23:50:00 for ten minutes, the silent minute from 00:23:20.
    expectLine(QStringLiteral("Výpadky: 2, celkem %1").arg(Duration(600 + 60)));
    // The export has no rows while nothing was recorded: it cannot tell why.
    expectLine(QStringLiteral("13.12.2026 23:50:00 0:10:00 bez záznamu"));
    EXPECT_FALSE(text.contains(QStringLiteral("program neběžel"))) << text.toStdString();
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
          QStringLiteral("Typ senzoru: Odporový Pt100"), QStringLiteral("Kompenzace: Bez kompenzace"),
          QStringLiteral("Desetinná tečka: 000,0"), QStringLiteral("Filtr: Filtr 3"),
          QStringLiteral("Adresa přístroje: 17"), QStringLiteral("Nad mezí alarmu 1:"),
          QStringLiteral("(mez 25,00, hystereze 1,50, ze souboru pristroj.txt)"),
          QStringLiteral("(mez 28,50, hystereze 0,50, ze souboru pristroj.txt)")})
        EXPECT_TRUE(text.contains(line)) << "missing: " << line.toStdString() << "\nin:\n"
                                         << text.toStdString();
    // The instrument's password is not for the customer.
    EXPECT_FALSE(text.contains(QStringLiteral("Heslo"))) << text.toStdString();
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
         QStringLiteral("Datum a čas;Hodnota;Relé 1;Relé 2;Zdroj\r\n2026-12-13T10:00:00;x1,5;0;1;měřeno\r\n"
                        "2026-12-13T10:00:01;y1,5;0;1;měřeno\r\n")
             .toUtf8(),
         QStringLiteral("řádek 2: neplatná hodnota \"x1,5\"")},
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
    EXPECT_EQ(ShownMs(a, a.samples[0].timeMs), WallMs(2026, 12, 13, 23, 59, 58));
    EXPECT_EQ(ShownMs(a, a.samples[1].timeMs), WallMs(2026, 12, 14, 0, 0, 3));
    // A time later than the one before stays on its day, even a day later.
    EXPECT_EQ(ShownMs(a, a.samples[2].timeMs), WallMs(2026, 12, 14, 23, 59, 59));
    EXPECT_FLOAT_EQ(a.samples[2].value, -1.0f);
    EXPECT_TRUE(a.notes.isEmpty());

    // Without a header the last line is of the day the file was written.
    const ViewSeries b = ParseRecordText("23,46 ; 23:59:58\r\n23,51 ; 00:00:03\r\n", QStringLiteral("b.txt"),
                                         czech, QDate(2026, 12, 14));
    ASSERT_EQ(b.samples.size(), 2u);
    EXPECT_EQ(ShownMs(b, b.samples[0].timeMs), WallMs(2026, 12, 13, 23, 59, 58));
    EXPECT_EQ(ShownMs(b, b.samples[1].timeMs), WallMs(2026, 12, 14, 0, 0, 3));
    EXPECT_FALSE(b.notes.isEmpty());

    // A bad line is skipped and listed; a file of nothing else is refused at its first.
    const ViewSeries c = ParseRecordText("23,46 ; 23:59:58\r\n23,51 ; 25:61:00\r\n23,52 ; 23:59:59\r\n",
                                         QStringLiteral("c.txt"), czech, QDate(2026, 1, 1));
    ASSERT_EQ(c.samples.size(), 2u);
    EXPECT_FLOAT_EQ(c.samples[1].value, 23.52f);
    EXPECT_TRUE(
        c.notes.join(u' ').contains(QStringLiteral("Přeskočeno řádků, které nelze přečíst: 1 (řádek 2: "
                                                   "neplatný čas \"25:61:00\")")))
        << c.notes.join(u'\n').toStdString();
    try {
        ParseRecordText("23,51 ; 25:61:00\r\n", QStringLiteral("c.txt"), czech, QDate(2026, 1, 1));
        FAIL() << "a bad time was taken";
    } catch (const RecordReadError& error) {
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QStringLiteral("c.txt, řádek 1")))
            << error.what();
    }
    // Bytes of no record (here random ones) are refused as such, long before their end.
    std::mt19937 random(7);
    QByteArray garbage(8 << 20, '\0');
    for (char& byte : garbage)
        byte = static_cast<char>(random());
    int reports = 0;
    try {
        ParseRecordText(garbage, QStringLiteral("g.txt"), czech, QDate(2026, 1, 1), [&reports](int) {
            ++reports;
            return true;
        });
        FAIL() << "garbage was read as a record";
    } catch (const RecordReadError& error) {
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QStringLiteral("g.txt: není záznamem měření")))
            << error.what();
    }
    EXPECT_LT(reports, 4) << "the whole file was read first";
}

TEST(ViewerReaders, DatabaseIsReadWhileTheLoggerHoldsIt)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("samples.db"));
    Logger::SampleStore store(path.toStdString(), false);
    const std::int64_t start = JulyNoonMs();
    InsertTwoInstruments(store, [](Logger::Sample& s, int i, int address) {
        if (i == 50)
            s.state = Logger::SampleState::NoReply;
        else
            s.value = static_cast<float>(address * 100 + i);
        s.relay1 = i % 2 == 0;
    });
    const auto instruments = ListDatabaseInstruments(path);
    ASSERT_EQ(instruments.size(), 2u);
    EXPECT_EQ(instruments[1].address, 7);
    EXPECT_EQ(instruments[1].firstSampleUtcMs, start);
    EXPECT_EQ(instruments[1].lastSampleUtcMs, start + 99000);
    const ViewSeries series =
        ReadDatabaseSeries(path, QStringLiteral("ttyUSB0"), 7, start + 10000, start + 60000);
    ASSERT_EQ(series.samples.size(), 51u);
    // Local summer time: two hours ahead of UTC in Prague.
    EXPECT_EQ(series.samples.front().timeMs, start + 10000);
    EXPECT_EQ(ShownMs(series, series.samples.front().timeMs), WallMs(2026, 7, 1, 12, 0, 10));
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

// Rows the logger wrote out of time order (its clock set back) come back in time order, whether
// the span asks for most of the table or for a short part of it; the other instrument stays out.
TEST(ViewerReaders, DatabaseRowsComeInTimeOrderForAnySpan)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("samples.db"));
    {
        Logger::SampleStore store(path.toStdString(), false);
        // Seconds 0..99, written in blocks of ten from the last block to the first.
        for (int block = 9; block >= 0; --block) {
            for (int i = block * 10; i < block * 10 + 10; ++i) {
                for (int address : {5, 6}) {
                    Logger::Sample s;
                    s.timeMs = JulyNoonMs() + i * 1000;
                    s.bus = "ttyUSB0";
                    s.address = address;
                    s.state = i == 13   ? Logger::SampleState::BadReply
                              : i == 17 ? Logger::SampleState::NoReply
                                        : Logger::SampleState::Measured;
                    if (s.state == Logger::SampleState::Measured)
                        s.value = static_cast<float>(address == 5 ? i : -i);
                    store.Insert(s);
                }
            }
        }
    }
    const struct {
        int from, to;
    } spans[] = {{0, 99}, {5, 95}, {8, 21}, {40, 44}};
    for (const auto& span : spans) {
        SCOPED_TRACE(span.from);
        const ViewSeries series =
            ReadDatabaseSeries(path, QStringLiteral("ttyUSB0"), 5, JulyNoonMs() + span.from * 1000,
                               JulyNoonMs() + span.to * 1000);
        ASSERT_EQ(series.samples.size(), static_cast<std::size_t>(span.to - span.from + 1));
        for (int i = span.from; i <= span.to; ++i) {
            const ViewSample& sample = series.samples[static_cast<std::size_t>(i - span.from)];
            EXPECT_EQ(ShownMs(series, sample.timeMs), WallMs(2026, 7, 1, 12, 0, 0) + i * 1000LL) << i;
            EXPECT_EQ(sample.source, i == 13   ? ViewSample::BadReply
                                     : i == 17 ? ViewSample::NoReply
                                               : ViewSample::Measured)
                << i;
            if (i != 13 && i != 17)
                EXPECT_EQ(sample.value, static_cast<float>(i)) << i;
            else
                EXPECT_FALSE(sample.HasValue()) << i;
        }
    }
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

    const auto wall = [](int second) { return kStart.addSecs(second).toMSecsSinceEpoch(); };
    viewer.plot->SetMarker(1, wall(2990)); // in either order
    viewer.plot->SetMarker(0, wall(3700));
    // The export of now: the same lines with the offset from UTC of December in Prague after them.
    const QList<QByteArray> lines = bytes.split('\n');
    const auto withOffset = [](const QByteArray& line, const QByteArray& offset) {
        return line.left(line.size() - 1) + ';' + offset + "\r\n";
    };
    QByteArray expected = withOffset(lines[0], "Posun od UTC");
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].second >= 2990 && rows[i].second <= 3700)
            expected += withOffset(lines[static_cast<qsizetype>(i) + 1], "+01:00");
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

namespace
{

// The real time of a second of the test's record.
std::int64_t WallOf(int second)
{
    return kStart.addSecs(second).toMSecsSinceEpoch();
}

// Two hours at one a second: 10 in the first hour, 30 in the second, with relay 1 on.
std::vector<Row> StepRows()
{
    std::vector<Row> rows;
    for (int i = 0; i < 7200; ++i)
        rows.push_back(Row{i, i < 3600 ? 10.0 : 30.0, i >= 3600, false, false});
    return rows;
}

// A horizontal run of dark pixels in a row of a picture.
struct Run {
    int y, from, to;
    int Length() const { return to - from + 1; }
};

bool Dark(QRgb c)
{
    return qRed(c) < 90 && qGreen(c) < 90 && qBlue(c) < 90;
}

bool RelayRed(QRgb c)
{
    return qRed(c) > 150 && qGreen(c) < 80 && qBlue(c) < 80;
}

// Every row's longest dark run, at least minLength long.
std::vector<Run> DarkRuns(const QImage& image, int minLength)
{
    std::vector<Run> runs;
    for (int y = 0; y < image.height(); ++y) {
        Run best{y, 0, -1};
        for (int x = 0; x < image.width();) {
            if (!Dark(image.pixel(x, y))) {
                ++x;
                continue;
            }
            const int from = x;
            while (x < image.width() && Dark(image.pixel(x, y)))
                ++x;
            if (x - from > best.Length())
                best = Run{y, from, x - 1};
        }
        if (best.Length() >= minLength)
            runs.push_back(best);
    }
    return runs;
}

// The trend's frame: its top and bottom lines are the longest dark rows of the picture.
QRect FrameOf(const QImage& image)
{
    const std::vector<Run> lines = DarkRuns(image, image.width() * 6 / 10);
    if (lines.size() < 2)
        return {};
    return QRect(QPoint(lines.front().from, lines.front().y), QPoint(lines.front().to, lines.back().y));
}

// Checks a picture of StepRows shown over [low, high] and the whole two hours against the pixels a
// mapping of the test's own puts them at: the value 10 from the frame's left to the step, 30 from
// the step to the right, and relay 1's bar from the step on.
void ExpectStepPicture(const QImage& image, double low, double high, const std::string& what)
{
    SCOPED_TRACE(what);
    const QRect frame = FrameOf(image);
    ASSERT_TRUE(frame.isValid()) << "no frame found";
    const auto rowOf = [&](double v) { return frame.top() + (high - v) * frame.height() / (high - low); };
    const double stepX = frame.left() + 3600.0 / 7199.0 * frame.width();
    const std::vector<Run> halves = DarkRuns(image, frame.width() / 3);
    const auto near = [](double a, double b) { return std::abs(a - b) <= 2.5; };
    const auto found = [&](double y, double from, double to) {
        return std::any_of(halves.begin(), halves.end(), [&](const Run& r) {
            return near(r.y, y) && near(r.from, from) && near(r.to, to) &&
                   r.Length() < frame.width() * 6 / 10;
        });
    };
    EXPECT_TRUE(found(rowOf(10), frame.left(), stepX)) << "the first hour at 10 is not at row " << rowOf(10);
    EXPECT_TRUE(found(rowOf(30), stepX, frame.right()))
        << "the second hour at 30 is not at row " << rowOf(30);
    int redFrom = image.width(), redTo = -1;
    for (int y = frame.bottom() + 1; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (RelayRed(image.pixel(x, y))) {
                redFrom = std::min(redFrom, x);
                redTo = std::max(redTo, x);
            }
    EXPECT_TRUE(near(redFrom, stepX)) << "relay 1's bar starts at " << redFrom << ", not " << stepX;
    EXPECT_TRUE(near(redTo, frame.right())) << "relay 1's bar ends at " << redTo;
}

// Answers the viewer's save dialogs with one name and its messages by counting them.
struct Answers {
    QString saveAs;
    int messages = 0;
    QString lastMessage;
    Answers()
    {
        SetSaveDialogHandler([this](const SaveDialogRequest&) { return saveAs; });
        SetMessageHandler([this](const MessageRequest& request) {
            ++messages;
            lastMessage = request.text;
            return QMessageBox::Ok;
        });
    }
    ~Answers()
    {
        SetSaveDialogHandler({});
        SetMessageHandler({});
        SetModalHandler({});
    }
};

void Wheel(QWidget* widget, QPoint at, int steps)
{
    QWheelEvent event(QPointF(at), QPointF(widget->mapToGlobal(at)), QPoint(), QPoint(0, 120 * steps),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

} // namespace

// "Uložit obrázek..." writes the view the window shows: as PNG the widget's own pixels, as PDF a
// page with the labels as text; in both the trace and the relay bar stand where the view puts them.
TEST(ViewerWindow, SavedPictureIsTheViewAsPngAndPdf)
{
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("krok.csv"));
    WriteFile(csv, CsvOf(StepRows()));
    Answers answers;
    TProhlizec viewer{ViewerContext{}};
    viewer.setAttribute(Qt::WA_DeleteOnClose, false);
    viewer.resize(1000, 640);
    viewer.show();
    ASSERT_TRUE(viewer.OpenFile(csv));
    viewer.plot->SetView(PlotView{WallOf(0), WallOf(7199), 0, 40});

    answers.saveAs = dir.filePath(QStringLiteral("obraz.png"));
    viewer.mn_obrazekClick();
    const QImage png(answers.saveAs);
    ASSERT_FALSE(png.isNull()) << "no PNG written";
    EXPECT_TRUE(png.convertToFormat(QImage::Format_RGB32) ==
                viewer.plot->grab().toImage().convertToFormat(QImage::Format_RGB32))
        << "the PNG is not what the window shows";
    ExpectStepPicture(png, 0, 40, "PNG");

    answers.saveAs = dir.filePath(QStringLiteral("obraz.pdf"));
    viewer.mn_obrazekClick();
    EXPECT_EQ(answers.messages, 0) << answers.lastMessage.toStdString();
    QFile pdf(answers.saveAs);
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    ASSERT_TRUE(pdf.read(5) == "%PDF-") << "not a PDF";
    pdf.close();
    if (!HasTool("pdftotext") || !HasTool("pdftoppm"))
        GTEST_SKIP() << "poppler-utils (tools/deps) are not installed";
    const QString text = PdfText(answers.saveAs);
    for (const QString& label : {QStringLiteral("RE 1"), QStringLiteral("RE 2"), QStringLiteral("13.12.2026"),
                                 QStringLiteral("14.12.2026")})
        EXPECT_TRUE(text.contains(label)) << "missing: " << label.toStdString() << "\nin:\n"
                                          << text.toStdString();
    const QString prefix = dir.filePath(QStringLiteral("strana"));
    ASSERT_EQ(RunTool(QStringLiteral("pdftoppm"),
                      {QStringLiteral("-r"), QStringLiteral("150"), QStringLiteral("-aa"),
                       QStringLiteral("no"), QStringLiteral("-aaVector"), QStringLiteral("no"),
                       QStringLiteral("-png"), QStringLiteral("-singlefile"), answers.saveAs, prefix})
                  .exitCode,
              0);
    const QImage page(prefix + QStringLiteral(".png"));
    ASSERT_FALSE(page.isNull());
    EXPECT_GT(page.width(), page.height()) << "the page is not landscape";
    ExpectStepPicture(page.convertToFormat(QImage::Format_RGB32), 0, 40, "PDF");
}

// The wheel over the value axis scales the values and over the trend or the time axis the time,
// each about the point under the mouse; dragging with the right button moves the record with it.
TEST(ViewerWindow, WheelZoomsTheAxisUnderTheMouseAndDraggingPans)
{
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("krok.csv"));
    WriteFile(csv, CsvOf(StepRows()));
    TProhlizec viewer{ViewerContext{}};
    viewer.setAttribute(Qt::WA_DeleteOnClose, false);
    viewer.resize(1000, 640);
    viewer.show();
    ASSERT_TRUE(viewer.OpenFile(csv));
    RecordPlot* plot = viewer.plot;
    const PlotView start{WallOf(0), WallOf(7200), 0, 40};
    plot->SetView(start);
    const QRect frame = FrameOf(plot->grab().toImage().convertToFormat(QImage::Format_RGB32));
    ASSERT_TRUE(frame.isValid());
    // The time and the value at a pixel, by the test's own mapping of the frame found in the picture.
    const auto timeAt = [&](const PlotView& v, int x) {
        return v.fromMs + static_cast<double>(x - frame.left()) * (v.toMs - v.fromMs) / frame.width();
    };
    const auto valueAt = [&](const PlotView& v, int y) {
        return v.high - static_cast<double>(y - frame.top()) * (v.high - v.low) / frame.height();
    };
    const double msPerPixel = (start.toMs - start.fromMs) / static_cast<double>(frame.width());
    const double unitsPerPixel = (start.high - start.low) / frame.height();

    const struct {
        const char* where;
        QPoint at;
        int steps;
        double timeScale, valueScale;
    } cases[] = {
        {"trend, in", QPoint(frame.left() + frame.width() / 4, frame.center().y()), 1, 0.8, 1},
        {"time axis, out", QPoint(frame.left() + frame.width() * 3 / 4, frame.bottom() + 12), -1, 1.25, 1},
        {"value axis, in", QPoint(frame.left() - 25, frame.top() + frame.height() / 4), 1, 1, 0.8},
        {"value axis, out", QPoint(frame.left() - 25, frame.bottom() - 10), -1, 1, 1.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        plot->SetView(start);
        Wheel(plot, c.at, c.steps);
        const PlotView v = plot->View();
        EXPECT_NEAR(static_cast<double>(v.toMs - v.fromMs), (start.toMs - start.fromMs) * c.timeScale, 2);
        EXPECT_NEAR(v.high - v.low, (start.high - start.low) * c.valueScale, 1e-9);
        // What was under the mouse stays under it.
        EXPECT_NEAR(timeAt(v, c.at.x()), timeAt(start, c.at.x()), msPerPixel);
        if (c.valueScale != 1) {
            EXPECT_NEAR(valueAt(v, c.at.y()), valueAt(start, c.at.y()), unitsPerPixel);
        }
    }

    // A drag of 120 pixels right and 60 down in small moves: the record follows the mouse.
    plot->SetView(start);
    const QPoint from = frame.center();
    QTest::mousePress(plot, Qt::RightButton, {}, from);
    for (int k = 1; k <= 12; ++k)
        QTest::mouseMove(plot, from + QPoint(10 * k, 5 * k));
    QTest::mouseRelease(plot, Qt::RightButton, {}, from + QPoint(120, 60));
    const PlotView moved = plot->View();
    EXPECT_NEAR(static_cast<double>(moved.fromMs - start.fromMs), -120 * msPerPixel, 12);
    EXPECT_EQ(moved.toMs - moved.fromMs, start.toMs - start.fromMs);
    EXPECT_NEAR(moved.low - start.low, 60 * unitsPerPixel, 1e-6);
    EXPECT_NEAR(moved.high - moved.low, start.high - start.low, 1e-9);
    EXPECT_FALSE(plot->Markers()[1]) << "a drag placed a marker";
}

// Several instruments of the database: the markers' readout and the cursor's give each of them
// from its own samples.
TEST(ViewerWindow, MarkersReadEveryInstrumentShown)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("samples.db"));
    {
        Logger::SampleStore store(path.toStdString(), false);
        // Instrument 3 rises by one a second, instrument 7 falls by two.
        InsertTwoInstruments(store, [](Logger::Sample& s, int i, int address) {
            s.value = static_cast<float>(address == 3 ? 300 + i : 700 - 2 * i);
            s.relay1 = address == 7;
        });
    }
    QLocale::setDefault(QLocale(QLocale::Czech));
    Answers answers;
    SetModalHandler([](QDialog& dialog) {
        auto* list = dialog.findChild<QListWidget*>();
        for (int row = 0; list != nullptr && row < list->count(); ++row)
            list->item(row)->setCheckState(Qt::Checked);
        return static_cast<int>(QDialog::Accepted);
    });
    TProhlizec viewer{ViewerContext{}};
    viewer.setAttribute(Qt::WA_DeleteOnClose, false);
    viewer.resize(1000, 640);
    viewer.show();
    ASSERT_TRUE(viewer.OpenFile(path)) << answers.lastMessage.toStdString();
    ASSERT_EQ(viewer.plot->Series().size(), 2u);
    viewer.plot->SetMarker(0, JulyNoonMs() + 10000);
    viewer.plot->SetMarker(1, JulyNoonMs() + 60000);
    const QString text = viewer.lb_znacky->text();
    // Seconds 10 to 60: instrument 3 from 310 to 360, instrument 7 from 680 down to 580.
    for (const QString& line : {QStringLiteral("Δt 0:00:50"),
                                QStringLiteral("ttyUSB0:3: ΔY %1, min %2, max %3, průměr %4")
                                    .arg(Czech(50), Czech(310), Czech(360), Czech(335)),
                                QStringLiteral("ttyUSB0:7: ΔY %1, min %2, max %3, průměr %4")
                                    .arg(Czech(-100), Czech(580), Czech(680), Czech(630))})
        EXPECT_TRUE(text.contains(line)) << "missing: " << line.toStdString() << "\nin:\n"
                                         << text.toStdString();

    viewer.plot->SetView(PlotView{JulyNoonMs(), JulyNoonMs() + 100000, 0, 800});
    const QRect frame = FrameOf(viewer.plot->grab().toImage().convertToFormat(QImage::Format_RGB32));
    ASSERT_TRUE(frame.isValid());
    // Second 25 of the hundred shown.
    QTest::mouseMove(viewer.plot, QPoint(frame.left() + frame.width() / 4, frame.center().y()));
    const QString cursor = viewer.lb_kurzor->text();
    EXPECT_TRUE(cursor.contains(QStringLiteral("ttyUSB0:3: hodnota %1   RE 1 Vyp").arg(Czech(325))))
        << cursor.toStdString();
    EXPECT_TRUE(cursor.contains(QStringLiteral("ttyUSB0:7: hodnota %1   RE 1 Zap").arg(Czech(650))))
        << cursor.toStdString();
    QLocale::setDefault(QLocale::c());
}

// A gap in the record is a gap in the picture: no trace joins across it and no relay lane shows
// "on" through it, though the relay was on before and after.
TEST(ViewerWindow, GapsStayEmptyInTraceAndRelayLanes)
{
    QTemporaryDir dir;
    std::vector<Row> rows;
    for (const Row& row : StepRows())
        if (row.second < 4800 || row.second >= 6000) // twenty minutes not recorded
            rows.push_back(row);
    const QString csv = dir.filePath(QStringLiteral("mezera.csv"));
    WriteFile(csv, CsvOf(rows));
    TProhlizec viewer{ViewerContext{}};
    viewer.setAttribute(Qt::WA_DeleteOnClose, false);
    viewer.resize(1000, 640);
    viewer.show();
    ASSERT_TRUE(viewer.OpenFile(csv));
    viewer.plot->SetView(PlotView{WallOf(0), WallOf(7199), 0, 40});
    const QImage image = viewer.plot->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect frame = FrameOf(image);
    ASSERT_TRUE(frame.isValid());
    // The gap's columns by the test's own mapping, a few pixels in from either end.
    const auto xOf = [&](int second) { return frame.left() + second / 7199.0 * frame.width(); };
    const int from = static_cast<int>(xOf(4800)) + 4, to = static_cast<int>(xOf(6000)) - 4;
    const int row30 = static_cast<int>(frame.top() + (40 - 30) * frame.height() / 40.0);
    int trace = 0, relay = 0, relayBefore = 0;
    for (int x = from; x <= to; ++x) {
        for (int y = row30 - 2; y <= row30 + 2; ++y)
            trace += Dark(image.pixel(x, y));
        for (int y = frame.bottom() + 1; y < image.height(); ++y)
            relay += RelayRed(image.pixel(x, y));
    }
    for (int x = static_cast<int>(xOf(4000)); x < static_cast<int>(xOf(4700)); ++x)
        for (int y = frame.bottom() + 1; y < image.height(); ++y)
            relayBefore += RelayRed(image.pixel(x, y));
    EXPECT_EQ(trace, 0) << "the trace joins across the gap";
    EXPECT_EQ(relay, 0) << "relay 1 shows on through the gap";
    EXPECT_GT(relayBefore, 0) << "relay 1's bar before the gap is missing";
}

// A click places a marker on the first instrument's nearest sample; the markers' line shows each
// marker's time and value and the time between them, and a new record starts without them.
TEST(ViewerWindow, MarkersStandOnSamplesOfTheRecordShown)
{
    QTemporaryDir dir;
    std::vector<Row> rows;
    for (int i = 0; i < 360; ++i) // an hour, a sample in ten seconds, the value its number
        rows.push_back(Row{i * 10, static_cast<double>(i), false, false, false});
    const QString csv = dir.filePath(QStringLiteral("deset.csv"));
    WriteFile(csv, CsvOf(rows));
    QLocale::setDefault(QLocale(QLocale::Czech));
    TProhlizec viewer{ViewerContext{}};
    viewer.setAttribute(Qt::WA_DeleteOnClose, false);
    viewer.resize(1000, 640);
    viewer.show();
    ASSERT_TRUE(viewer.OpenFile(csv));
    const QRect frame = FrameOf(viewer.plot->grab().toImage().convertToFormat(QImage::Format_RGB32));
    ASSERT_TRUE(frame.isValid());
    const auto click = [&](Qt::MouseButton button, double share) {
        const QPoint at(frame.left() + static_cast<int>(frame.width() * share), frame.center().y());
        QTest::mouseClick(viewer.plot, button, {}, at);
        return WallOf(0) + static_cast<std::int64_t>(share * 3590 * 1000); // the time clicked, roughly
    };
    const std::int64_t clicked1 = click(Qt::LeftButton, 0.2537);
    const std::int64_t clicked2 = click(Qt::RightButton, 0.7311);
    std::array<int, 2> index{};
    for (int k = 0; k < 2; ++k) {
        const auto& m = viewer.plot->Markers()[static_cast<std::size_t>(k)];
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ((*m - WallOf(0)) % 10000, 0) << "marker " << k + 1 << " is not on a sample";
        EXPECT_LE(std::abs(*m - (k == 0 ? clicked1 : clicked2)), 10000 + 5000);
        index[static_cast<std::size_t>(k)] = static_cast<int>((*m - WallOf(0)) / 10000);
    }
    const auto shown = [](int i) {
        return kStart.addSecs(i * 10).toString(QStringLiteral("d.M.yyyy HH:mm:ss"));
    };
    const QString text = viewer.lb_znacky->text();
    for (const QString& part : {QStringLiteral("M1 %1 (%2)").arg(shown(index[0]), Czech(index[0])),
                                QStringLiteral("M2 %1 (%2)").arg(shown(index[1]), Czech(index[1])),
                                QStringLiteral("Δt %1").arg(Duration((index[1] - index[0]) * 10))})
        EXPECT_TRUE(text.contains(part)) << "missing: " << part.toStdString() << "\nin:\n"
                                         << text.toStdString();

    ASSERT_TRUE(viewer.OpenFile(csv));
    EXPECT_FALSE(viewer.plot->Markers()[0] || viewer.plot->Markers()[1]);
    EXPECT_FALSE(viewer.lb_znacky->text().contains(QStringLiteral("Δt")) ||
                 viewer.lb_znacky->text().contains(shown(index[0])))
        << viewer.lb_znacky->text().toStdString();
    QLocale::setDefault(QLocale::c());
}

// The command line says in one Czech line what it cannot do.
TEST(ViewerReport, CommandLineSaysWhyItRefuses)
{
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("zaznam.csv"));
    WriteFile(csv, CsvOf(StepRows()));
    const QString pdf = dir.filePath(QStringLiteral("p.pdf"));
    const struct {
        const char* name;
        QStringList arguments;
        QString expected;
    } cases[] = {
        {"hour 25",
         {QStringLiteral("--report"), csv, QStringLiteral("--out"), pdf, QStringLiteral("--from"),
          QStringLiteral("2026-12-10T25:00:00")},
         QStringLiteral("neplatný čas --from \"2026-12-10T25:00:00\"")},
        {"no record",
         {QStringLiteral("--report"), QStringLiteral("--out"), pdf},
         QStringLiteral("za přepínačem --report chybí soubor záznamu")},
        {"unknown option",
         {QStringLiteral("--report"), csv, QStringLiteral("--out"), pdf, QStringLiteral("--bogus")},
         QStringLiteral("neznámý přepínač \"bogus\"")},
        {"no folder",
         {QStringLiteral("--report"), csv, QStringLiteral("--out"),
          dir.filePath(QStringLiteral("není/p.pdf"))},
         QStringLiteral("Protokol nelze uložit do souboru %1: složka %2 neexistuje")
             .arg(dir.filePath(QStringLiteral("není/p.pdf")), dir.filePath(QStringLiteral("není")))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Written run = RunTool(QStringLiteral(RK35E_PROGRAM), c.arguments);
        EXPECT_NE(run.exitCode, 0);
        const QStringList lines = run.err.split(u'\n', Qt::SkipEmptyParts).filter(QStringLiteral("rk35e: "));
        ASSERT_EQ(lines.size(), 1) << run.err.toStdString();
        EXPECT_TRUE(lines.front().contains(c.expected)) << lines.front().toStdString();
        EXPECT_FALSE(QFile::exists(pdf));
    }
}

// A large record opens on a thread of its own: the window goes on handling events meanwhile, and
// "Přerušit" stops the reading without a message and keeps the record shown before.
TEST(ViewerWindow, OpeningALargeRecordCanBeStopped)
{
    QTemporaryDir dir;
    const QString small = dir.filePath(QStringLiteral("krok.csv"));
    WriteFile(small, CsvOf(StepRows()));
    QByteArray big = QStringLiteral("Datum a čas;Hodnota;Relé 1;Relé 2;Zdroj\r\n").toUtf8();
    const QByteArray line = QStringLiteral("2026-12-13T10:00:00;1,5;0;1;měřeno\r\n").toUtf8();
    big.reserve(line.size() * 1500000 + 100);
    for (int i = 0; i < 1500000; ++i)
        big += line;
    const QString large = dir.filePath(QStringLiteral("velky.csv"));
    WriteFile(large, big);
    big.clear();

    Answers answers;
    TProhlizec viewer{ViewerContext{}};
    viewer.setAttribute(Qt::WA_DeleteOnClose, false);
    viewer.show();
    ASSERT_TRUE(viewer.OpenFile(small));
    int ticks = 0;
    bool stopped = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        // The first event handled while the reading runs presses "Přerušit".
        if (auto* progress = viewer.findChild<QProgressDialog*>(); progress != nullptr && !stopped) {
            EXPECT_EQ(progress->labelText(), QStringLiteral("Načítání záznamu..."));
            stopped = true;
            progress->cancel();
        }
    });
    timer.start(1);
    EXPECT_FALSE(viewer.OpenFile(large));
    timer.stop();
    EXPECT_TRUE(stopped) << "no progress while the record was read";
    EXPECT_GE(ticks, 1);
    EXPECT_EQ(answers.messages, 0) << answers.lastMessage.toStdString();
    ASSERT_EQ(viewer.plot->Series().size(), 1u);
    EXPECT_EQ(viewer.plot->Series().front().samples.size(), 7200u) << "the record shown before was lost";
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
    // Records are read in Prague's zone, with both of its changes of the clock a year (the test's
    // environment list in CMake reaches only its first entry).
    qputenv("TZ", "Europe/Prague");
    tzset();
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// A month of the logger's database (October 2026, through the end of summer time on the 25th, with
// a stop of the logger and silent stretches) reported from the command line: the long span is read
// from the minute summaries, and its figures equal those a plain script computes from the raw rows
// on real time.
TEST(ViewerReport, MonthFromSummariesAgreesWithTheRawRows)
{
    if (!HasTool("pdftotext"))
        GTEST_SKIP() << "poppler-utils (tools/deps) are not installed";
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("month.db"));
    const std::int64_t from = QDateTime(QDate(2026, 10, 1), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
    const std::int64_t to =
        QDateTime(QDate(2026, 10, 31), QTime(23, 59, 59), Qt::LocalTime).toMSecsSinceEpoch();
    constexpr std::int64_t kDayMs = 86400000;
    {
        Logger::SampleStore store(path.toStdString(), false);
        std::vector<Logger::Sample> round;
        std::uint32_t noise = 5;
        float level = 50;
        for (std::int64_t t = from; t <= to + 3600000; t += 10000) {
            if (t >= from + 5 * kDayMs && t < from + 5 * kDayMs + 3600000)
                continue; // the logger stopped for an hour
            noise = noise * 1103515245 + 12345;
            level = std::clamp(level + static_cast<float>(int(noise >> 16) % 201 - 100) / 100, 0.0f, 100.0f);
            Logger::Sample s;
            s.timeMs = t;
            s.bus = "ttyUSB0";
            s.address = 4;
            const bool silent = (t - from) / 10000 % 5000 < 30;
            s.state = silent ? Logger::SampleState::NoReply : Logger::SampleState::Measured;
            if (!silent)
                s.value = std::round(level * 100) / 100;
            s.relay1 = !silent && level > 55;
            s.relay2 = !silent && (t / 10000) % 97 < 20;
            round.push_back(s);
            if (round.size() == 60) {
                store.Insert(round);
                round.clear();
            }
        }
        store.Insert(round);
    }
    const QString pdf = dir.filePath(QStringLiteral("month.pdf"));
    const Written run = RunTool(QStringLiteral(RK35E_PROGRAM),
                                {QStringLiteral("--report"), path, QStringLiteral("--out"), pdf,
                                 QStringLiteral("--instrument"), QStringLiteral("ttyUSB0:4"),
                                 QStringLiteral("--from"), QStringLiteral("2026-10-01T00:00:00"),
                                 QStringLiteral("--to"), QStringLiteral("2026-10-31T23:59:59")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const Written reference = RunTool(QStringLiteral("python3"),
                                      {QStringLiteral(RAW_REPORT_FIGURES), path, QStringLiteral("ttyUSB0"),
                                       QStringLiteral("4"), QString::number(from), QString::number(to)});
    ASSERT_EQ(reference.exitCode, 0) << reference.err.toStdString();
    // Counts may carry thousands separators: spaces of any kind are left out on both sides.
    const auto bare = [](QString text) {
        return text.remove(QRegularExpression(QStringLiteral("[\\s\\x{00a0}\\x{202f}]")));
    };
    const QString text = bare(PdfText(pdf));
    EXPECT_TRUE(text.contains(bare(QStringLiteral("souhrnů minut")))) << text.toStdString();
    const QStringList lines = reference.out.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 6) << reference.out.toStdString();
    for (const QString& line : lines)
        EXPECT_TRUE(text.contains(bare(line))) << "missing: " << line.toStdString() << "\nin:\n"
                                               << text.toStdString();
}

// The logger's database through the end of summer time (25.10.2026 03:00 -> 02:00 in Prague): a
// short span is read from the samples, in the order of real time, and the report's relay times and
// starts equal those a plain script computes from the raw rows on real time.
TEST(ViewerReport, DatabaseAcrossTheEndOfSummerTimeIsMeasuredOnRealTime)
{
    if (!HasTool("pdftotext"))
        GTEST_SKIP() << "poppler-utils (tools/deps) are not installed";
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("autumn.db"));
    const std::int64_t from = QDateTime(QDate(2026, 10, 25), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
    const std::int64_t to = QDateTime(QDate(2026, 10, 25), QTime(6, 0), Qt::LocalTime).toMSecsSinceEpoch();
    ASSERT_EQ(to - from, 7 * 3600000LL); // seven real hours in six of the clock
    {
        Logger::SampleStore store(path.toStdString(), false);
        std::vector<Logger::Sample> round;
        for (std::int64_t t = from; t <= to; t += 1000) {
            Logger::Sample s;
            s.timeMs = t;
            s.bus = "ttyUSB0";
            s.address = 2;
            s.state = Logger::SampleState::Measured;
            s.value = static_cast<float>((t - from) / 1000 % 1000) / 10;
            s.relay1 = (t - from) / 1000 % 600 < 300; // five minutes on, five off
            s.relay2 = (t - from) / 1000 % 7200 < 60;
            round.push_back(s);
            if (round.size() == 60) {
                store.Insert(round);
                round.clear();
            }
        }
        store.Insert(round);
    }
    const ViewSeries series = ReadDatabaseSeries(path, QStringLiteral("ttyUSB0"), 2, from, to);
    ASSERT_EQ(series.samples.size(), 25201u);
    for (std::size_t i = 1; i < series.samples.size(); ++i)
        ASSERT_EQ(series.samples[i].timeMs - series.samples[i - 1].timeMs, 1000) << i;

    const QString pdf = dir.filePath(QStringLiteral("autumn.pdf"));
    const Written run = RunTool(QStringLiteral(RK35E_PROGRAM),
                                {QStringLiteral("--report"), path, QStringLiteral("--out"), pdf,
                                 QStringLiteral("--from"), QStringLiteral("2026-10-25T00:00:00"),
                                 QStringLiteral("--to"), QStringLiteral("2026-10-25T06:00:00")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const Written reference = RunTool(QStringLiteral("python3"),
                                      {QStringLiteral(RAW_REPORT_FIGURES), path, QStringLiteral("ttyUSB0"),
                                       QStringLiteral("2"), QString::number(from), QString::number(to)});
    ASSERT_EQ(reference.exitCode, 0) << reference.err.toStdString();
    const auto bare = [](QString text) {
        return text.remove(QRegularExpression(QStringLiteral("[\\s\\x{00a0}\\x{202f}]")));
    };
    const QString text = bare(PdfText(pdf));
    EXPECT_FALSE(text.contains(bare(QStringLiteral("souhrnů minut")))) << text.toStdString();
    for (const QString& line : reference.out.split(u'\n', Qt::SkipEmptyParts))
        EXPECT_TRUE(text.contains(bare(line))) << "missing: " << line.toStdString() << "\nin:\n"
                                               << text.toStdString();
    // Relay 1 is on at the span's start and goes on again every ten minutes of real time, the last
    // at its end: 42 starts in seven real hours, none counted twice in the repeated hour.
    EXPECT_TRUE(reference.out.contains(QStringLiteral("sepnutí: 42×"))) << reference.out.toStdString();
}
