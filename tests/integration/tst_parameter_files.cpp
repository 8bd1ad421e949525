// Parameter files as a technician uses them, from the "Parametry" menu of the whole program against
// a veltor-sim instrument at address 5: save, compare, restore, and files that must be refused.
// The saved file is checked against the simulator's documented start values, the instrument after
// a restore by reading its tables over the bus.

#include <QAction>
#include <QDialog>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "deviceprotocol.h"
#include "hlmodul.h"
#include "parametrysoubor.h"
#include "port.h"
#include "programwindows.h"

namespace
{

QByteArray ReadAll(const QString& fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteAll(const QString& fileName, const QByteArray& bytes)
{
    QFile file(fileName);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The rows of the comparison shown: "name|instrument|file", the differing ones marked with "*".
QStringList Rows(const TParametrySoubor& window)
{
    QStringList rows;
    const QTableWidget& table = *window.ui.str_rozdily;
    for (int r = 0; r < table.rowCount(); ++r) {
        const bool bold = table.item(r, 0)->font().bold();
        rows << (bold ? QStringLiteral("*") : QString()) + table.item(r, 0)->text() + u'|' +
                    table.item(r, 1)->text() + u'|' + table.item(r, 2)->text();
    }
    return rows;
}

QStringList Differing(const TParametrySoubor& window)
{
    return Rows(window).filter(QRegularExpression(QStringLiteral("^\\*")));
}

} // namespace

class ParameterFilesTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ProgramWindows> program;
    std::unique_ptr<Simulator> sim;
    QTemporaryDir folder;
    QString saved;       // the parameter file
    int tableWrites = 0; // write requests sent since the program started
    // Called with the function code of each short reply received (0x00 acknowledged, 0x01 refused).
    std::function<void(std::uint8_t)> onShortReply;

    // The saved file with each pair of texts replaced.
    bool EditSaved(const QList<QPair<QByteArray, QByteArray>>& changes)
    {
        QByteArray bytes = ReadAll(saved);
        for (const auto& [from, to] : changes) {
            if (!bytes.contains(from))
                return false;
            bytes.replace(from, to);
        }
        return WriteAll(saved, bytes);
    }

    // The instrument's tables as read over the bus: alarm 1, filter, range start, address.
    QStringList InstrumentHolds()
    {
        if (!LineProtocol::ReadTable(10) || !LineProtocol::ReadTable(3) || !LineProtocol::ReadTable(2) ||
            !LineProtocol::ReadTable(4))
            return {QStringLiteral("no answer")};
        return {QString::number(LineProtocol::Cache().alarm1), QString::number(LineProtocol::Cache().filter),
                QString::number(LineProtocol::Cache().rangeStart),
                QString::number(LineProtocol::Cache().addressParameter)};
    }

    bool Start(const QStringList& more = {})
    {
        sim =
            program->StartSimulator(1, QStringList{QStringLiteral("--address"), QStringLiteral("5")} + more);
        if (!sim)
            return false;
        program->Store(QStringLiteral("ADRESA"), QStringLiteral("DA"), QStringLiteral("5"));
        if (!program->Start())
            return false;
        veltor->Timer1.stop();
        LineProtocol::SetFrameTrace([this](bool transmitted, const std::uint8_t* bytes, std::size_t count) {
            if (transmitted && count > 7 && bytes[0] == 0x68 && bytes[6] == 0x63)
                ++tableWrites;
            // A short reply: 10 DA SA FC FCS 16.
            if (!transmitted && count >= 6 && bytes[0] == 0x10 && onShortReply)
                onShortReply(bytes[3]);
        });
        saved = folder.filePath(QStringLiteral("pristroj.par"));
        QFile::remove(saved); // each test saves its own
        SetSaveDialogHandler([this](const SaveDialogRequest&) { return saved; });
        SetOpenDialogHandler([this](const OpenDialogRequest&) { return saved; });
        return true;
    }

    // Alarm 1 to 75 and the filter to 3, set in the simulator itself.
    bool ChangeTwoParameters() { return sim->Apply(QStringLiteral("5:alarm1=75 5:filter=3")); }

    // A menu command and the line's answers to it.
    static void Trigger(QAction* item)
    {
        item->trigger();
        QVERIFY(ProgramWindows::WaitForLine());
    }

    // A click and the line's answers to it.
    static void Click(QAbstractButton* button)
    {
        button->click();
        QVERIFY(ProgramWindows::WaitForLine());
    }

    // Runs a comparison window from the menu; `whileOpen` gets it while it is shown.
    bool OpenWindow(QAction* item, const std::function<void(TParametrySoubor&)>& whileOpen)
    {
        bool shown = false;
        program->OpenFromMenu(item, [&](QDialog& dialog) {
            auto* window = qobject_cast<TParametrySoubor*>(&dialog);
            QVERIFY(window != nullptr);
            shown = true;
            whileOpen(*window);
        });
        return shown;
    }

private slots:
    void init()
    {
        QVERIFY(folder.isValid());
        program = std::make_unique<ProgramWindows>(
            ProgramWindows::Options{.cycleRunning = true, .keepStartMessages = true});
        tableWrites = 0;
        onShortReply = nullptr;
    }

    void cleanup()
    {
        program.reset(); // the windows go, and the line's telegram layer with its trace
        SetSaveDialogHandler(nullptr);
        SetOpenDialogHandler(nullptr);
        sim.reset();
    }

    // Save, change two parameters, compare, restore, read back.
    void roundTrip()
    {
        QVERIFY(Start());
        Trigger(veltor->ui.mn_ulozitParametry);
        QVERIFY2(program->messages.empty(),
                 program->messages.empty() ? "" : qPrintable(program->messages.front().text));

        // The simulator's start values, as the file must show them (C locale in the tests).
        const QString text = QString::fromUtf8(ReadAll(saved));
        for (const QString& line :
             {QStringLiteral("[RK-35e parametry přístroje]\nverze formátu=1\ntyp přístroje=Veltor 02\n"
                             "verze software=1.07\n"),
              QStringLiteral("[tabulka 10]\ndata=42 48 00 00 42 C8 00 00 3F 80 00 00 01 01 00 40 00 00 00\n"),
              QStringLiteral("\nAlarm 1=50.00\n"), QStringLiteral("\nHystereze 2=2.00\n"),
              QStringLiteral("\nOut 1=Při překročení zapne (NOR)\n"),
              QStringLiteral("\nStav výstupů při poruše senzoru, Out 2=vypnout\n"),
              QStringLiteral("[tabulka 2]\ndata=00 00 00 00 43 48 00 00 00 00 00 00\n"),
              QStringLiteral("\nKonec rozsahu=200.00\n"),
              QStringLiteral("[tabulka 3]\ndata=06 00 01 00 00 00\n"),
              QStringLiteral("\nTyp senzoru=Odporový Pt100\n"), QStringLiteral("\nDesetinná tečka=000,0\n"),
              QStringLiteral("\nFiltr=Bez filtru\n"),
              QStringLiteral("[tabulka 4]\ndata=05\nAdresa přístroje=5\n")})
            QVERIFY2(text.contains(line), qPrintable(line + "\nnot in\n" + text));

        QVERIFY(ChangeTwoParameters());
        const int writesBefore = tableWrites;
        QVERIFY(OpenWindow(veltor->ui.mn_porovnat, [&](TParametrySoubor& window) {
            QVERIFY(window.ui.tl_zapsat->isHidden());
            QCOMPARE(Differing(window), (QStringList{QStringLiteral("*Alarm 1|75.00|50.00"),
                                                     QStringLiteral("*Filtr|Filtr 3|Bez filtru")}));
            QCOMPARE(Rows(window).size(), 17);
            // Only the differing rows, and all of them again.
            const auto shown = [&window] {
                QStringList names;
                for (int r = 0; r < window.ui.str_rozdily->rowCount(); ++r) {
                    if (!window.ui.str_rozdily->isRowHidden(r))
                        names << window.ui.str_rozdily->item(r, 0)->text();
                }
                return names;
            };
            QCOMPARE(shown().size(), 17);
            window.ui.box_jenRozdily->click();
            QCOMPARE(shown(), (QStringList{QStringLiteral("Alarm 1"), QStringLiteral("Filtr")}));
            window.ui.box_jenRozdily->click();
            QCOMPARE(shown().size(), 17);
            window.ui.box_jenRozdily->click(); // the text file holds every row all the same
            // The comparison as text.
            const QString comparison = folder.filePath(QStringLiteral("porovnani.txt"));
            SetSaveDialogHandler([&](const SaveDialogRequest&) { return comparison; });
            window.ui.tl_ulozit->click();
            const QString written = QString::fromUtf8(ReadAll(comparison));
            QVERIFY2(written.contains(QStringLiteral("\nPřístroj: Veltor 02, verze 1.07 (adresa 5)\n")),
                     qPrintable(written));
            QVERIFY2(written.contains(QStringLiteral("\n* Alarm 1\t75.00\t50.00\n")), qPrintable(written));
            QVERIFY2(written.contains(QStringLiteral("\nKonec rozsahu\t200.00\t200.00\n")),
                     qPrintable(written));
        }));
        QCOMPARE(tableWrites, writesBefore); // a comparison writes nothing

        program->Answer(QStringLiteral("ZÁPIS"), QMessageBox::Yes);
        QVERIFY(OpenWindow(veltor->ui.mn_nahratParametry, [&](TParametrySoubor& window) {
            QCOMPARE(Differing(window).size(), 2);
            Click(window.ui.tl_zapsat);
            QVERIFY(Differing(window).isEmpty());
        }));
        QCOMPARE(program->messages.size(), std::size_t(2)); // the question, then the report
        QCOMPARE(program->messages.back().text,
                 QStringLiteral("Parametry jsou zapsány, přístroj se shoduje se souborem."));

        // Read back over the bus, apart from the program's own comparison.
        QVERIFY(LineProtocol::ReadTable(10));
        QCOMPARE(LineProtocol::Cache().alarm1, 50.0f);
        QVERIFY(LineProtocol::ReadTable(3));
        QCOMPARE(LineProtocol::Cache().filter, std::uint8_t(0));
    }

    // An instrument that does not answer: a message, no file dialog, no file.
    void saveWithoutAnswer()
    {
        QVERIFY(Start());
        QVERIFY(sim->Apply(QStringLiteral("5:silent")));
        bool asked = false;
        SetSaveDialogHandler([&](const SaveDialogRequest&) {
            asked = true;
            return saved;
        });
        Trigger(veltor->ui.mn_ulozitParametry);
        QVERIFY(!asked);
        QVERIFY(!QFile::exists(saved));
        QCOMPARE(program->messages.size(), std::size_t(1));
        QCOMPARE(program->messages.front().text, QStringLiteral("Chyba při čtení parametrů"));
    }

    // The bus address goes to the instrument only when its box is ticked.
    void addressOnlyWhenTicked()
    {
        QVERIFY(Start());
        Trigger(veltor->ui.mn_ulozitParametry);
        QByteArray bytes = ReadAll(saved);
        bytes.replace("[tabulka 4]\ndata=05\nAdresa přístroje=5\n",
                      "[tabulka 4]\ndata=07\nAdresa přístroje=7\n");
        QVERIFY(WriteAll(saved, bytes));
        program->Answer(QStringLiteral("ZÁPIS"), QMessageBox::Yes);

        for (const bool ticked : {false, true}) {
            QVERIFY(OpenWindow(veltor->ui.mn_nahratParametry, [&](TParametrySoubor& window) {
                QVERIFY(!window.ui.box_adresa->isChecked());
                QVERIFY(Differing(window).contains(QStringLiteral("*Adresa přístroje|5|7")));
                window.ui.box_adresa->setChecked(ticked);
                program->messages.clear();
                Click(window.ui.tl_zapsat);
                // Left out, the address still differs: the window and the report say the same.
                const QString note =
                    QStringLiteral("Adresa přístroje se nezapisovala (přístroj 5, soubor 7).");
                QCOMPARE(window.ui.lb_souhrn->text().contains(note), !ticked);
                QVERIFY(!program->messages.empty());
                QCOMPARE(program->messages.back().text.contains(note), !ticked);
                QCOMPARE(program->messages.back().text,
                         ticked ? QStringLiteral("Parametry jsou zapsány, přístroj se shoduje se souborem.")
                                : QStringLiteral("Parametry jsou zapsány, přístroj se kromě adresy shoduje "
                                                 "se souborem.\n") +
                                      note);
            }));
            const QString address = ticked ? QStringLiteral("7") : QStringLiteral("5");
            QCOMPARE(QString::number(LineProtocol::GetDeviceAddress()), address);
            QVERIFY(LineProtocol::ReadTable(4)); // the instrument answers there
            QCOMPARE(QString::number(LineProtocol::Cache().addressParameter), address);
        }
        QCOMPARE(program->Stored(QStringLiteral("ADRESA"), QStringLiteral("DA")), QStringLiteral("7"));
        QCOMPARE(port->ui.cb_da->currentText(), QStringLiteral("7"));
    }

    // A file that cannot be used is named with its line and key, and nothing reaches the instrument.
    void refusedFiles_data()
    {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<QString>("where");
        QTest::newRow("truncated") << QByteArray("\n[tabulka 3]") << QByteArray()
                                   << QStringLiteral("„[tabulka 3]“");
        QTest::newRow("wrong value") << QByteArray("Alarm 1=50.00") << QByteArray("Alarm 1=55.00")
                                     << QStringLiteral("řádek 8, „Alarm 1“: hodnota „55.00“ neodpovídá");
        QTest::newRow("short table") << QByteArray("data=00 00 00 00 43 48 00 00 00 00 00 00")
                                     << QByteArray("data=00 00 00 00 43 48 00 00 00 00 00")
                                     << QStringLiteral("„data“: tabulka 2 má mít 12 bajtů, ne 11");
        QTest::newRow("foreign") << QByteArray("[RK-35e parametry přístroje]")
                                 << QByteArray("10,00 ; 12:00:00")
                                 << QStringLiteral("řádek 1: není to soubor parametrů");
        QTest::newRow("newer format")
            << QByteArray("verze formátu=1") << QByteArray("verze formátu=2")
            << QStringLiteral("řádek 2, „verze formátu“: verze formátu 2 není známa");
    }
    void refusedFiles()
    {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(QString, where);
        QVERIFY(Start());
        Trigger(veltor->ui.mn_ulozitParametry);
        QVERIFY(ChangeTwoParameters());
        QByteArray bytes = ReadAll(saved);
        const qsizetype at = bytes.indexOf(from);
        QVERIFY(at >= 0);
        // "truncated" cuts the file at that point; the others replace the text.
        bytes = to.isEmpty() ? bytes.left(at) : bytes.replace(from, to);
        QVERIFY(WriteAll(saved, bytes));
        const int writesBefore = tableWrites;

        for (QAction* item : {veltor->ui.mn_nahratParametry, veltor->ui.mn_porovnat}) {
            program->messages.clear();
            QVERIFY(!OpenWindow(item, [](TParametrySoubor&) {}));
            QCOMPARE(program->messages.size(), std::size_t(1));
            const QString message = program->messages.front().text;
            QVERIFY2(message.contains(saved) && message.contains(where), qPrintable(message));
        }
        QCOMPARE(tableWrites, writesBefore);
    }

    // Values the instrument would refuse, with shown values that agree with the bytes: the file is
    // refused at the value's line with what the instrument takes, and nothing is written.
    void valuesTheInstrumentRefuses_data()
    {
        using Changes = QList<QPair<QByteArray, QByteArray>>;
        QTest::addColumn<Changes>("changes");
        QTest::addColumn<QString>("where");
        QTest::newRow("filter 15") << Changes{{"data=06 00 01 00 00 00", "data=06 00 01 0F 00 00"},
                                              {"Filtr=Bez filtru", "Filtr=(15)"}}
                                   << QStringLiteral("řádek 29, „Filtr“: hodnotu „(15)“ přístroj nepřijme, "
                                                     "musí být v rozsahu 0 až 10.");
        QTest::newRow("sensor 200") << Changes{{"data=06 00 01 00 00 00", "data=C8 00 01 00 00 00"},
                                               {"Typ senzoru=Odporový Pt100", "Typ senzoru=(200)"}}
                                    << QStringLiteral("„Typ senzoru“: hodnotu „(200)“ přístroj nepřijme, "
                                                      "musí být v rozsahu 0 až 12.");
        QTest::newRow("start above end")
            << Changes{{"data=00 00 00 00 43 48", "data=43 96 00 00 43 48"},
                       {"Začátek rozsahu=0.00", "Začátek rozsahu=300.00"}}
            << QStringLiteral("„Konec rozsahu“: hodnotu „200.00“ přístroj nepřijme, musí být větší než "
                              "začátek rozsahu (300.00).");
        QTest::newRow("negative hysteresis")
            << Changes{{"00 3F 80 00 00 01 01", "00 BF 80 00 00 01 01"},
                       {"Hystereze 1=1.00", "Hystereze 1=-1.00"}}
            << QStringLiteral("„Hystereze 1“: hodnotu „-1.00“ přístroj nepřijme, musí být 0 nebo víc.");
        QTest::newRow("address 127")
            << Changes{{"data=05\nAdresa přístroje=5", "data=7F\nAdresa přístroje=127"}}
            << QStringLiteral("„Adresa přístroje“: hodnotu „127“ přístroj nepřijme, musí být v rozsahu 0 až "
                              "126.");
    }
    void valuesTheInstrumentRefuses()
    {
        using Changes = QList<QPair<QByteArray, QByteArray>>;
        QFETCH(Changes, changes);
        QFETCH(QString, where);
        QVERIFY(Start());
        Trigger(veltor->ui.mn_ulozitParametry);
        QVERIFY(ChangeTwoParameters());
        QVERIFY(EditSaved(changes));
        program->Answer(QStringLiteral("ZÁPIS"), QMessageBox::Yes);
        program->messages.clear();
        QVERIFY(!OpenWindow(veltor->ui.mn_nahratParametry, [](TParametrySoubor&) {}));
        QCOMPARE(program->messages.size(), std::size_t(1));
        const QString message = program->messages.front().text;
        QVERIFY2(message.contains(where) &&
                     message.contains(QStringLiteral("Do přístroje se nic nezapsalo.")),
                 qPrintable(message));
        QCOMPARE(tableWrites, 0);
        QCOMPARE(InstrumentHolds(), (QStringList{"75", "3", "0", "5"}));
    }

    // The instrument refuses table 3 part way: tables 10 and 2 are written, 3 and the address are
    // not, the report says so, and the comparison shows what the instrument holds now. Offered to
    // write the rest again, the user declines, or accepts once the instrument takes it.
    void refusedPartWay_data()
    {
        QTest::addColumn<bool>("again");
        QTest::newRow("declined") << false;
        QTest::newRow("written again") << true;
    }
    void refusedPartWay()
    {
        QFETCH(bool, again);
        QVERIFY(Start());
        Trigger(veltor->ui.mn_ulozitParametry);
        QVERIFY(EditSaved({{"data=05\nAdresa přístroje=5", "data=07\nAdresa přístroje=7"}}));
        QVERIFY(ChangeTwoParameters());
        QVERIFY(sim->Apply(QStringLiteral("5:refuse=3")));
        if (again) // the instrument takes table 3 from the next try on
            onShortReply = [this](std::uint8_t fc) {
                if (fc == 0x01)
                    QVERIFY(sim->Apply(QStringLiteral("5:refuse=off")));
            };
        program->messageAnswers = {QMessageBox::Yes, again ? QMessageBox::Yes : QMessageBox::No};
        program->messages.clear();
        QVERIFY(OpenWindow(veltor->ui.mn_nahratParametry, [&](TParametrySoubor& window) {
            window.ui.box_adresa->setChecked(true);
            Click(window.ui.tl_zapsat);
            if (!again) // read back after the write: alarm 1 written, the filter and address not
                QCOMPARE(Differing(window), (QStringList{QStringLiteral("*Filtr|Filtr 3|Bez filtru"),
                                                         QStringLiteral("*Adresa přístroje|5|7")}));
            else
                QVERIFY(Differing(window).isEmpty());
        }));
        QVERIFY(program->messages.size() >= 2);
        const QString report = program->messages[1].text;
        for (const QString& part :
             {QStringLiteral("Přístroj nepotvrdil zápis tabulky 3."),
              QStringLiteral("Zapsány jsou tabulky: 10, 2."), QStringLiteral("Nezapsány jsou tabulky: 3, 4."),
              QStringLiteral("Zapsat nezapsané tabulky znovu?")})
            QVERIFY2(report.contains(part), qPrintable(report));
        if (again) {
            QCOMPARE(program->messages.size(), std::size_t(3));
            QCOMPARE(program->messages[2].text,
                     QStringLiteral("Parametry jsou zapsány, přístroj se shoduje se souborem."));
            QCOMPARE(tableWrites, 5); // 10, 2, 3 refused, then 3 and 4
            QCOMPARE(InstrumentHolds(), (QStringList{"50", "0", "0", "7"}));
        } else {
            QCOMPARE(program->messages.size(), std::size_t(2));
            QCOMPARE(tableWrites, 3); // nothing behind the refused table
            QCOMPARE(int(LineProtocol::GetDeviceAddress()), 5);
            QCOMPARE(InstrumentHolds(), (QStringList{"50", "3", "0", "5"}));
        }
    }

    // The instrument goes silent after table 2: the report names the tables written and not, and
    // the comparison shows what could not be read as unknown, not as it was before the write.
    void silentPartWay()
    {
        QVERIFY(Start());
        Trigger(veltor->ui.mn_ulozitParametry);
        QVERIFY(ChangeTwoParameters());
        int acknowledged = 0;
        onShortReply = [&](std::uint8_t fc) {
            if (fc == 0x00 && ++acknowledged == 2)
                QVERIFY(sim->Apply(QStringLiteral("5:silent")));
        };
        program->messageAnswers = {QMessageBox::Yes, QMessageBox::No};
        program->messages.clear();
        QVERIFY(OpenWindow(veltor->ui.mn_nahratParametry, [&](TParametrySoubor& window) {
            Click(window.ui.tl_zapsat);
            const QStringList rows = Rows(window);
            QCOMPARE(rows.size(), 17);
            for (const QString& row : rows)
                QVERIFY2(row.startsWith(u'*') && row.section(u'|', 1, 1) == QStringLiteral("?"),
                         qPrintable(row));
        }));
        QCOMPARE(program->messages.size(), std::size_t(2));
        const QString report = program->messages[1].text;
        for (const QString& part :
             {QStringLiteral("Přístroj nepotvrdil zápis tabulky 3."),
              QStringLiteral("Zapsány jsou tabulky: 10, 2."), QStringLiteral("Nezapsány jsou tabulky: 3."),
              QStringLiteral("Tabulky 10, 2, 3, 4 nelze z přístroje přečíst")})
            QVERIFY2(report.contains(part), qPrintable(report));
        onShortReply = nullptr;
        QVERIFY(sim->Apply(QStringLiteral("5:clear")));
        QCOMPARE(InstrumentHolds(), (QStringList{"50", "3", "0", "5"}));
    }

    // A new address where another instrument answers is refused before anything is written.
    void addressTaken()
    {
        QVERIFY(Start({QStringLiteral("--address"), QStringLiteral("7")}));
        Trigger(veltor->ui.mn_ulozitParametry);
        QVERIFY(ChangeTwoParameters());
        QVERIFY(EditSaved({{"data=05\nAdresa přístroje=5", "data=07\nAdresa přístroje=7"}}));
        program->Answer(QStringLiteral("ZÁPIS"), QMessageBox::Yes);
        program->messages.clear();
        QVERIFY(OpenWindow(veltor->ui.mn_nahratParametry, [&](TParametrySoubor& window) {
            window.ui.box_adresa->setChecked(true);
            Click(window.ui.tl_zapsat);
        }));
        QCOMPARE(program->messages.size(), std::size_t(1));
        QVERIFY2(program->messages.front().text.startsWith(
                     QStringLiteral("Na adrese 7 už odpovídá jiný přístroj.")),
                 qPrintable(program->messages.front().text));
        QCOMPARE(tableWrites, 0);
        QCOMPARE(int(LineProtocol::GetDeviceAddress()), 5);
        QCOMPARE(InstrumentHolds(), (QStringList{"75", "3", "0", "5"}));
    }

    // 62.503 and 62.5 both show as 62.50 with two decimals: the comparison shows them apart.
    void sameTextOtherBytes()
    {
        QVERIFY(Start());
        QVERIFY(sim->Apply(QStringLiteral("5:alarm1=62.5")));
        Trigger(veltor->ui.mn_ulozitParametry);
        QVERIFY(sim->Apply(QStringLiteral("5:alarm1=62.503")));
        QVERIFY(OpenWindow(veltor->ui.mn_porovnat, [&](TParametrySoubor& window) {
            QCOMPARE(Differing(window), QStringList{QStringLiteral("*Alarm 1|62.503|62.500")});
        }));
    }

    // Another instrument type is written only when the user confirms.
    void otherTypeConfirmed()
    {
        QVERIFY(Start());
        Trigger(veltor->ui.mn_ulozitParametry);
        QVERIFY(ChangeTwoParameters());
        QByteArray bytes = ReadAll(saved);
        bytes.replace("typ přístroje=Veltor 02", "typ přístroje=Veltor 03");
        QVERIFY(WriteAll(saved, bytes));

        for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
            program->messages.clear();
            program->Answer(QStringLiteral("Jiný přístroj"), answer);
            bool shown = OpenWindow(veltor->ui.mn_nahratParametry, [&](TParametrySoubor& window) {
                program->Answer(QStringLiteral("ZÁPIS"), QMessageBox::Yes);
                Click(window.ui.tl_zapsat);
            });
            QCOMPARE(shown, answer == QMessageBox::Yes);
            QVERIFY(!program->messages.empty());
            QVERIFY(program->messages.front().text.contains(QStringLiteral("„Veltor 03“")));
            QVERIFY(LineProtocol::ReadTable(10));
            QCOMPARE(LineProtocol::Cache().alarm1, answer == QMessageBox::Yes ? 50.0f : 75.0f);
        }
    }

    // A file from another software version: a warning, and nothing written unless confirmed.
    void otherVersionConfirmed()
    {
        QVERIFY(Start());
        Trigger(veltor->ui.mn_ulozitParametry);
        QVERIFY(ChangeTwoParameters());
        QVERIFY(EditSaved({{"verze software=1.07", "verze software=1.06"}}));
        for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
            program->messages.clear();
            program->Answer(QStringLiteral("Jiná verze"), answer);
            const bool shown = OpenWindow(veltor->ui.mn_nahratParametry, [&](TParametrySoubor& window) {
                program->Answer(QStringLiteral("ZÁPIS"), QMessageBox::Yes);
                Click(window.ui.tl_zapsat);
            });
            QCOMPARE(shown, answer == QMessageBox::Yes);
            QVERIFY(!program->messages.empty());
            QCOMPARE(program->messages.front().caption, QStringLiteral("Jiná verze"));
            QVERIFY(program->messages.front().text.contains(QStringLiteral("„1.06“")));
            QCOMPARE(InstrumentHolds().value(0),
                     answer == QMessageBox::Yes ? QStringLiteral("50") : QStringLiteral("75"));
        }
    }
};

QTEST_MAIN(ParameterFilesTest)
#include "tst_parameter_files.moc"
