// The parameter dialog as the user meets it: opened from the main window's menu, reading and
// writing the pages of a veltor-sim instrument through the real serial driver. The frames it sends
// are followed through the protocol trace and told as a short log ("read 1/19", "P50", ...).

#include <QAction>
#include <QDialog>
#include <QLoggingCategory>
#include <QTabBar>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <memory>
#include <vector>

#include "../protocol/fakeline.h"
#include "deviceprotocol.h"
#include "hlmodul.h"
#include "parametryveltor02.h"
#include "port.h"
#include "programwindows.h"

namespace
{

QStringList* exchangeLog = nullptr;
std::atomic<int> requestsSent{0}; // counted on the line's thread
QtMessageHandler previousHandler = nullptr;

// A request as the log tells it; replies are not told.
QString Request(const QByteArray& frame)
{
    if (frame.size() == 6 && quint8(frame[0]) == 0x10)
        return QStringLiteral("link");
    if (frame.size() < 10 || quint8(frame[0]) != 0x68)
        return QStringLiteral("?");
    const quint8 fc = quint8(frame[6]);
    const quint8 code = quint8(frame[7]);
    const QString table = QStringLiteral("%1/%2").arg(quint8(frame[8])).arg(quint8(frame[9]));
    if (fc == 0x63 && code == 2)
        return QStringLiteral("write ") + table;
    if (fc == 0x6C && code == 1)
        return QStringLiteral("read ") + table;
    if (fc == 0x6C && code == 0)
        return QStringLiteral("type");
    if (fc == 0x6C && code == 4)
        return QStringLiteral("version");
    if (fc == 0x6C && code == 3)
        return QStringLiteral("measure");
    return QStringLiteral("?");
}

void CaptureRequests(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (exchangeLog != nullptr && context.category != nullptr &&
        QLatin1String(context.category) == QLatin1String("rk35e.protocol")) {
        if (text.startsWith(QLatin1String("tx ")))
            ++requestsSent;
        if (text.startsWith(QLatin1String("tx ")))
            exchangeLog->append(Request(QByteArray::fromHex(text.mid(3).toLatin1())));
    } else if (previousHandler != nullptr) {
        previousHandler(type, context, text);
    }
}

// An SD2 reply with data from the instrument at `from` to station 0.
Bytes DataReply(std::uint8_t from, const Bytes& data)
{
    Bytes frame = {0x68, std::uint8_t(data.size() + 3), std::uint8_t(data.size() + 3), 0x68, 0x00, from,
                   0x08};
    frame.insert(frame.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    for (std::size_t i = 4; i < frame.size(); ++i)
        sum = std::uint8_t(sum + frame[i]);
    frame.push_back(sum);
    frame.push_back(0x16);
    return frame;
}

} // namespace

class ParameterDialogTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ProgramWindows> program;
    std::unique_ptr<Simulator> sim;
    QStringList log;

    Ui::TFormParametry& Ui() { return FormParametry->ui; }

    // The instrument at address 5 on COM1, and the program talking to it.
    bool Start(const QStringList& simOptions = {})
    {
        sim = program->StartSimulator(1, QStringList{QStringLiteral("--address"), QStringLiteral("5")} +
                                             simOptions);
        if (!sim)
            return false;
        program->Store(QStringLiteral("ADRESA"), QStringLiteral("DA"), QStringLiteral("5"));
        return StartProgram();
    }

    bool StartProgram()
    {
        if (!program->Start())
            return false;
        FormParametry->pause = [this](std::chrono::milliseconds time) {
            log << QStringLiteral("P%1").arg(time.count());
        };
        return true;
    }

    // The dialog opens at once; the read of its page is under way then, and whileOpen runs once
    // it is answered.
    int OpenParameters(const std::function<void(QDialog&)>& whileOpen)
    {
        return program->OpenFromMenu(veltor->ui.mn_parametry, [&whileOpen](QDialog& dialog) {
            QVERIFY(ProgramWindows::WaitForLine());
            whileOpen(dialog);
        });
    }

    // A click on the dialog's button, and the line's answer to it.
    static void Click(QAbstractButton* button)
    {
        button->click();
        QVERIFY(ProgramWindows::WaitForLine());
    }

    QString Log()
    {
        const QString told = log.join(u' ');
        log.clear();
        return told;
    }

    // "control=value": a line's text, a list's position, a radio button's or check box's state
    // (1 or 0), a label's text.
    static void Set(const QString& entry)
    {
        const QString name = entry.section(u'=', 0, 0);
        const QString value = entry.section(u'=', 1);
        QWidget* control = FormParametry->findChild<QWidget*>(name);
        QVERIFY2(control != nullptr, qPrintable(name));
        if (auto* line = qobject_cast<QLineEdit*>(control))
            line->setText(value);
        else if (auto* list = qobject_cast<QComboBox*>(control))
            list->setCurrentIndex(value.toInt());
        else if (auto* button = qobject_cast<QAbstractButton*>(control))
            button->setChecked(value == QLatin1String("1"));
        else
            QFAIL(qPrintable(name + " cannot be set"));
    }

    static QString Value(const QString& name)
    {
        const QWidget* control = FormParametry->findChild<QWidget*>(name);
        if (auto* line = qobject_cast<const QLineEdit*>(control))
            return line->text();
        if (auto* list = qobject_cast<const QComboBox*>(control))
            return QString::number(list->currentIndex());
        if (auto* button = qobject_cast<const QAbstractButton*>(control))
            return button->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
        if (auto* label = qobject_cast<const QLabel*>(control))
            return label->text();
        return QStringLiteral("(no control %1)").arg(name);
    }

    static void Check(const QStringList& entries)
    {
        for (const QString& entry : entries) {
            const QString name = entry.section(u'=', 0, 0);
            QCOMPARE(name + u'=' + Value(name), entry);
        }
    }

    // Clears what a read fills, so that a read that fills nothing cannot pass for one that does.
    static void Blank(const QStringList& entries)
    {
        for (const QString& entry : entries) {
            QWidget* control = FormParametry->findChild<QWidget*>(entry.section(u'=', 0, 0));
            if (auto* line = qobject_cast<QLineEdit*>(control))
                line->clear();
            else if (auto* list = qobject_cast<QComboBox*>(control))
                list->setCurrentIndex(-1);
        }
    }

    void CheckMessages(const QStringList& texts, const QString& caption, QMessageBox::Icon icon)
    {
        QCOMPARE(program->messages.size(), std::size_t(texts.size()));
        for (std::size_t i = 0; i < program->messages.size(); ++i) {
            QCOMPARE(program->messages[i].text, texts[qsizetype(i)]);
            QCOMPARE(program->messages[i].caption, caption);
            QCOMPARE(program->messages[i].icon, icon);
        }
        program->messages.clear();
    }

private slots:
    void init()
    {
        program = std::make_unique<ProgramWindows>(
            ProgramWindows::Options{.cycleRunning = true, .keepStartMessages = true});
        log.clear();
        exchangeLog = &log;
        previousHandler = qInstallMessageHandler(CaptureRequests);
        QLoggingCategory::setFilterRules(QStringLiteral("rk35e.protocol.debug=true"));
    }

    void cleanup()
    {
        program.reset();
        sim.reset();
        qInstallMessageHandler(previousHandler);
        exchangeLog = nullptr;
        QLoggingCategory::setFilterRules(QString());
    }

    void pageReadWrittenAndReadBack_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<bool>("hyst2");
        QTest::addColumn<QString>("readLog");
        QTest::addColumn<QStringList>("shown"); // when the dialog opens on the instrument's factory values
        QTest::addColumn<QStringList>("typed");
        QTest::addColumn<QString>("writeLog");
        QTest::addColumn<QStringList>("readBack");

        QTest::newRow("Alarm with HYST 2 (table 10)")
            << 0 << true << "read 1/19"
            << QStringList{"EditAla1=50.00", "EditAla2=100.00", "ed_hyst1=1.00", "ed_hyst2=2.00",
                           "ComboBoxOut1=1", "ComboBoxOut2=1",  "RadioVyp1=1",   "RadioVyp2=1"}
            << QStringList{"EditAla1=12.5",     "EditAla2=-1.5",  "ed_hyst1=0.25",
                           "ed_hyst2=1234.567", "ComboBoxOut1=0", "ComboBoxOut2=1"}
            << "write 1/19" << QStringList{"EditAla1=12.50",   "EditAla2=-1.50", "ed_hyst1=0.25",
                                           "ed_hyst2=1234.60", "ComboBoxOut1=0", "ComboBoxOut2=1"};
        // Without HYST 2 the instrument's own stays, and the field keeps what it showed.
        QTest::newRow("Alarm without HYST 2 (table 1)")
            << 0 << false << "read 1/15" << QStringList{"EditAla1=50.00", "EditAla2=100.00", "ed_hyst1=1.00",
                                                        "ed_hyst2=",      "ComboBoxOut1=1",  "ComboBoxOut2=1"}
            << QStringList{"EditAla1=75",  "EditAla2=80",    "ed_hyst1=3",
                           "ed_hyst2=9.5", "ComboBoxOut1=1", "ComboBoxOut2=0"}
            << "write 1/15"
            << QStringList{"EditAla1=75.00", "EditAla2=80.00", "ed_hyst1=3.00", "ComboBoxOut1=1",
                           "ComboBoxOut2=0"};
        // A password above 32767 keeps its low 16 bits and comes back negative.
        QTest::newRow("Senzor") << 1 << true << "read 2/12 P50 read 3/6"
                                << QStringList{"EditStart=0.00", "EditEnd=200.00", "EditOffs=0.00",
                                               "EditHeslo=0",    "ComboBoxSens=6", "ComboBoxKomp=0",
                                               "ComboBoxDp=1",   "ComboBoxFilt=0"}
                                << QStringList{"EditStart=-50",   "EditEnd=123456",  "EditOffs=-1.5",
                                               "EditHeslo=40000", "ComboBoxSens=12", "ComboBoxKomp=4",
                                               "ComboBoxDp=2",    "ComboBoxFilt=10"}
                                << "write 2/12 P100 write 3/6"
                                << QStringList{"EditStart=-50.00", "EditEnd=1.2346E5", "EditOffs=-1.50",
                                               "EditHeslo=-25536", "ComboBoxSens=12",  "ComboBoxKomp=4",
                                               "ComboBoxDp=2",     "ComboBoxFilt=10"};
        QTest::newRow("Adresa") << 2 << true << "read 4/1 P50 version P50 type"
                                << QStringList{"EditAdr=5", "LabelVersion=1.07", "LabelTyp=Veltor 02"}
                                << QStringList{} << "" << QStringList{};
    }

    // Each page is read when the dialog opens, written from what was typed, and read back.
    void pageReadWrittenAndReadBack()
    {
        QFETCH(int, page);
        QFETCH(bool, hyst2);
        QFETCH(QString, readLog);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, typed);
        QFETCH(QString, writeLog);
        QFETCH(QStringList, readBack);
        QVERIFY(Start());
        // The page and the box as the user left them at an earlier opening.
        Ui().box_hyst2->setChecked(hyst2);
        Ui().TabNotebook->setCurrentIndex(page);
        QCOMPARE(Ui().ed_hyst2->isEnabled(), hyst2);
        QCOMPARE(Ui().lb_hyst2->isEnabled(), hyst2);
        Log();

        OpenParameters([&](QDialog& dialog) {
            QVERIFY(!veltor->Timer1.isActive());
            QCOMPARE(dialog.windowTitle(), QStringLiteral("Parametry Veltor 02"));
            QCOMPARE(Log(), readLog);
            Check(shown);
            if (typed.isEmpty())
                return;
            for (const QString& entry : typed)
                Set(entry);
            Click(Ui().ButtonZapis);
            QCOMPARE(Log(), writeLog);
            Blank(readBack);
            Click(Ui().ButtonCteni);
            QCOMPARE(Log(), readLog);
            Check(readBack);
            // A click on the tab of the page shown reads it again.
            Blank(readBack);
            QTabBar* tabs = Ui().TabNotebook->tabBar();
            QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(page).center());
            QVERIFY(ProgramWindows::WaitForLine());
            QCOMPARE(Log(), readLog);
            Check(readBack);
            Ui().ButtonCancel->click();
            QVERIFY(!dialog.isVisible());
        });
        QVERIFY(program->messages.empty());
        if (page == 0) {
            // HYST 2 of the instrument: written only with table 10.
            QVERIFY(LineProtocol::ReadTable(10));
            QCOMPARE(LineProtocol::Cache().hysteresis2, hyst2 ? 1234.567f : 2.0f);
        }
    }

    void faultOutputs_data()
    {
        QTest::addColumn<int>("before"); // in the instrument
        QTest::addColumn<bool>("on1");   // "zapnout" for Out 1 when writing
        QTest::addColumn<bool>("on2");
        QTest::addColumn<int>("after");
        QTest::newRow("00, relay 1 on") << 0x00 << true << false << 0x01;
        QTest::newRow("11, both off") << 0x11 << false << false << 0x00;
        QTest::newRow("00, both on") << 0x00 << true << true << 0x11;
        QTest::newRow("01, relay 2 on instead") << 0x01 << false << true << 0x10;
        // Bits beside the two relays' survive "zapnout" for both, and go with "vypnout".
        QTest::newRow("22, both on") << 0x22 << true << true << 0x33;
        QTest::newRow("22, relay 2 on") << 0x22 << false << true << 0x10;
    }

    void faultOutputs()
    {
        QFETCH(int, before);
        QFETCH(bool, on1);
        QFETCH(bool, on2);
        QFETCH(int, after);
        QVERIFY(Start());
        QVERIFY(LineProtocol::ReadTable(10));
        QVERIFY(LineProtocol::Run([before](DeviceProtocol& protocol) {
            protocol.faultOutputs = std::uint8_t(before);
            return bool(protocol.WriteTable(10));
        }));

        OpenParameters([&](QDialog&) {
            QCOMPARE(Ui().RadioZap1->isChecked(), (before & 0x01) != 0);
            QCOMPARE(Ui().RadioVyp1->isChecked(), (before & 0x01) == 0);
            QCOMPARE(Ui().RadioZap2->isChecked(), (before & 0x10) != 0);
            QCOMPARE(Ui().RadioVyp2->isChecked(), (before & 0x10) == 0);
            (on1 ? Ui().RadioZap1 : Ui().RadioVyp1)->setChecked(true);
            (on2 ? Ui().RadioZap2 : Ui().RadioVyp2)->setChecked(true);
            Click(Ui().ButtonZapis);
        });
        QVERIFY(program->messages.empty());
        LineProtocol::Run([](DeviceProtocol& protocol) { protocol.faultOutputs = 0xEE; });
        QVERIFY(LineProtocol::ReadTable(10));
        QCOMPARE(int(LineProtocol::Cache().faultOutputs), after);
    }

    void failedRead_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<bool>("hyst2");
        QTest::addColumn<bool>("noPort"); // else the instrument falls silent
        QTest::addColumn<QStringList>("shown");

        const QStringList alarm = {"EditAla1=?",      "EditAla2=?",  "ed_hyst1=?", "ComboBoxOut1=-1",
                                   "ComboBoxOut2=-1", "RadioVyp1=1", "RadioVyp2=1"};
        const QStringList sensor = {"EditStart=?",    "EditEnd=?",      "EditOffs=?",   "EditHeslo=?",
                                    "ComboBoxSens=0", "ComboBoxKomp=0", "ComboBoxDp=0", "ComboBoxFilt=0"};
        const QStringList address = {"EditAdr=?", "LabelVersion=Neidentifikováno",
                                     "LabelTyp=Neidentifikováno"};
        for (const bool noPort : {false, true}) {
            const char* how = noPort ? "no port" : "silent instrument";
            QTest::addRow("Alarm with HYST 2, %s", how)
                << 0 << true << noPort << alarm + QStringList{"ed_hyst2=?"};
            QTest::addRow("Alarm without HYST 2, %s", how)
                << 0 << false << noPort << alarm + QStringList{"ed_hyst2=-"};
            QTest::addRow("Senzor, %s", how) << 1 << true << noPort << sensor;
            QTest::addRow("Adresa, %s", how) << 2 << true << noPort << address;
        }
    }

    // Every step of the page runs; the fields of the failed ones show "?", and one message comes.
    void failedRead()
    {
        QFETCH(int, page);
        QFETCH(bool, hyst2);
        QFETCH(bool, noPort);
        QFETCH(QStringList, shown);
        if (noPort) {
            program->Store(QStringLiteral("DEVICES"), QStringLiteral("COM1"),
                           QDir::temp().filePath("ttyNowhere"));
            QVERIFY(StartProgram());
            program->messages.clear(); // the port's own message at start
        } else {
            QVERIFY(Start());
        }
        Ui().box_hyst2->setChecked(hyst2);
        Ui().TabNotebook->setCurrentIndex(page);
        // What a good read showed before (with the factory lists away from their first entries).
        if (!noPort) {
            QVERIFY(LineProtocol::Run([](DeviceProtocol& protocol) {
                protocol.sensorType = 8;
                protocol.compensation = 2;
                protocol.decimalPoint = 2;
                protocol.filter = 3;
                return bool(protocol.WriteTable(3));
            }));
        }
        program->messages.clear();

        OpenParameters([&](QDialog&) {
            if (noPort) // the read on opening failed as well
                CheckMessages({QStringLiteral("Chyba při čtení parametrů")}, QStringLiteral("ČTENÍ"),
                              QMessageBox::Information);
            else
                QVERIFY(program->messages.empty());
            if (!noPort) {
                Ui().RadioZap1->setChecked(true);
                Ui().RadioZap2->setChecked(true);
                sim->ToggleMute();
            }
            Log();
            program->messages.clear();
            Click(Ui().ButtonCteni);
            Check(shown);
            CheckMessages({QStringLiteral("Chyba při čtení parametrů")}, QStringLiteral("ČTENÍ"),
                          QMessageBox::Information);
            // Each request goes twice: the first read brings nothing, the request is sent again.
            const QStringList steps = {"read 1/19 read 1/19", "read 1/15 read 1/15",
                                       "read 2/12 read 2/12 P50 read 3/6 read 3/6",
                                       "read 4/1 read 4/1 P50 version version P50 type type"};
            QCOMPARE(Log(), steps[page == 0 && !hyst2 ? 1 : page == 0 ? 0 : page + 1]);
        });
    }

    // While a page's first read waits on a silent instrument the dialog goes on with its events:
    // "Storno", clicked then, closes it at once and stops the page's job at its next exchange. No
    // further request of the page goes out, and no message says the read failed.
    void stornoWhileAReadWaits()
    {
        QVERIFY(Start());
        Ui().TabNotebook->setCurrentIndex(TFormParametry::SensorPage);
        OpenParameters([&](QDialog& dialog) {
            sim->ToggleMute();
            Log();
            program->messages.clear();
            const int before = requestsSent;
            Ui().ButtonCteni->click();
            QVERIFY(FormParametry->Busy());
            QVERIFY(!Ui().ButtonZapis->isEnabled());
            QTRY_VERIFY(requestsSent > before); // the first request is on the wire, unanswered
            Ui().ButtonCancel->click();
            QVERIFY(!dialog.isVisible());
            QVERIFY(ProgramWindows::WaitForLine());
            QVERIFY(program->messages.empty());
            QCOMPARE(Log(), QStringLiteral("read 2/12 read 2/12"));
            QVERIFY(Ui().ButtonZapis->isEnabled());
        });
    }

    void writeStopsOrFails_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<QStringList>("typed");
        QTest::addColumn<QString>("writeLog");
        QTest::addColumn<QString>("error");     // shown by the exception display, "" for none
        QTest::addColumn<bool>("writeMessage"); // "Chyba při zápisu parametrů"
        QTest::addColumn<QStringList>(
            "instrument"); // table: values it holds afterwards (range start, filter)

        // Values the instrument would refuse stop the page before its first table: a range that
        // ends before it starts, a negative hysteresis.
        QTest::newRow("start above end")
            << 1 << QStringList{"EditStart=300", "ComboBoxFilt=4"} << ""
            << "Konec rozsahu musí být větší než začátek rozsahu (300.00)" << false << QStringList{"0", "0"};
        QTest::newRow("negative HYST 1")
            << 0 << QStringList{"EditAla1=60", "ed_hyst1=-0.5"} << ""
            << "Hystereze 1 musí být 0 nebo víc." << false << QStringList{"0", "0"};
        QTest::newRow("negative HYST 2")
            << 0 << QStringList{"EditAla1=60", "ed_hyst2=-2"} << ""
            << "Hystereze 2 musí být 0 nebo víc." << false << QStringList{"0", "0"};
        QTest::newRow("bad number") << 1 << QStringList{"EditEnd=12,5", "ComboBoxFilt=4"} << ""
                                    << "'12,5' is not a valid floating point value." << false
                                    << QStringList{"0", "0"};
        // The password comes after table 2: that stays written, table 3 is not.
        QTest::newRow("bad password")
            << 1 << QStringList{"EditStart=-10", "EditHeslo=12a", "ComboBoxFilt=4"} << "write 2/12"
            << "'12a' is not a valid integer value." << false << QStringList{"-10", "0"};
        QTest::newRow("bad HYST 2") << 0 << QStringList{"EditAla1=60", "ed_hyst2=x"} << ""
                                    << "'x' is not a valid floating point value." << false
                                    << QStringList{"0", "0"};
        QTest::newRow("bad alarm") << 0 << QStringList{"EditAla1=", "EditAla2=60"} << ""
                                   << "'' is not a valid floating point value." << false
                                   << QStringList{"0", "0"};
        // A float cannot hold it; the NUL is named, not the end of the message.
        QTest::newRow("alarm beyond a float")
            << 0 << QStringList{"EditAla2=1e39"} << ""
            << "'1e39' is not a valid floating point value." << false << QStringList{"0", "0"};
        QTest::newRow("alarm with a NUL")
            << 0 << QStringList{QStringLiteral("EditAla1=12") + QChar::Null + "5"} << ""
            << QStringLiteral("'12\u24005' is not a valid floating point value.") << false
            << QStringList{"0", "0"};
        // Only station addresses are written: not the broadcast address, not a number whose low
        // 8 bits would give one, not a negative one.
        for (const char* address : {"127", "383", "-1", "1000"})
            QTest::addRow("address %s", address)
                << 2 << QStringList{QStringLiteral("EditAdr=") + address} << ""
                << "Adresa přístroje musí být v rozsahu 0 až 126." << false << QStringList{"0", "0"};
        QTest::newRow("address no number")
            << 2 << QStringList{"EditAdr=0x14"} << ""
            << "'0x14' is not a valid integer value." << false << QStringList{"0", "0"};
    }

    void writeStopsOrFails()
    {
        QFETCH(int, page);
        QFETCH(QStringList, typed);
        QFETCH(QString, writeLog);
        QFETCH(QString, error);
        QFETCH(bool, writeMessage);
        QFETCH(QStringList, instrument);
        QVERIFY(Start());
        Ui().TabNotebook->setCurrentIndex(page);
        OpenParameters([&](QDialog& dialog) {
            Log();
            for (const QString& entry : typed)
                Set(entry);
            Click(Ui().ButtonZapis);
            QCOMPARE(Log(), writeLog);
            QVERIFY(dialog.isVisible());
        });
        if (!error.isEmpty())
            CheckMessages({error}, QStringLiteral("RK-35e"), QMessageBox::Critical);
        if (writeMessage)
            CheckMessages({QStringLiteral("Chyba při zápisu parametrů")}, QStringLiteral("ZÁPIS"),
                          QMessageBox::Information);
        QVERIFY(program->messages.empty());
        QVERIFY(LineProtocol::ReadTable(2));
        QVERIFY(LineProtocol::ReadTable(3));
        QVERIFY(LineProtocol::ReadTable(10));
        QCOMPARE(QString::number(LineProtocol::Cache().rangeStart), instrument[0]);
        QCOMPARE(QString::number(LineProtocol::Cache().filter), instrument[1]);
        QCOMPARE(LineProtocol::Cache().alarm1, 50.0f);
        QCOMPARE(int(LineProtocol::GetDeviceAddress()), 5);
    }

    // Numbers are shown and typed with the user's decimal separator.
    void czechDecimalComma()
    {
        QVERIFY(Start());
        QLocale::setDefault(QLocale(QLocale::Czech, QLocale::Czechia));
        OpenParameters([&](QDialog&) {
            QCOMPARE(Ui().EditAla1->text(), QStringLiteral("50,00"));
            Ui().EditAla1->setText(QStringLiteral("12,5"));
            Click(Ui().ButtonZapis);
            QVERIFY(program->messages.empty());
            Log();
            Ui().EditAla1->setText(QStringLiteral("12.5"));
            Click(Ui().ButtonZapis);
            QCOMPARE(Log(), QString());
        });
        CheckMessages({QStringLiteral("'12.5' is not a valid floating point value.")},
                      QStringLiteral("RK-35e"), QMessageBox::Critical);
        QVERIFY(LineProtocol::ReadTable(10));
        QCOMPARE(LineProtocol::Cache().alarm1, 12.5f);
    }

    void addressChange_data()
    {
        QTest::addColumn<bool>("acknowledged");
        QTest::newRow("acknowledged") << true;
        QTest::newRow("not acknowledged") << false;
    }

    // The new address, once acknowledged, is where every later telegram goes; the port dialog and
    // the store show it at once. Without acknowledgement all stays at the old address.
    void addressChange()
    {
        QFETCH(bool, acknowledged);
        QVERIFY(Start({QStringLiteral("--set"), QStringLiteral("value=42")}));
        Ui().TabNotebook->setCurrentIndex(2);
        program->storeWrites.clear();
        OpenParameters([&](QDialog&) {
            QCOMPARE(Ui().EditAdr->text(), QStringLiteral("5"));
            if (!acknowledged) // the write and its re-send go unanswered
                QVERIFY(sim->Apply(QStringLiteral("5:silent 5:times=2")));
            Ui().EditAdr->setText(QStringLiteral("20"));
            Log();
            Click(Ui().ButtonZapis);
            QVERIFY(Log().startsWith(QLatin1String("write 4/1")));
        });
        const int address = acknowledged ? 20 : 5;
        if (acknowledged) {
            QVERIFY(program->messages.empty());
            QCOMPARE(program->storeWrites, QStringList{"ADRESA/DA=20"});
        } else {
            CheckMessages({QStringLiteral("Chyba při zápisu parametrů")}, QStringLiteral("ZÁPIS"),
                          QMessageBox::Information);
            QVERIFY(program->storeWrites.isEmpty());
        }
        QCOMPARE(int(LineProtocol::GetDeviceAddress()), address);
        QCOMPARE(port->ui.cb_da->currentIndex(), address);
        QCOMPARE(port->selectedDeviceAddress, address);

        std::vector<std::uint8_t> sent;
        LineProtocol::SetFrameTrace([&sent](bool transmitted, const std::uint8_t* bytes, std::size_t count) {
            if (transmitted)
                sent.assign(bytes, bytes + count);
        });
        program->Tick();
        LineProtocol::SetFrameTrace(nullptr);
        QCOMPARE(veltor->ui.PanelAdcon->text(), QStringLiteral("42.00"));
        QCOMPARE(sent.at(4), std::uint8_t(address));
        QVERIFY(!veltor->ui.mn_demo->isChecked());

        // The port dialog takes the address as its reference when it opens next.
        program->OpenFromMenu(veltor->ui.ComLinka, [&](QDialog&) {
            QCOMPARE(port->savedDeviceAddress, address);
            QCOMPARE(port->ui.cb_da->currentIndex(), address);
        });
        QCOMPARE(program->Stored(QStringLiteral("ADRESA"), QStringLiteral("DA")), QString::number(address));
    }

    // A code the list has no entry for (the instrument cannot hold one, so a scripted line gives
    // it) leaves the list without a selection, and is written back as 0xFF.
    void codeWithoutListEntry()
    {
        QVERIFY(StartProgram());
        program->messages.clear(); // the port window's word on COM1, which leads nowhere
        FakeLine line;
        LineProtocol::InstallLine(&line);
        const auto restore = qScopeGuard([] { LineProtocol::InstallLine(nullptr); });
        LineProtocol::SetDeviceAddress(5);
        //            alarm 1      alarm 2      HYST 1       out1 out2 fault HYST 2
        line.replies = {DataReply(5, Hex("42 48 00 00 42 C8 00 00 3F 80 00 00 05 01 00 40 00 00 00")),
                        Hex("10 00 05 00 05 16")};
        OpenParameters([&](QDialog&) {
            QCOMPARE(Ui().ComboBoxOut1->currentIndex(), -1);
            QCOMPARE(Ui().ComboBoxOut2->currentIndex(), 1);
            Click(Ui().ButtonZapis);
        });
        QVERIFY(program->messages.empty());
        QCOMPARE(line.writes.size(), std::size_t(2));
        const Bytes& written = line.writes[1];
        QCOMPARE(written.size(), std::size_t(19 + 13));
        QCOMPARE(int(written[6]), 0x63);
        QCOMPARE(int(written[11 + 12]), 0xFF); // out1Mode
        QCOMPARE(int(written[11 + 13]), 0x01); // out2Mode
    }
};

QTEST_MAIN(ParameterDialogTest)
#include "tst_parameter_dialog.moc"
