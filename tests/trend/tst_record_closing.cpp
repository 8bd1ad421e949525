// Closing the main window with the application's own exception display, as the program runs: an
// error comes before the save dialog that follows it, and a record whose save fails is offered to
// the dialog again and, when that is cancelled, kept in the data folder with a word of where.

#include <QDir>
#include <QtTest>
#include <memory>

#include "application.h"
#include "programwindows.h"
#include "recordlist.h"

namespace
{

QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class RecordClosingTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ProgramWindows> program;
    QTemporaryDir filesDir;
    std::unique_ptr<QTemporaryDir> dataDir; // the user's data folder
    QStringList asked;                      // messages and save dialogs, in order
    QStringList saveAnswers;                // "" cancels; cancelled when empty

    void AnswerAndLog()
    {
        SetMessageHandler([this](const MessageRequest& request) {
            asked << QStringLiteral("message: ") + request.text;
            return QMessageBox::Ok;
        });
        SetSaveDialogHandler([this](const SaveDialogRequest& request) {
            asked << QStringLiteral("dialog: ") + request.title;
            return saveAnswers.isEmpty() ? QString() : saveAnswers.takeFirst();
        });
    }

    // Closes the window from inside the message loop, by "Konec" or the close box, and waits
    // until the loop ends.
    void Close(bool byExitItem)
    {
        QCOMPARE(ProgramWindows::CloseInsideLoop(byExitItem), 0);
        QVERIFY(!veltor->isVisible());
    }

    QString Kept() const
    {
        const QDir folder(dataDir->filePath(QStringLiteral("RK-35e")));
        const QStringList files = folder.entryList(QDir::Files);
        return files.size() == 1 ? folder.filePath(files[0]) : QString::number(files.size()) + " files";
    }

private slots:
    void init()
    {
        QVERIFY(filesDir.isValid());
        QLocale::setDefault(QLocale::c());
        dataDir = std::make_unique<QTemporaryDir>();
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataDir->path()));
        program = std::make_unique<ProgramWindows>();
        program->Start();
        veltor->ui.ListBox1->Add(QStringLiteral("25.00 ; 10:15:00"));
        asked.clear();
        saveAnswers.clear();
    }

    void cleanup()
    {
        program.reset();
        dataDir.reset();
    }

    // The settings that cannot be written are reported first, then the record's dialog is offered.
    void settingsErrorBeforeTheSaveDialog_data()
    {
        QTest::addColumn<bool>("byExitItem");
        QTest::newRow("close box") << false;
        QTest::newRow("Konec") << true;
    }

    void settingsErrorBeforeTheSaveDialog()
    {
        QFETCH(bool, byExitItem);
        const QString store = program->StorePath();
        QVERIFY(QFile::remove(store));
        QVERIFY(QDir().mkdir(store)); // no file can be written in its place
        AnswerAndLog();
        Close(byExitItem);
        QCOMPARE(asked, (QStringList{"message: Nastavení nelze zapsat do souboru " + store + ".",
                                     "dialog: Uložit jako"}));
    }

    // A save that fails at closing: the dialog again until a name takes the record or the user
    // cancels; then a copy in the data folder, and the user is told where. Cancelling a dialog
    // where nothing failed keeps nothing, as before.
    void failedSaveLosesNothing_data()
    {
        QTest::addColumn<bool>("bound");
        QTest::addColumn<QStringList>("answers");  // "bad": a name in a missing folder, "good", "": cancel
        QTest::addColumn<QStringList>("expected"); // what is asked, in order
        QTest::addColumn<bool>("kept");
        const QString failed =
            QStringLiteral("message: Záznam nelze uložit do souboru <bad>: složka <folder> neexistuje.");
        const QString dialog = QStringLiteral("dialog: Uložit jako");
        const QString kept =
            QStringLiteral("message: Záznam se nepodařilo uložit. Jeho kopie je v souboru <copy>.");
        QTest::newRow("bound, folder gone, another name taken")
            << true << QStringList{"good"} << QStringList{failed, dialog} << false;
        QTest::newRow("bound, folder gone, cancelled: kept")
            << true << QStringList{} << QStringList{failed, dialog, kept} << true;
        QTest::newRow("unbound, refused twice, cancelled: kept")
            << false << QStringList{"bad", "bad", ""}
            << QStringList{dialog, failed, dialog, failed, dialog, kept} << true;
        QTest::newRow("unbound, cancelled at once: nothing to keep")
            << false << QStringList{} << QStringList{dialog} << false;
    }

    void failedSaveLosesNothing()
    {
        QFETCH(bool, bound);
        QFETCH(QStringList, answers);
        QFETCH(QStringList, expected);
        QFETCH(bool, kept);
        const QString missing = filesDir.filePath(QStringLiteral("gone"));
        const QString bad = missing + QStringLiteral("/zaznam.txt");
        const QString good = filesDir.filePath(QStringLiteral("good.txt"));
        QFile::remove(good);
        if (bound) {
            QVERIFY(QDir().mkpath(missing));
            program->saveAnswers.push_back(bad);
            veltor->ui.Ulozit->trigger();
            QVERIFY(veltor->ui.mn_novy->isChecked());
            QVERIFY(QDir(missing).removeRecursively());
        }
        for (const QString& answer : answers)
            saveAnswers << (answer == QLatin1String("bad")    ? bad
                            : answer == QLatin1String("good") ? good
                                                              : QString());
        AnswerAndLog();
        veltor->ui.ListBox1->Add(QStringLiteral("26.00 ; 10:15:01"));
        Close(false);

        const QByteArray record = "25.00 ; 10:15:00\r\n26.00 ; 10:15:01\r\n";
        const QString copy = Kept();
        for (QString& line : expected)
            line.replace("<bad>", bad).replace("<folder>", missing).replace("<copy>", copy);
        QCOMPARE(asked, expected);
        QCOMPARE(ReadBytes(good), answers.contains("good") ? record : QByteArray("<missing>"));
        if (kept) {
            QVERIFY2(QFileInfo(copy).fileName().startsWith(QLatin1String("zaznam-20261213-101500")),
                     qPrintable(copy));
            QCOMPARE(ReadBytes(copy), record);
        } else {
            QVERIFY(!QFileInfo::exists(dataDir->filePath(QStringLiteral("RK-35e"))));
        }
    }

    // Where no copy can be kept either, the user is told so: nothing is lost silently.
    void copyThatCannotBeKeptIsReported()
    {
        {
            QFile blocker(dataDir->filePath(QStringLiteral("RK-35e")));
            QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder would be
        }
        const QString bad = filesDir.filePath(QStringLiteral("gone/zaznam.txt"));
        saveAnswers << bad;
        AnswerAndLog();
        Close(false);
        QCOMPARE(asked.size(), 4);
        QCOMPARE(asked[0], QStringLiteral("dialog: Uložit jako"));
        QVERIFY2(asked[1].startsWith("message: Záznam nelze uložit do souboru " + bad), qPrintable(asked[1]));
        QCOMPARE(asked[2], QStringLiteral("dialog: Uložit jako"));
        QCOMPARE(asked[3], "message: Záznam nelze uložit: složku " +
                               dataDir->filePath(QStringLiteral("RK-35e")) + " nelze vytvořit.");
    }
};

int main(int argc, char* argv[])
{
    Application application(argc, argv);
    RecordClosingTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_record_closing.moc"
