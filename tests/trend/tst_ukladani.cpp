// The recording-rate dialog on the real windows, offscreen, over a real settings file: what it
// shows from the store, the unit buttons, "OK", a rate that is no integer, the close box, and
// the automatic-saving box with its question and the save dialog.

#include <QtTest>
#include <memory>

#include "programwindows.h"
#include "uladani2.h"

// Runs the recording-rate dialog as a user would and compares its fields, messages and stored keys
// with what each case expects. init() builds ProgramWindows but does not start it, so a test can
// fill the store before Start(). Tests that open the dialog put their user actions into
// program->modal, trigger the menu action, and check afterwards what the handler copied into
// locals. Messages and save dialogs are recorded in program, with answers queued beforehand.
// WatchWrites() goes through veltor and is therefore called after Start().
class RateDialogTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ProgramWindows> program;
    // Lives as long as the test object, so a file saved by one data row is still there in the
    // next.
    QTemporaryDir filesDir;
    // Store writes in the order they happen, each as "section/key=value".
    QStringList writes;

    // Called after Start(), so the list holds only what the dialog writes, not anything written
    // while starting.
    void WatchWrites()
    {
        veltor->settingsStore->SetWriteObserver(
            [this](const QString& section, const QString& key, const QString& value) {
                writes << section + "/" + key + "=" + value;
            });
    }

private slots:
    void init()
    {
        // Set before the windows exist, so texts formatted with the default locale do not depend
        // on the machine.
        QLocale::setDefault(QLocale::c());
        program = std::make_unique<ProgramWindows>();
        // The list belongs to the test object and outlives the windows; without this, one test's
        // writes would count in the next.
        writes.clear();
    }

    // Runs after a failed check too. The modal handlers hold references to locals of the test
    // function that has just returned, so they must go before anything could call them again.
    void cleanup() { program.reset(); }

    // The first two columns are the raw strings put into the store; the rest is what must come
    // out. "checked" is the object name of the one button expected to be on.
    void startsFromTheStore_data()
    {
        QTest::addColumn<QString>("rychlost");
        QTest::addColumn<QString>("jednotky");
        QTest::addColumn<QString>("shownRate");
        QTest::addColumn<QString>("checked");
        QTest::addColumn<QString>("unitWord");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("unit");
        // An empty "rychlost" tells the test to write neither key.
        QTest::newRow("empty store: 5 seconds") << ""
                                                << ""
                                                << "5"
                                                << "RadioVteriny"
                                                << "vteřiny" << 5 << 0;
        QTest::newRow("2 hours") << "2"
                                 << "2"
                                 << "2"
                                 << "RadioHodiny"
                                 << "hodiny" << 2 << 2;
        QTest::newRow("7 minutes") << "7"
                                   << "1"
                                   << "7"
                                   << "RadioMinuty"
                                   << "minuty" << 7 << 1;
        // The display and the value part here: 9 checks RadioMinuty and shows "minuty", yet
        // GetUnit() still returns 9.
        QTest::newRow("unknown unit shows minutes, keeps its value") << "3"
                                                                     << "9"
                                                                     << "3"
                                                                     << "RadioMinuty"
                                                                     << "minuty" << 3 << 9;
        QTest::newRow("negative rate") << "-4"
                                       << "0"
                                       << "-4"
                                       << "RadioVteriny"
                                       << "vteřiny" << -4 << 0;
        // Both keys are unreadable as numbers, and the result equals that of the empty store: rate
        // 5, unit 0.
        QTest::newRow("no number: the default") << "pět"
                                                << "x"
                                                << "5"
                                                << "RadioVteriny"
                                                << "vteřiny" << 5 << 0;
    }

    void startsFromTheStore()
    {
        QFETCH(QString, rychlost);
        QFETCH(QString, jednotky);
        QFETCH(QString, shownRate);
        QFETCH(QString, checked);
        QFETCH(QString, unitWord);
        QFETCH(int, rate);
        QFETCH(int, unit);
        // Must come before Start(), after which the dialog is expected to show these values.
        if (!rychlost.isEmpty()) {
            program->Store().WriteString("TIME", "Rychlost", rychlost);
            program->Store().WriteString("TIME", "Jednotky", jednotky);
        }
        program->Start();
        QCOMPARE(ukladani->ui.EditRychlost->text(), shownRate);
        QCOMPARE(ukladani->ui.Label1->text(), unitWord);
        // Comparing all three buttons also proves that the other two are off.
        for (QRadioButton* button :
             {ukladani->ui.RadioHodiny, ukladani->ui.RadioMinuty, ukladani->ui.RadioVteriny})
            QCOMPARE(button->isChecked(), button->objectName() == checked);
        QCOMPARE(ukladani->GetRate(), rate);
        QCOMPARE(ukladani->GetUnit(), unit);
        QVERIFY(!ukladani->ui.CheckZapis->isChecked());
    }

    // A unit button takes effect at once; only "OK" stores, the rate first, then the unit.
    void unitNowRateAndUnitStoredByOk()
    {
        program->Start();
        WatchWrites();
        int result = 0;
        QString wordAtOnce;
        int unitAtOnce = -1, rateBeforeOk = -1;
        QStringList writesBeforeOk;
        // The dialog is only shown, not run in its own event loop; the simulated clicks are
        // handled before mouseClick() returns, so each state can be read on the next line.
        program->modal = [&](QDialog& dialog) {
            dialog.show();
            QTest::mouseClick(ukladani->ui.RadioHodiny, Qt::LeftButton);
            wordAtOnce = ukladani->ui.Label1->text();
            unitAtOnce = ukladani->GetUnit();
            writesBeforeOk = writes;
            ukladani->ui.EditRychlost->setText(QStringLiteral("2"));
            rateBeforeOk = ukladani->GetRate(); // taken by "OK" only
            QTest::mouseClick(ukladani->ui.Button1, Qt::LeftButton);
            // -1 is neither Rejected (0) nor Accepted (1), so the later comparison with Rejected
            // also proves that "OK" closed the dialog.
            result = dialog.isVisible() ? -1 : dialog.result();
            return result;
        };
        veltor->ui.CetnostZapisu1->trigger();
        QCOMPARE(wordAtOnce, QStringLiteral("hodiny"));
        QCOMPARE(unitAtOnce, 2);
        QVERIFY(writesBeforeOk.isEmpty());
        QCOMPARE(rateBeforeOk, 5);
        QCOMPARE(result, int(QDialog::Rejected)); // closed, with the result "cancel"
        // Comparing the whole list checks the order and that no other key was written.
        QCOMPARE(writes, (QStringList{"TIME/Rychlost=2", "TIME/Jednotky=2"}));
        QCOMPARE(ukladani->GetRate(), 2);
        QVERIFY(program->messages.empty());

        // The next run starts there.
        DestroyWindows();
        program->Start();
        QCOMPARE(ukladani->GetRate(), 2);
        QCOMPARE(ukladani->GetUnit(), 2);
        QVERIFY(ukladani->ui.RadioHodiny->isChecked());
    }

    // A rate that is no integer: the exception display, the dialog left open, nothing stored.
    void rateThatIsNoInteger_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("word") << "deset";
        QTest::newRow("decimal") << "1.5";
        QTest::newRow("empty") << "";
        // This is 2 to the power 32: cut to 32 bits it would become 0 and pass as a rate, so the
        // row tells a range check from a wrap-around.
        QTest::newRow("beyond 32 bits") << "4294967296";
    }

    void rateThatIsNoInteger()
    {
        QFETCH(QString, typed);
        program->Start();
        WatchWrites();
        bool open = false;
        program->modal = [&](QDialog& dialog) {
            dialog.show();
            // Changes the unit from 0 to 1 before "OK" is refused, to show that the refusal does
            // not undo it.
            QTest::mouseClick(ukladani->ui.RadioMinuty, Qt::LeftButton);
            ukladani->ui.EditRychlost->setText(typed);
            QTest::mouseClick(ukladani->ui.Button1, Qt::LeftButton);
            open = dialog.isVisible();
            // The refused "OK" leaves the dialog open, so the handler has to put it away itself.
            dialog.hide();
            return int(QDialog::Rejected);
        };
        veltor->ui.CetnostZapisu1->trigger();
        QVERIFY(open);
        QVERIFY(writes.isEmpty());
        QCOMPARE(ukladani->GetRate(), 5);
        QCOMPARE(ukladani->GetUnit(), 1); // the unit button took effect all the same
        QCOMPARE(program->messages.size(), std::size_t(1));
        // The typed text is quoted unchanged: "1.5" gives '1.5', and the empty field gives two
        // quotes with nothing between.
        QCOMPARE(program->messages[0].text, "'" + typed + "' není platné celé číslo.");
        QCOMPARE(program->messages[0].caption, QStringLiteral("RK-35e"));
        QCOMPARE(program->messages[0].icon, QMessageBox::Critical);
    }

    // The close box takes nothing from the rate field and stores nothing.
    void closeBoxStoresNothing()
    {
        program->Start();
        WatchWrites();
        program->modal = [](QDialog& dialog) {
            dialog.show();
            ukladani->ui.EditRychlost->setText(QStringLiteral("9"));
            QTest::mouseClick(ukladani->ui.RadioHodiny, Qt::LeftButton);
            dialog.close();
            return dialog.result();
        };
        veltor->ui.CetnostZapisu1->trigger();
        QVERIFY(!ukladani->isVisible());
        QVERIFY(writes.isEmpty());
        // The typed 9 is dropped, while the unit clicked in the same showing stays in force
        // although it was not stored.
        QCOMPARE(ukladani->GetRate(), 5);
        QCOMPARE(ukladani->GetUnit(), 2);
    }

    // Checking the box asks whether to clear the data; the box stays checked only when the
    // record got a file name.
    void automaticSavingBox_data()
    {
        QTest::addColumn<bool>("clear");
        QTest::addColumn<bool>("nameGiven");
        QTest::newRow("Yes, cancelled") << true << false;
        QTest::newRow("Yes, name given") << true << true;
        QTest::newRow("No, cancelled") << false << false;
        QTest::newRow("No, name given") << false << true;
    }

    void automaticSavingBox()
    {
        QFETCH(bool, clear);
        QFETCH(bool, nameGiven);
        program->Start();
        // A line to lose: after "Yes" the header stands in its place, after "No" it is still
        // there.
        veltor->ui.ListBox1->Add(QStringLiteral("1.00 ; 10:00:00"));
        const QString path = filesDir.filePath(QStringLiteral("box.txt"));
        // The rows share this path, and "No, cancelled" follows a row that saved the file; left in
        // place, it would fail the check that no file exists.
        QFile::remove(path);
        program->messageAnswers.push_back(clear ? QMessageBox::Yes : QMessageBox::No);
        // With no answer queued, the save dialog counts as cancelled.
        if (nameGiven)
            program->saveAnswers.push_back(path);

        // The question and the save dialog are both over when this returns, so their answers had
        // to be queued above.
        ukladani->ui.CheckZapis->setChecked(true);
        QCOMPARE(program->messages.size(), std::size_t(1));
        const MessageRequest& asked = program->messages[0];
        QCOMPARE(asked.text, QStringLiteral("Chceš vymazat naměřená data?"));
        QCOMPARE(asked.caption, QStringLiteral("Clear"));
        QCOMPARE(asked.icon, QMessageBox::Warning);
        QCOMPARE(asked.buttons, QMessageBox::Yes | QMessageBox::No);
        // The file name is asked for after "No" as well as after "Yes".
        QCOMPARE(program->saveDialogs.size(), std::size_t(1));
        QVERIFY(program->saveDialogs[0].confirmOverwrite);

        // The time is written out literally, so the check holds only while the program's clock
        // stands at that moment.
        const QString header = QStringLiteral("Začátek měření    13 Dec 2026     10:15:00");
        const QStringList lines =
            clear ? QStringList{header} : QStringList{QStringLiteral("1.00 ; 10:00:00")};
        // The count is 1 in both cases, so only the text below tells a cleared list from a kept
        // one.
        QCOMPARE(veltor->ui.ListBox1->Count(), 1);
        QCOMPARE(veltor->ui.ListBox1->Item(0), lines[0]);
        QCOMPARE(veltor->history->sampleCount, clear ? 0 : 3);
        // The box, the menu item and the file all follow the file name alone, whichever way the
        // question about clearing was answered.
        QCOMPARE(ukladani->ui.CheckZapis->isChecked(), nameGiven);
        QCOMPARE(veltor->ui.mn_novy->isChecked(), nameGiven);
        QCOMPARE(QFile::exists(path), nameGiven);

        // Unchecking asks nothing.
        ukladani->ui.CheckZapis->setChecked(false);
        // Still the one message and one save dialog from checking the box.
        QCOMPARE(program->messages.size(), std::size_t(1));
        QCOMPARE(program->saveDialogs.size(), std::size_t(1));
    }
};

// Supplies a main() with a QApplication, which the widgets need.
QTEST_MAIN(RateDialogTest)

#include "tst_ukladani.moc"
