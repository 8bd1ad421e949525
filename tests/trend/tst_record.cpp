// The measurement record of the main window against the real windows (offscreen) and real files:
// the recording step, the new-record and save commands, the file bytes, automatic saving, saves
// that fail on a real disk, and the save when the window closes.

#include <QDir>
#include <QFileInfo>
#include <QtTest>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include "application.h"
#include "controls.h"
#include "programwindows.h"
#include "recordfile.h"
#include "recordlist.h"
#include "uladani2.h"

namespace
{

QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    return file.readAll();
}

bool WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The names in a folder, so that a save can be seen to leave nothing behind.
QStringList Entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

// Runs code as an unprivileged user when the test runs as root, whom no permission stops.
template <class Code> void AsUnprivileged(Code&& code)
{
    const bool root = geteuid() == 0;
    if (root && seteuid(65534) != 0)
        qFatal("cannot take an unprivileged user: %s", std::strerror(errno));
    code();
    if (root && seteuid(0) != 0)
        qFatal("cannot return to root: %s", std::strerror(errno));
}

// A file size limit for the code, with the system's signal for it ignored as the program does.
template <class Code> void UnderFileSizeLimit(rlim_t bytes, Code&& code)
{
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    rlimit limited = before;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
    code();
    setrlimit(RLIMIT_FSIZE, &before);
}

} // namespace

class RecordTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ProgramWindows> program;
    QTemporaryDir filesDir;
    QString smallDisk; // a 256 kB file system of this process's own, where it can have one

    QStringList Lines() const
    {
        QStringList lines;
        for (int i = 0; i < veltor->ui.ListBox1->Count(); ++i)
            lines << veltor->ui.ListBox1->Item(i);
        return lines;
    }

    void StartWithRate(int rate, int unit)
    {
        program->Store().WriteInteger("TIME", "Rychlost", rate);
        program->Store().WriteInteger("TIME", "Jednotky", unit);
        program->Start();
    }

    // One sample with the display showing this text, through the whole of AddSample.
    void Sample(const QString& shown, float value = 20)
    {
        veltor->ui.PanelAdcon->setText(shown);
        veltor->AddSample(value);
    }

    // The record bound to a file through the automatic-saving box: "No" keeps the record, and the
    // save-as dialog is answered with the name.
    void SwitchAutosaveOn(const QString& path)
    {
        program->messageAnswers.push_back(QMessageBox::No);
        program->saveAnswers.push_back(path);
        ukladani->ui.CheckZapis->setChecked(true);
        QCOMPARE(program->messages.size(), std::size_t(1));
        QCOMPARE(program->messages[0].text, QStringLiteral("Chceš vymazat naměřená data?"));
        program->messages.clear();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(filesDir.isValid());
        // Others may pass through the folders (the unprivileged user of the permission cases).
        QFile::setPermissions(filesDir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                   QFileDevice::ExeOther);
        // A small tmpfs in a mount namespace of this thread, where the system allows one.
        const QString mountPoint = filesDir.filePath(QStringLiteral("small-disk"));
        QVERIFY(QDir().mkpath(mountPoint));
        if (unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=256k,mode=0777") == 0)
            smallDisk = mountPoint;
    }

    void cleanupTestCase()
    {
        if (!smallDisk.isEmpty())
            umount(QFile::encodeName(smallDisk).constData());
    }

    void init()
    {
        QLocale::setDefault(QLocale::c());
        program = std::make_unique<ProgramWindows>();
        QVERIFY(program->configDir.isValid());
    }

    void cleanup() { program.reset(); }

    // Samples counted against the rate: a value line on the n-th one, then n later again.
    void recordingThresholds_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("unit");
        QTest::addColumn<int>("samplesPerLine");
        QTest::newRow("5 seconds") << 5 << 0 << 5;
        QTest::newRow("1 minute") << 1 << 1 << 60;
        QTest::newRow("2 hours") << 2 << 2 << 7200;
        QTest::newRow("0 seconds: every sample") << 0 << 0 << 1;
        QTest::newRow("-3 seconds: every sample") << -3 << 0 << 1;
        QTest::newRow("-1 hour: every sample") << -1 << 2 << 1;
        QTest::newRow("unknown unit counts seconds") << 3 << 7 << 3;
        QTest::newRow("hours beyond 32 bits never come") << 1000000 << 2 << 0;
    }

    void recordingThresholds()
    {
        QFETCH(int, rate);
        QFETCH(int, unit);
        QFETCH(int, samplesPerLine);
        StartWithRate(rate, unit);
        veltor->ui.PanelAdcon->setText(QStringLiteral("12.50"));
        const int samples = samplesPerLine == 0 ? 10000 : samplesPerLine;
        for (int i = 1; i < samples; ++i)
            veltor->ListBox1Enter();
        QCOMPARE(veltor->ui.ListBox1->Count(), samplesPerLine == 1 ? samples - 1 : 0);
        veltor->ListBox1Enter();
        if (samplesPerLine == 0) {
            QCOMPARE(veltor->ui.ListBox1->Count(), 0);
            return;
        }
        QCOMPARE(veltor->ui.ListBox1->Count(), samplesPerLine == 1 ? samples : 1);
        QCOMPARE(Lines().last(), QStringLiteral("12.50 ; 10:15:00"));
        for (int i = 0; i < samplesPerLine; ++i)
            veltor->ListBox1Enter();
        QCOMPARE(veltor->ui.ListBox1->Count(), samplesPerLine == 1 ? 2 * samples : 2);
        QVERIFY(program->messages.empty());
    }

    // The whole road: a tick of the cycle shows a value, AddSample records it in the user's formats.
    void linesInTheUsersFormats_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("valueLine");
        QTest::newRow("Czech") << "cs_CZ"
                               << "Začátek měření    13.12.2026     10:15:00"
                               << "5,00 ; 10:15:05";
        QTest::newRow("English, US") << "en_US"
                                     << "Začátek měření    12/13/2026     10:15:00 AM"
                                     << "5.00 ; 10:15:05 AM";
        QTest::newRow("English, UK") << "en_GB"
                                     << "Začátek měření    13/12/2026     10:15:00"
                                     << "5.00 ; 10:15:05";
        // The year first, as the locale has it, and four digits of it.
        QTest::newRow("Korean") << "ko_KR"
                                << "Začátek měření    2026. 12. 13.     오전 10시 15분 0초"
                                << "5.00 ; 오전 10시 15분 5초";
    }

    void linesInTheUsersFormats()
    {
        QFETCH(QString, locale);
        QFETCH(QString, header);
        QFETCH(QString, valueLine);
        QLocale::setDefault(QLocale(locale));
        program->Start();
        veltor->mn_demoClick();
        QVERIFY(ProgramWindows::WaitForCycle());
        veltor->ui.mn_novy->trigger(); // the save dialog is cancelled
        QCOMPARE(Lines(), QStringList{header});
        for (int s = 1; s <= 5; ++s) {
            program->now = QTime(10, 15, s);
            veltor->Timer1Timer();
        }
        QCOMPARE(Lines(), (QStringList{header, valueLine}));
        QCOMPARE(veltor->ui.ListBox1->ItemIndex(), 1);
    }

    // Each value line moves the selection one line down: to the new line only from the last one.
    void selectionMovesOneLineDown_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("selected");
        QTest::addColumn<int>("selectedAfter");
        QTest::newRow("none selected: the first line") << 3 << -1 << 0;
        QTest::newRow("empty list: the new line") << 0 << -1 << 0;
        QTest::newRow("the last of 40: the new line") << 40 << 39 << 40;
        QTest::newRow("one in the middle: the next") << 5 << 1 << 2;
    }

    void selectionMovesOneLineDown()
    {
        QFETCH(int, lines);
        QFETCH(int, selected);
        QFETCH(int, selectedAfter);
        StartWithRate(1, 0);
        for (int i = 0; i < lines; ++i)
            veltor->ui.ListBox1->Add(QString::number(i));
        veltor->ui.ListBox1->SetItemIndex(selected);
        QCOMPARE(veltor->ui.ListBox1->ItemIndex(), selected);
        veltor->ListBox1Enter();
        QCOMPARE(veltor->ui.ListBox1->Count(), lines + 1);
        QCOMPARE(veltor->ui.ListBox1->ItemIndex(), selectedAfter);
        QVERIFY(veltor->ui.ListBox1->LineVisible(selectedAfter)); // in sight
    }

    // The user picks lines with the mouse and the keys; a week of lines scrolls to its end.
    void userSelectsLines()
    {
        StartWithRate(1000, 0);
        QVERIFY(QTest::qWaitForWindowExposed(veltor));
        RecordList& list = *veltor->ui.ListBox1;
        for (int i = 0; i < 120961; ++i)
            list.Add(QString::number(i));
        const int rowHeight = std::max(13, list.fontMetrics().height());
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(10, 2 * rowHeight + 3));
        QCOMPARE(list.ItemIndex(), 2);
        QTest::keyClick(&list, Qt::Key_Down);
        QCOMPARE(list.ItemIndex(), 3);
        QTest::keyClick(&list, Qt::Key_End);
        QCOMPARE(list.ItemIndex(), 120960);
        QVERIFY(list.LineVisible(120960));
        QVERIFY(!list.LineVisible(2));
        QTest::keyClick(&list, Qt::Key_Home);
        QCOMPARE(list.ItemIndex(), 0);
        QVERIFY(list.LineVisible(0));
    }

    // Both counters run on through a new record, a change of rate and automatic saving off and on.
    void countersAreNeverReset()
    {
        StartWithRate(5, 0);
        const QString path = filesDir.filePath(QStringLiteral("counters.txt"));
        for (int i = 0; i < 3; ++i)
            Sample(QStringLiteral("1.00"));
        veltor->ui.mn_novy->trigger(); // cancelled
        QCOMPARE(veltor->history->sampleCount, 0);
        Sample(QStringLiteral("2.00"));
        Sample(QStringLiteral("3.00")); // the fifth sample since start
        QCOMPARE(Lines().size(), 2);
        QCOMPARE(Lines().last(), QStringLiteral("3.00 ; 10:15:00"));

        // 600 samples with automatic saving on, off for 10, on again: the save comes on the 601st
        // counted while it was on.
        SwitchAutosaveOn(path);
        const QByteArray first = ReadBytes(path);
        for (int i = 0; i < 300; ++i)
            veltor->ListBox1Enter();
        ukladani->ui.CheckZapis->setChecked(false);
        for (int i = 0; i < 10; ++i)
            veltor->ListBox1Enter();
        SwitchAutosaveOn(path);
        const QByteArray second = ReadBytes(path);
        QVERIFY(second != first);
        for (int i = 0; i < 300; ++i)
            veltor->ListBox1Enter();
        QCOMPARE(ReadBytes(path), second);
        veltor->ListBox1Enter();
        QCOMPARE(ReadBytes(path), RecordFileBytes(veltor->ui.ListBox1->Text()));
        QVERIFY(ReadBytes(path) != second);
    }

    // "Nový" starts a record with its header and offers to save it; its mark is the bound flag.
    void newRecord_data()
    {
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("dialog cancelled") << false;
        QTest::newRow("name confirmed") << true;
    }

    void newRecord()
    {
        QFETCH(bool, confirmed);
        program->Start();
        veltor->mn_demoClick();
        QVERIFY(ProgramWindows::WaitForCycle());
        QVERIFY(veltor->history->sampleCount > 200);
        veltor->ui.ListBox1->Add(QStringLiteral("an old line"));
        const QString path = filesDir.filePath(QStringLiteral("new-record.txt"));
        QFile::remove(path);
        if (confirmed)
            program->saveAnswers.push_back(path);

        veltor->ui.mn_novy->trigger();
        QCOMPARE(veltor->history->sampleCount, 0);
        QVERIFY(veltor->history->samples.empty());
        QCOMPARE(Lines(), QStringList{QStringLiteral("Začátek měření    13 Dec 2026     10:15:00")});
        QCOMPARE(veltor->ui.ListBox1->ItemIndex(), 0);
        QCOMPARE(program->saveDialogs.size(), std::size_t(1));
        const SaveDialogRequest& asked = program->saveDialogs[0];
        QCOMPARE(asked.title, QStringLiteral("Uložit jako"));
        QCOMPARE(asked.filter, QStringLiteral("Textový soubor[*.txt] (*.txt)"));
        QCOMPARE(asked.defaultSuffix, QStringLiteral("txt"));
        QVERIFY(asked.confirmOverwrite);
        QCOMPARE(veltor->ui.mn_novy->isChecked(), confirmed);
        QCOMPARE(ReadBytes(path), confirmed ? QByteArray("Za\xE8\xE1"
                                                         "tek m\xEC\xF8"
                                                         "en\xED    13 Dec 2026     10:15:00\r\n")
                                            : QByteArray("<missing>"));
        QVERIFY(program->messages.empty());
    }

    // The list written whole in Windows-1250, CR LF after every line; nothing at all for no line.
    void fileBytes_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty list") << QStringList{} << QByteArray();
        QTest::newRow("header and values")
            << QStringList{"Začátek měření    13.12.26     10:15:00", "23,46 ; 10:15:05", "-1,5E5 ; 10:15:10"}
            << QByteArray("Za\xE8\xE1"
                          "tek m\xEC\xF8"
                          "en\xED    13.12.26     10:15:00\r\n"
                          "23,46 ; 10:15:05\r\n-1,5E5 ; 10:15:10\r\n");
        QTest::newRow("letters outside the code page")
            << QStringList{"Ω ; 10:15:00"} << QByteArray("? ; 10:15:00\r\n");
    }

    void fileBytes()
    {
        QFETCH(QStringList, lines);
        QFETCH(QByteArray, bytes);
        program->Start();
        for (const QString& line : lines)
            veltor->ui.ListBox1->Add(line);
        const QString path = filesDir.filePath(QStringLiteral("bytes.txt"));
        QVERIFY(WriteBytes(path, "a longer file that was there before\r\n"));
        program->saveAnswers.push_back(path);
        veltor->ui.Ulozit->trigger();
        QCOMPARE(ReadBytes(path), bytes);
        QCOMPARE(Lines(), lines);
    }

    // "Uložit" asks until a name is confirmed, then writes silently; "Uložit jako" always asks,
    // and from its first use on the dialog confirms before replacing a file.
    void saveAndSaveAs()
    {
        program->Start();
        veltor->ui.ListBox1->Add(QStringLiteral("1"));
        const QString first = filesDir.filePath(QStringLiteral("first.txt"));
        const QString second = filesDir.filePath(QStringLiteral("second.txt"));
        QVERIFY(WriteBytes(first, "old"));
        QFile::remove(second);
        const auto asked = [this] { return program->saveDialogs.size(); };

        program->saveAnswers.push_back(first);
        veltor->ui.Ulozit->trigger();
        QCOMPARE(asked(), std::size_t(1));
        QCOMPARE(program->saveDialogs[0].fileName, QString());
        QVERIFY(!program->saveDialogs[0].confirmOverwrite); // the first save replaces without asking
        QCOMPARE(ReadBytes(first), QByteArray("1\r\n"));
        QVERIFY(veltor->ui.mn_novy->isChecked());

        veltor->ui.ListBox1->Add(QStringLiteral("2"));
        veltor->ui.Ulozit->trigger();
        QCOMPARE(asked(), std::size_t(1));
        QCOMPARE(ReadBytes(first), QByteArray("1\r\n2\r\n"));

        veltor->ui.ListBox1->Add(QStringLiteral("3"));
        veltor->ui.UlozitJako->trigger(); // cancelled
        QCOMPARE(asked(), std::size_t(2));
        QCOMPARE(program->saveDialogs[1].fileName, first);
        QVERIFY(program->saveDialogs[1].confirmOverwrite);
        QVERIFY(!veltor->ui.mn_novy->isChecked());
        QCOMPARE(ReadBytes(first), QByteArray("1\r\n2\r\n"));

        veltor->ui.Ulozit->trigger(); // asks again, and is cancelled again
        QCOMPARE(asked(), std::size_t(3));
        QCOMPARE(program->saveDialogs[2].fileName, first);
        QVERIFY(program->saveDialogs[2].confirmOverwrite);
        QVERIFY(!veltor->ui.mn_novy->isChecked());

        program->saveAnswers.push_back(second);
        veltor->ui.Ulozit->trigger();
        QCOMPARE(asked(), std::size_t(4));
        QVERIFY(program->saveDialogs[3].confirmOverwrite);
        QCOMPARE(ReadBytes(second), QByteArray("1\r\n2\r\n3\r\n"));
        QCOMPARE(ReadBytes(first), QByteArray("1\r\n2\r\n"));
        QVERIFY(veltor->ui.mn_novy->isChecked());

        veltor->ui.Ulozit->trigger();
        QCOMPARE(asked(), std::size_t(4));
        QVERIFY(program->messages.empty());
    }

    // The automatic save comes on the 601st sample and writes to the last confirmed name, bound
    // or not.
    void automaticSaveOn601()
    {
        StartWithRate(5, 0);
        const QString path = filesDir.filePath(QStringLiteral("auto.txt"));
        SwitchAutosaveOn(path);
        QVERIFY(ukladani->ui.CheckZapis->isChecked());
        const QByteArray saved = ReadBytes(path);
        QCOMPARE(saved, QByteArray());

        for (int i = 1; i <= 600; ++i)
            Sample(QStringLiteral("7.25"));
        QCOMPARE(ReadBytes(path), saved);
        Sample(QStringLiteral("7.25"));
        QCOMPARE(veltor->ui.ListBox1->Count(), 120);
        QCOMPARE(ReadBytes(path), RecordFileBytes(veltor->ui.ListBox1->Text()));

        // Unbound after a cancelled "Uložit jako": the next automatic save still goes to the name.
        veltor->ui.UlozitJako->trigger();
        QVERIFY(!veltor->ui.mn_novy->isChecked());
        for (int i = 1; i <= 601; ++i)
            veltor->ListBox1Enter();
        QCOMPARE(veltor->ui.ListBox1->Count(), 240);
        QCOMPARE(ReadBytes(path), RecordFileBytes(veltor->ui.ListBox1->Text()));

        // Off: no more saves.
        ukladani->ui.CheckZapis->setChecked(false);
        const QByteArray last = ReadBytes(path);
        for (int i = 1; i <= 1300; ++i)
            veltor->ListBox1Enter();
        QCOMPARE(ReadBytes(path), last);
        QVERIFY2(program->messages.empty(), qPrintable(program->messages.front().text));
    }

    // A save that the disk refuses: one message naming the file and the reason, the file as it
    // was, no half-written file or leftover beside it, and the record and the cycle going on.
    void failedSaveKeepsThePreviousFile_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing folder") << "missing folder"
                                        << "neexistuje";
        QTest::newRow("read-only folder") << "read-only folder"
                                          << "chybí oprávnění k zápisu";
        QTest::newRow("full file system") << "full file system"
                                          << "na disku není dost místa";
        QTest::newRow("file size limit") << "file size limit"
                                         << "soubor by překročil největší dovolenou velikost";
    }

    void failedSaveKeepsThePreviousFile()
    {
        QFETCH(QString, failure);
        QFETCH(QString, reason);
        if (failure == QLatin1String("full file system") && smallDisk.isEmpty())
            QSKIP("no file system of this test's own can be mounted here");
        const QString folder = failure == QLatin1String("full file system")
                                   ? smallDisk + QStringLiteral("/record")
                                   : filesDir.filePath(QTest::currentDataTag());
        QVERIFY(QDir().mkpath(folder));
        QFile::setPermissions(folder, QFile::Permissions(0x7777));
        const QString path = folder + QStringLiteral("/zaznam.txt");

        StartWithRate(1, 0);
        veltor->ui.PanelAdcon->setText(QStringLiteral("21.00"));
        for (int i = 0; i < 50; ++i)
            veltor->ListBox1Enter();
        SwitchAutosaveOn(path); // saved once while the disk could take it
        QVERIFY(veltor->ui.mn_novy->isChecked());
        for (int i = 0; i < 4000; ++i) // saved automatically on the way
            veltor->ListBox1Enter();
        veltor->WriteRecord(path);
        const QByteArray previous = ReadBytes(path);
        QCOMPARE(previous, RecordFileBytes(veltor->ui.ListBox1->Text()));
        // The record grows beyond what the disk can take.
        for (int i = 0; i < 100; ++i)
            veltor->ui.ListBox1->Add(QStringLiteral("22.00 ; 10:15:00"));

        QString filler;
        if (failure == QLatin1String("missing folder")) {
            QVERIFY(QDir(folder).removeRecursively());
        } else if (failure == QLatin1String("read-only folder")) {
            QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                                      QFileDevice::ReadOther | QFileDevice::ExeOther));
        } else if (failure == QLatin1String("full file system")) {
            filler = smallDisk + QStringLiteral("/filler");
            QFile file(filler);
            QVERIFY(file.open(QIODevice::WriteOnly));
            const QByteArray block(1024, 'x');
            while (file.write(block) == block.size() && file.flush()) {
            }
        }
        const QStringList entriesBefore = Entries(folder);
        const QStringList linesBefore = Lines();
        const auto save = [&](auto&& code) {
            if (failure == QLatin1String("read-only folder"))
                AsUnprivileged(code);
            else if (failure == QLatin1String("file size limit"))
                UnderFileSizeLimit(static_cast<rlim_t>(previous.size() + 500), code);
            else
                code();
        };
        const auto checkOneFailure = [&](const char* what) {
            QVERIFY2(program->messages.size() == 1, what);
            const MessageRequest& message = program->messages[0];
            QVERIFY2(message.text.startsWith("Záznam nelze uložit do souboru " + path + ": "),
                     qPrintable(message.text));
            QVERIFY2(message.text.contains(reason), qPrintable(message.text));
            QCOMPARE(message.caption, QStringLiteral("RK-35e"));
            QCOMPARE(message.icon, QMessageBox::Critical);
            QCOMPARE(ReadBytes(path),
                     failure == QLatin1String("missing folder") ? QByteArray("<missing>") : previous);
            QCOMPARE(Entries(folder), entriesBefore);
            program->messages.clear();
        };

        // The automatic save, inside a tick of the cycle.
        veltor->autosaveCounter = 600;
        veltor->ui.mn_demo->setChecked(true);
        veltor->Timer1.start();
        save([&] {
            program->now = program->now.addSecs(1);
            RunGuarded([] { veltor->Timer1Timer(); }); // as the timer's connection runs it
        });
        checkOneFailure("automatic save");
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(veltor->ui.ListBox1->Count(), linesBefore.size() + 1); // the tick's value line came first
        QVERIFY(veltor->ui.mn_novy->isChecked());
        QCOMPARE(veltor->autosaveCounter, 0);
        QVERIFY(veltor->Timer1.isActive());
        const QStringList afterTick = Lines();

        // A save through the dialog: the flag stays clear.
        program->saveAnswers.push_back(path);
        save([&] { veltor->ui.UlozitJako->trigger(); });
        checkOneFailure("save as");
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(Lines(), afterTick);
        QVERIFY(!veltor->ui.mn_novy->isChecked());

        // The cycle goes on recording; once the disk takes the file again, it is saved.
        program->now = program->now.addSecs(1);
        veltor->Timer1Timer();
        QCOMPARE(veltor->ui.ListBox1->Count(), afterTick.size() + 1);
        if (!filler.isEmpty())
            QVERIFY(QFile::remove(filler));
        QDir().mkpath(folder);
        QFile::setPermissions(folder, QFile::Permissions(0x7777));
        program->saveAnswers.push_back(path);
        veltor->ui.Ulozit->trigger();
        QVERIFY(program->messages.empty());
        QCOMPARE(ReadBytes(path), RecordFileBytes(veltor->ui.ListBox1->Text()));
        QVERIFY(veltor->ui.mn_novy->isChecked());
        if (failure == QLatin1String("full file system"))
            QVERIFY(QDir(folder).removeRecursively());
    }

    // Closing the window saves the settings, then the record: bound without a question, else
    // through the dialog; a cancelled dialog writes nothing and the window closes all the same.
    void closingSavesTheRecord_data()
    {
        QTest::addColumn<bool>("bound");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("bound") << true << false;
        QTest::newRow("unbound, name given") << false << true;
        QTest::newRow("unbound, cancelled") << false << false;
    }

    void closingSavesTheRecord()
    {
        QFETCH(bool, bound);
        QFETCH(bool, confirmed);
        program->Start();
        const QString path = filesDir.filePath(QStringLiteral("closing.txt"));
        QVERIFY(WriteBytes(path, "before"));
        veltor->ui.ListBox1->Add(QStringLiteral("25.00 ; 10:15:00"));
        if (bound) {
            program->saveAnswers.push_back(path);
            veltor->ui.Ulozit->trigger();
            QVERIFY(veltor->ui.mn_novy->isChecked());
            QVERIFY(WriteBytes(path, "before"));
        }
        if (confirmed)
            program->saveAnswers.push_back(path);
        const std::size_t asked = program->saveDialogs.size();
        QString settingsWhenAsked;
        SetSaveDialogHandler([&](const SaveDialogRequest& request) {
            program->saveDialogs.push_back(request);
            settingsWhenAsked = QString::fromUtf8(ReadBytes(program->StorePath()));
            return confirmed ? path : QString();
        });
        veltor->ui.ListBox1->Add(QStringLiteral("26.00 ; 10:15:01"));

        QVERIFY(veltor->close());
        QVERIFY(!veltor->isVisible());
        QCOMPARE(program->saveDialogs.size(), asked + (bound ? 0 : 1));
        if (!bound)
            QVERIFY2(settingsWhenAsked.contains("Width=553"), qPrintable(settingsWhenAsked));
        QCOMPARE(ReadBytes(path), bound || confirmed ? QByteArray("25.00 ; 10:15:00\r\n26.00 ; 10:15:01\r\n")
                                                     : QByteArray("before"));
        QVERIFY(program->messages.empty());
    }

    // Giving the list the input focus counts as a sample; its window coming back to the front does not.
    void focusCountsAsASample()
    {
        StartWithRate(1, 0);
        QVERIFY(QTest::qWaitForWindowExposed(veltor));
        veltor->ui.PanelAdcon->setText(QStringLiteral("3.00"));
        QFocusEvent activated(QEvent::FocusIn, Qt::ActiveWindowFocusReason);
        QCoreApplication::sendEvent(veltor->ui.ListBox1, &activated);
        QCOMPARE(veltor->ui.ListBox1->Count(), 0);
        QFocusEvent clicked(QEvent::FocusIn, Qt::MouseFocusReason);
        QCoreApplication::sendEvent(veltor->ui.ListBox1, &clicked);
        QCOMPARE(Lines(), QStringList{QStringLiteral("3.00 ; 10:15:00")});
        QFocusEvent tabbed(QEvent::FocusIn, Qt::TabFocusReason);
        QCoreApplication::sendEvent(veltor->ui.ListBox1, &tabbed);
        QCOMPARE(veltor->ui.ListBox1->Count(), 2);
    }
};

QTEST_MAIN(RecordTest)

#include "tst_record.moc"
