// The check against a reference as a technician runs it: "Parametry > Kalibrace..." opened from the
// main window over a veltor-sim instrument whose input has a zero error, the points measured with the
// simulator's input set as a calibrator would, the offset written and read back through the line, the
// points again as left, and the certificate read back with pdftotext. Then what goes wrong: a silent
// instrument, a reading that never settles, and the window closed while its reading is on the line.

#include <QAction>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QtTest>
#include <memory>

#include "hlmodul.h"
#include "kalibrace.h"
#include "kalibracnilist.h"
#include "programwindows.h"

namespace
{

constexpr int kPatienceMs = 30000;

// A number as typed into the window, in the user's form.
QString Typed(double value)
{
    return QLocale().toString(value);
}

QString PdfText(const QString& fileName)
{
    QProcess pdftotext;
    pdftotext.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), fileName, QStringLiteral("-")});
    if (!pdftotext.waitForFinished(kPatienceMs) || pdftotext.exitCode() != 0)
        return QStringLiteral("(pdftotext failed: %1)")
            .arg(QString::fromLocal8Bit(pdftotext.readAllStandardError()));
    return QString::fromUtf8(pdftotext.readAllStandardOutput());
}

} // namespace

class CalibrationWindowTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ProgramWindows> program;
    std::unique_ptr<Simulator> sim;

    bool Start(const QStringList& simOptions)
    {
        sim = program->StartSimulator(1, QStringList{QStringLiteral("--address"), QStringLiteral("5")} +
                                             simOptions);
        if (!sim)
            return false;
        program->Store(QStringLiteral("ADRESA"), QStringLiteral("DA"), QStringLiteral("5"));
        return program->Start();
    }

    // The window opened from the menu, once it has read the instrument.
    TKalibrace* Open()
    {
        veltor->ui.mn_kalibrace->trigger();
        TKalibrace* window = veltor->kalibrace;
        if (window == nullptr)
            return nullptr;
        window->readPeriodMs = 100;
        const bool read = QTest::qWaitFor(
            [window] { return window->CurrentStep() != TKalibrace::Step::ReadingInstrument; }, kPatienceMs);
        return read ? window : nullptr;
    }

    // Applies each point's reference at the simulator's input and measures it.
    static bool MeasurePoints(TKalibrace* window, Simulator& simulator, const std::vector<double>& references)
    {
        for (std::size_t i = 0; i < references.size(); ++i) {
            if (window->CurrentStep() != TKalibrace::Step::AwaitReference ||
                window->CurrentPoint() != static_cast<int>(i))
                return false;
            if (!simulator.Apply(QStringLiteral("all:input=%1").arg(references[i])))
                return false;
            window->ui.tl_merit->click();
            if (!QTest::qWaitFor([&] { return window->CurrentStep() != TKalibrace::Step::Measuring; },
                                 kPatienceMs))
                return false;
        }
        return true;
    }

private slots:
    void init() { program = std::make_unique<ProgramWindows>(ProgramWindows::Options{.cycleRunning = true}); }
    void cleanup()
    {
        program.reset();
        sim.reset();
    }

    // 0.8 units of zero error: every point is 0.8 high, out of a tolerance of ±(0.2 % of 200 + 0.1)
    // = ±0.5; the offset of -0.8 brings them back, and the certificate says so.
    void findsAndCorrectsAZeroError()
    {
        QVERIFY(Start({QStringLiteral("--set"), QStringLiteral("zero_error=0.8")}));
        QVERIFY(veltor->Timer1.isActive());
        TKalibrace* window = Open();
        QVERIFY(window != nullptr);
        QCOMPARE(window->CurrentStep(), TKalibrace::Step::Ready);
        QVERIFY(!veltor->Timer1.isActive()); // the cycle waits while the check has the bus
        QCOMPARE(window->ui.lb_typ->text(), QStringLiteral("Veltor 02"));
        QCOMPARE(window->ui.lb_verze->text(), QStringLiteral("1.07"));
        QCOMPARE(window->ui.lb_adresa->text(), QStringLiteral("5"));
        QCOMPARE(window->ui.lb_senzor->text(), QStringLiteral("Odporový Pt100"));
        QStringList defaults;
        for (const double point : {0.0, 50.0, 100.0, 150.0, 200.0})
            defaults << QLocale().toString(point, 'f', 1);
        QCOMPARE(window->ui.ed_body->text(), defaults.join(QStringLiteral("; ")));

        window->ui.ed_body->setText(QStringLiteral("10; 100; 190"));
        window->ui.ed_tolProcent->setText(Typed(0.2));
        window->ui.ed_tolJednotky->setText(Typed(0.1));
        window->ui.ed_pasmo->setText(Typed(0.3));
        window->ui.ed_okno->setText(QStringLiteral("4"));
        window->ui.ed_nejistota->setText(Typed(0.05));
        window->ui.ed_etalon->setText(QStringLiteral("Kalibrátor K-1"));
        window->ui.ed_technik->setText(QStringLiteral("Jana Nováková"));
        window->ui.ed_misto->setText(QStringLiteral("Kotelna 2"));
        window->ui.tl_zacit->click();
        QVERIFY(MeasurePoints(window, *sim, {10, 100, 190}));
        QCOMPARE(window->CurrentStep(), TKalibrace::Step::Proposed);
        const calibration::Results found = window->Results();
        QCOMPARE(found.asFound.size(), std::size_t(3));
        for (const calibration::Point& point : found.asFound) {
            QVERIFY2(std::abs(point.readings.mean - point.reference - 0.8) < 0.1,
                     qPrintable(QString::number(point.readings.mean)));
            QVERIFY(point.readings.spread <= 0.3 + 1e-9);
            QCOMPARE(point.readings.count, 4);
        }
        QVERIFY(window->ui.tl_zapsat->isEnabled());

        window->ui.tl_zapsat->click();
        QVERIFY(QTest::qWaitFor([&] { return window->MeasuringAsLeft(); }, kPatienceMs));
        // The instrument itself holds the new offset, read apart from the window.
        QVERIFY(LineProtocol::ReadTable(2));
        QCOMPARE(LineProtocol::Cache().offset, -0.8f);
        QVERIFY(MeasurePoints(window, *sim, {10, 100, 190}));
        QCOMPARE(window->CurrentStep(), TKalibrace::Step::Done);
        const calibration::Results left = window->Results();
        QCOMPARE(left.asLeft.size(), std::size_t(3));
        for (const calibration::Point& point : left.asLeft)
            QVERIFY2(std::abs(point.readings.mean - point.reference) < 0.15,
                     qPrintable(QString::number(point.readings.mean)));
        QVERIFY(left.offsetAfter && std::abs(*left.offsetAfter + 0.8) < 1e-6);

        const QString pdf = program->configDir.filePath(QStringLiteral("list.pdf"));
        program->saveAnswers.push_back(pdf);
        window->ui.tl_list->click();
        QVERIFY(QFile::exists(pdf));
        const QString text = PdfText(pdf);
        for (const QString& expected :
             {QStringLiteral("Kalibrační list"), QStringLiteral("č. 1/"), QStringLiteral("Veltor 02"),
              QStringLiteral("Kalibrátor K-1"), QStringLiteral("Jana Nováková"), QStringLiteral("Kotelna 2"),
              QStringLiteral("± (0,2 % rozsahu + 0,1) = ± 0,50"), QStringLiteral("nevyhovuje"),
              QStringLiteral("-0,80"), QStringLiteral("VYHOVUJE"), QStringLiteral("jednoduché přijetí")})
            QVERIFY2(text.contains(expected), qPrintable(expected + QStringLiteral(" not in:\n") + text));
        // The results file beside it reads back as the window's results.
        const calibration::Results kept = ReadResultsFile(ResultsFileFor(pdf));
        QCOMPARE(kept.asFound, left.asFound);
        QCOMPARE(kept.asLeft, left.asLeft);
        QCOMPARE(kept.number.substr(0, 2), std::string("1/"));
        QCOMPARE(program->Stored(QStringLiteral("KALIBRACE"), QStringLiteral("CISLO")), QStringLiteral("1"));

        window->close();
        QVERIFY(QTest::qWaitFor([] { return veltor->kalibrace.isNull(); }, kPatienceMs));
        QVERIFY(veltor->Timer1.isActive()); // the cycle goes on as it was
    }

    // A gain error of 1 %: errors grow along the range, no offset can centre them, nothing is offered
    // to write.
    void saysASlopeNeedsService()
    {
        QVERIFY(Start({QStringLiteral("--set"), QStringLiteral("gain_error=1")}));
        TKalibrace* window = Open();
        QVERIFY(window != nullptr);
        // Not 200: the instrument holds its value at the end of the range, which would hide the error there.
        window->ui.ed_body->setText(QStringLiteral("0; 100; 190"));
        window->ui.ed_tolProcent->setText(Typed(0.2));
        window->ui.ed_tolJednotky->setText(Typed(0.1));
        window->ui.ed_pasmo->setText(Typed(0.3));
        window->ui.ed_okno->setText(QStringLiteral("3"));
        window->ui.tl_zacit->click();
        QVERIFY(MeasurePoints(window, *sim, {0, 100, 190}));
        QCOMPARE(window->CurrentStep(), TKalibrace::Step::Proposed);
        QVERIFY(!window->ui.tl_zapsat->isEnabled());
        QVERIFY2(window->ui.lb_stav->text().contains(QStringLiteral("přístroj potřebuje servis")),
                 qPrintable(window->ui.lb_stav->text()));
    }

    // Nothing is recorded for a silent instrument or a reading that never settles, and it is said.
    void silentOrUnsettledRecordsNothing()
    {
        QVERIFY(Start({}));
        TKalibrace* window = Open();
        QVERIFY(window != nullptr);
        window->ui.ed_body->setText(QStringLiteral("100"));
        window->ui.ed_pasmo->setText(QStringLiteral("0"));
        window->ui.ed_okno->setText(QStringLiteral("3"));
        window->ui.tl_zacit->click();
        QVERIFY(sim->Apply(QStringLiteral("all:silent")));
        window->ui.tl_merit->click();
        QVERIFY(QTest::qWaitFor([&] { return window->CurrentStep() != TKalibrace::Step::Measuring; },
                                kPatienceMs));
        QVERIFY2(window->ui.lb_stav->text().startsWith(
                     QStringLiteral("Přístroj neodpovídá: bod 1 nebyl zaznamenán")),
                 qPrintable(window->ui.lb_stav->text()));
        QVERIFY(window->Results().asFound.empty());

        // The swinging sensor model never holds still within a band of 0.
        QVERIFY(sim->Apply(QStringLiteral("all:silent=off")));
        window->ui.tl_merit->click();
        QVERIFY(QTest::qWaitFor([&] { return window->CurrentStep() != TKalibrace::Step::Measuring; }, 60000));
        QVERIFY2(window->ui.lb_stav->text().startsWith(QStringLiteral("Údaj se neustálil ani po 60 čteních")),
                 qPrintable(window->ui.lb_stav->text()));
        QVERIFY(window->Results().asFound.empty());
        QCOMPARE(window->CurrentStep(), TKalibrace::Step::AwaitReference);
    }

    // rk35e --certificate prints the certificate again from a results file, and refuses a damaged one
    // naming its line. Worked by hand for the first point: U = 2 x sqrt(0.025^2 + (0.1/sqrt(12))^2 +
    // (0.0548/sqrt(5))^2) = 0.0907, stated as 0.091.
    void certificateAgainFromResultsFile()
    {
        calibration::Results r;
        r.number = "7/2026";
        r.date = "2026-12-18";
        r.technician = "Jana Nováková";
        r.instrumentType = "Veltor 02";
        r.conditions = {{0, 200, 1}, {0.2, 0.1}, 0.05, 2};
        r.asFound = {{0, {0.94, 0.1, 0.0547722557505166, 5}}, {100, {100.3, 0.1, 0.05, 5}}};
        const QString results = program->configDir.filePath(QStringLiteral("r.kalibrace"));
        WriteResultsFile(results, r);
        const QString pdf = program->configDir.filePath(QStringLiteral("c.pdf"));
        QProcess rk35e;
        rk35e.start(QStringLiteral(RK35E_PROGRAM),
                    {QStringLiteral("--certificate"), results, QStringLiteral("--out"), pdf});
        QVERIFY(rk35e.waitForFinished(kPatienceMs));
        QCOMPARE(rk35e.exitCode(), 0);
        const QString text = PdfText(pdf);
        for (const QString& expected :
             {QStringLiteral("č. 7/2026"), QStringLiteral("18. 12. 2026"), QStringLiteral("0,94"),
              QStringLiteral("± 0,091"), QStringLiteral("nevyhovuje"), QStringLiteral("100,30"),
              QStringLiteral("vyhovuje"), QStringLiteral("beze změny"), QStringLiteral("NEVYHOVUJE"),
              QStringLiteral("Podpis:")})
            QVERIFY2(text.contains(expected), qPrintable(expected + QStringLiteral(" not in:\n") + text));

        QFile damaged(results);
        QVERIFY(damaged.open(QIODevice::Append));
        damaged.write("left=1 2 3\n");
        damaged.close();
        QFile::remove(pdf);
        rk35e.start(QStringLiteral(RK35E_PROGRAM),
                    {QStringLiteral("--certificate"), results, QStringLiteral("--out"), pdf});
        QVERIFY(rk35e.waitForFinished(kPatienceMs));
        QCOMPARE(rk35e.exitCode(), 1);
        const QString error = QString::fromUtf8(rk35e.readAllStandardError());
        QVERIFY2(error.contains(QStringLiteral("bod má mít 5 čísel")), qPrintable(error));
        QVERIFY(!QFile::exists(pdf));
    }

    // Closed while a reading is on the line: the answer finds no window and nothing breaks.
    void closedWhileItsReadingIsOut()
    {
        QVERIFY(Start({}));
        TKalibrace* window = Open();
        QVERIFY(window != nullptr);
        window->ui.tl_zacit->click();
        QVERIFY(sim->Apply(QStringLiteral("all:silent"))); // the read waits out every retry
        window->ui.tl_merit->click();
        QVERIFY(busLine->Outstanding() > 0);
        window->close();
        QVERIFY(QTest::qWaitFor([] { return veltor->kalibrace.isNull(); }, kPatienceMs));
        QVERIFY(ProgramWindows::WaitForLine());
        QVERIFY(veltor->Timer1.isActive());
    }
};

QTEST_MAIN(CalibrationWindowTest)
#include "tst_kalibrace.moc"
