// The record exported as CSV from the "Soubor" menu, read back by a parser of this test's own: the
// byte order mark, the header row, each value line's full date and time, its value as a number in
// the locale's form, both relays and whether it was measured; in a Czech and an English locale.

#include <QLocale>
#include <QtTest>
#include <ctime>
#include <memory>

#include "programwindows.h"

namespace
{

struct Row {
    QDateTime at;
    double value;
    QString relay1, relay2, source;
};

// RFC 4180 without quotes, which none of the fields needs: rows end in CR LF, fields are split at
// the separator. Fails the test on anything else.
// The local offset from UTC of a local date and time by the C library's zone tables, "+01:00".
QString OffsetText(const QDateTime& local)
{
    std::tm tm{};
    tm.tm_year = local.date().year() - 1900;
    tm.tm_mon = local.date().month() - 1;
    tm.tm_mday = local.date().day();
    tm.tm_hour = local.time().hour();
    tm.tm_min = local.time().minute();
    tm.tm_sec = local.time().second();
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    std::tm out{};
    localtime_r(&t, &out);
    const long minutes = std::labs(out.tm_gmtoff) / 60;
    return QString::asprintf("%c%02ld:%02ld", out.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::vector<QStringList> ParseCsv(const QByteArray& bytes, char separator)
{
    std::vector<QStringList> rows;
    const QByteArray bom("\xEF\xBB\xBF");
    if (!bytes.startsWith(bom)) {
        qWarning() << "no byte order mark";
        return rows;
    }
    QString text = QString::fromUtf8(bytes.mid(bom.size()));
    if (!text.endsWith(QLatin1String("\r\n"))) {
        qWarning() << "the last row does not end in CR LF";
        return rows;
    }
    text.chop(2);
    for (const QString& line : text.split(QLatin1String("\r\n"))) {
        if (line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r')) ||
            line.contains(QLatin1Char('"')))
            qWarning() << "stray line end or quote in" << line;
        rows.push_back(line.split(QLatin1Char(separator)));
    }
    return rows;
}

} // namespace

class RecordCsvTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ProgramWindows> program;
    QTemporaryDir filesDir;

    // One sample through AddSample with the display and the relay panels showing these texts.
    void Sample(const QDateTime& at, const QString& shown, const QString& out1, const QString& out2,
                bool demo)
    {
        program->today = at.date();
        program->now = at.time();
        veltor->ui.PanelAdcon->setText(shown);
        veltor->ui.PanelOut1->setText(out1);
        veltor->ui.PanelOut2->setText(out2);
        veltor->ui.mn_demo->setChecked(demo);
        veltor->AddSample(0);
    }

    QByteArray Export(const QString& name)
    {
        const QString path = filesDir.filePath(name);
        program->saveAnswers.push_back(path);
        veltor->ui.mn_csv->trigger();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return file.readAll();
    }

private slots:
    void init()
    {
        QVERIFY(filesDir.isValid());
        program = std::make_unique<ProgramWindows>();
        program->Store().WriteInteger("TIME", "Rychlost", 1); // a value line for every sample
        program->Store().WriteInteger("TIME", "Jednotky", 0);
    }

    void cleanup()
    {
        program.reset();
        QLocale::setDefault(QLocale::c());
    }

    void valueLinesWithTheirDates_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<char>("separator");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("Czech: decimal comma, semicolons")
            << "cs_CZ" << ';' << QStringList{"0,00", "23,46", "-1,5", "56,00", "1,2346E5"};
        QTest::newRow("English: decimal point, commas")
            << "en_US" << ',' << QStringList{"0.00", "23.46", "-1.5", "56.00", "1.2346E5"};
    }

    void valueLinesWithTheirDates()
    {
        QFETCH(QString, locale);
        QFETCH(char, separator);
        QFETCH(QStringList, shown);
        QLocale::setDefault(QLocale(locale));
        program->Start();

        const QDate day(2026, 12, 13);
        const std::vector<Row> expected = {
            {QDateTime(day, QTime(23, 59, 57)), 0, "", "", "měřeno"}, // no relay shown yet
            {QDateTime(day, QTime(23, 59, 58)), 23.46, "1", "0", "měřeno"},
            {QDateTime(day, QTime(23, 59, 59)), -1.5, "0", "1", "měřeno"},
            {QDateTime(day.addDays(1), QTime(0, 0, 0)), 56, "0", "1", "demo"},
            {QDateTime(day.addDays(2), QTime(12, 0, 0)), 123460, "1", "1", "měřeno"},
        };
        const QStringList relays1 = {"", "Zap", "Vyp", "Vyp", "Zap"};
        const QStringList relays2 = {"", "Vyp", "Zap", "Zap", "Zap"};
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const int n = static_cast<int>(i);
            Sample(expected[i].at, shown[n], relays1[n], relays2[n], expected[i].source == "demo");
        }
        QCOMPARE(veltor->ui.ListBox1->Count(), int(expected.size()));

        const std::vector<QStringList> rows = ParseCsv(Export(QStringLiteral("zaznam.csv")), separator);
        QCOMPARE(rows.size(), expected.size() + 1);
        QCOMPARE(rows[0],
                 (QStringList{"Datum a čas", "Hodnota", "Relé 1", "Relé 2", "Zdroj", "Posun od UTC"}));
        const QLocale numbers(locale);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const QStringList& row = rows[i + 1];
            QCOMPARE(row.size(), 6);
            QCOMPARE(QDateTime::fromString(row[0], Qt::ISODate), expected[i].at);
            QCOMPARE(row[0].size(), 19); // yyyy-MM-ddTHH:mm:ss, no zone
            bool isNumber = false;
            QCOMPARE(numbers.toDouble(row[1], &isNumber), expected[i].value);
            QVERIFY2(isNumber, qPrintable(row[1]));
            QCOMPARE(row[2], expected[i].relay1);
            QCOMPARE(row[3], expected[i].relay2);
            QCOMPARE(row[4], expected[i].source);
            QCOMPARE(row[5], OffsetText(expected[i].at));
        }
        QCOMPARE(program->saveDialogs.back().title, QStringLiteral("Exportovat do CSV"));
        QCOMPARE(program->saveDialogs.back().defaultSuffix, QStringLiteral("csv"));
    }

    // A new record starts an empty export; a cancelled dialog writes nothing.
    void newRecordAndCancel()
    {
        program->Start();
        Sample(QDateTime(QDate(2026, 12, 13), QTime(10, 0, 0)), "20.00", "Zap", "Zap", false);
        veltor->ui.mn_novy->trigger(); // its save dialog is cancelled
        QCOMPARE(veltor->ui.ListBox1->Count(), 1);
        const std::vector<QStringList> rows = ParseCsv(Export(QStringLiteral("novy.csv")), ',');
        QCOMPARE(rows.size(), std::size_t(1));

        const QStringList files = QDir(filesDir.path()).entryList(QDir::Files);
        veltor->ui.mn_csv->trigger();
        QVERIFY(program->messages.empty());
        QCOMPARE(QDir(filesDir.path()).entryList(QDir::Files), files);
    }

    // A file that cannot be written gets the program's message naming it.
    void unwritableFile()
    {
        program->Start();
        const QString path = filesDir.filePath(QStringLiteral("missing/zaznam.csv"));
        program->saveAnswers.push_back(path);
        veltor->ui.mn_csv->trigger();
        QCOMPARE(program->messages.size(), std::size_t(1));
        QVERIFY2(program->messages[0].text.contains(QDir::toNativeSeparators(path)),
                 qPrintable(program->messages[0].text));
        QVERIFY(!QFile::exists(path));
    }
};

QTEST_MAIN(RecordCsvTest)

#include "tst_record_csv.moc"
