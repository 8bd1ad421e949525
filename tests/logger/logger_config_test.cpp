// rk35e-logger's configuration as the program reads it: broken files end the program before it
// opens anything, with a message naming the file, section, key, bad value and what is allowed;
// --check prints the buses with their wire time against the period.

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace
{

struct Outcome {
    int exitCode = -1;
    QString out;
    QString err;
};

Outcome RunLogger(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral(RK35E_LOGGER), arguments);
    process.waitForFinished(30000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

class LoggerConfig : public ::testing::Test
{
protected:
    QString Write(const QString& text)
    {
        const QString path = folder.path() + "/logger.ini";
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(text.toUtf8());
        return path;
    }
    QString Database() const { return folder.path() + "/samples.db"; }
    // A whole, valid file; a case replaces one of its lines.
    QString Valid() const
    {
        return "; comment\n[mqtt]\nhost=127.0.0.1\nport=1883\nprefix=rk35e\n[database]\npath=" + Database() +
               "\n# comment\n[bus.line1]\ndevice=" + folder.path() +
               "/ttyNone\nrate=9600\nmaster=0\nperiod=1\ninstruments=5:Kotel 1, 35:Kotel 2\n";
    }
    QTemporaryDir folder;
};

struct Broken {
    const char* replace; // a line of the valid file, or "" to append
    const char* with;
    const char* section;
    const char* key;
    const char* value;
    const char* allowed;
};

const Broken kBroken[] = {
    {"rate=9600", "rate=96OO", "[bus.line1]", "rate", "96OO", "celé číslo 110 až 256000"},
    {"rate=9600", "rate=100", "[bus.line1]", "rate", "100", "celé číslo 110 až 256000"},
    {"master=0", "master=127", "[bus.line1]", "master", "127", "celé číslo 0 až 126"},
    {"period=1", "period=0", "[bus.line1]", "period", "0", "počet sekund 0,1 až 3600"},
    {"period=1", "period=1s", "[bus.line1]", "period", "1s", "počet sekund 0,1 až 3600"},
    {"instruments=5:Kotel 1, 35:Kotel 2", "instruments=5:Kotel 1, 5:Kotel 2", "[bus.line1]", "instruments",
     "5:Kotel 2", "každá jen jednou"},
    {"instruments=5:Kotel 1, 35:Kotel 2", "instruments=5:Kotel 1, 200:Kotel 2", "[bus.line1]", "instruments",
     "200:Kotel 2", "adresa 0 až 126"},
    {"instruments=5:Kotel 1, 35:Kotel 2", "instruments=0:Kotel 1", "[bus.line1]", "instruments", "0:Kotel 1",
     "jiná než master"},
    {"instruments=5:Kotel 1, 35:Kotel 2", "instruments=5", "[bus.line1]", "instruments", "5", "ADRESA:JMÉNO"},
    {"instruments=5:Kotel 1, 35:Kotel 2", "instruments=", "[bus.line1]", "instruments", "", "ADRESA:JMÉNO"},
    {"port=1883", "port=70000", "[mqtt]", "port", "70000", "celé číslo 1 až 65535"},
    {"prefix=rk35e", "prefix=rk35e/plant", "[mqtt]", "prefix", "rk35e/plant", "písmena bez diakritiky"},
    {"host=127.0.0.1", "hots=127.0.0.1", "[mqtt]", "hots", "127.0.0.1", "neznámý klíč, povoleny jsou host"},
    {"host=127.0.0.1", "password_file=/nonexistent/password", "[mqtt]", "password_file",
     "/nonexistent/password", "soubor s heslem nelze číst"},
    {"", "retention_days=0", "[bus.line1]", "retention_days", "0", "neznámý klíč"},
    {"[database]", "[database]\nretention_days=-1", "[database]", "retention_days", "-1",
     "celé číslo 1 až 3650"},
    {"[database]", "[database]\nsync=off", "[database]", "sync", "off", "full nebo normal"},
    {"rate=9600", "rate=1000", "[bus.line1]", "rate", "1000", "jedna z rychlostí 110, 300, 600"},
    {"instruments=5:Kotel 1, 35:Kotel 2", "instruments=5:Kotel 1, 35:Kotel 2,", "[bus.line1]", "instruments",
     "5:Kotel 1, 35:Kotel 2,", "ADRESA:JMÉNO"},
    {"host=127.0.0.1", "client_id=plant/logger", "[mqtt]", "client_id", "plant/logger", "bez znaků /, # a +"},
    {"host=127.0.0.1", "client_id=logger#1", "[mqtt]", "client_id", "logger#1", "bez znaků /, # a +"},
    {"host=127.0.0.1", "client_id=logger+", "[mqtt]", "client_id", "logger+", "bez znaků /, # a +"},
    {"", "[modbus]\nlisten=127.0.0.1", "[modbus]", "listen", "127.0.0.1", "ADRESA:PORT"},
    {"", "[modbus]\nlisten=127.0.0.1:0", "[modbus]", "listen", "127.0.0.1:0", "ADRESA:PORT"},
    {"", "[modbus]\nlisten=::1:1502", "[modbus]", "listen", "::1:1502", "[::1]:1502"},
    {"", "[modbus]\nlisten=127.0.0.1:1502\nword_order=big", "[modbus]", "word_order", "big",
     "high_first nebo low_first"},
    {"", "[modbus]\nlisten=127.0.0.1:1502\nunit=1", "[modbus]", "unit", "1",
     "neznámý klíč, povoleny jsou listen"},
};

TEST_F(LoggerConfig, BrokenFileEndsBeforeAnythingIsOpened)
{
    for (const Broken& broken : kBroken) {
        SCOPED_TRACE(broken.with);
        QString text = Valid();
        if (*broken.replace)
            text.replace(QString::fromUtf8(broken.replace) + "\n", QString::fromUtf8(broken.with) + "\n");
        else
            text += QString::fromUtf8(broken.with) + "\n";
        ASSERT_NE(text, Valid());
        const QString path = Write(text);
        const Outcome run = RunLogger({"--config", path});
        EXPECT_NE(run.exitCode, 0);
        const QString message = run.err;
        EXPECT_TRUE(message.contains(path)) << message.toStdString();
        EXPECT_TRUE(message.contains(QString::fromUtf8(broken.section))) << message.toStdString();
        EXPECT_TRUE(message.contains(QStringLiteral("klíč %1,").arg(QString::fromUtf8(broken.key))))
            << message.toStdString();
        EXPECT_TRUE(message.contains(QStringLiteral("hodnota \"%1\"").arg(QString::fromUtf8(broken.value))))
            << message.toStdString();
        EXPECT_TRUE(message.contains(QString::fromUtf8(broken.allowed))) << message.toStdString();
        EXPECT_FALSE(QFile::exists(Database())) << "the database was opened";
    }
}

// Mistakes of the file's shape, which have no key or value to name.
TEST_F(LoggerConfig, MistakesOfShapeAreNamed)
{
    const struct {
        QString text;
        QString expected;
    } cases[] = {
        {"[mqtt]\nhost=127.0.0.1\n", "žádný oddíl [bus.JMÉNO]"},
        {Valid() + "[bus line2]\n", "oddíl [bus line2]: neznámý oddíl"},
        {Valid() + "[bus.line/2]\ndevice=/dev/x\ninstruments=5:A\n", "oddíl [bus.line/2]: jméno sběrnice"},
        {Valid() + "rate 9600\n", "řádek 15 \"rate 9600\""},
        {Valid() + "rate=9600\n", "klíč rate je v oddílu [bus.line1] podruhé"},
        {Valid() + "[mqtt]\n", "oddíl [mqtt] je v souboru podruhé"},
        {"host=x\n", "řádek 1 \"host=x\": povolen je nejdřív oddíl"},
        {"[bus.line1]\nrate=9600\ninstruments=5:A\n", "oddíl [bus.line1], klíč device chybí"},
        // One line, one master: the same device in a second section, also through a link to it.
        {Valid() + "[bus.line2]\ndevice=" + folder.path() + "/ttyNone\ninstruments=7:A\n",
         "oddíl [bus.line2], klíč device, hodnota \"" + folder.path() +
             "/ttyNone\": stejnou linku už má oddíl "
             "[bus.line1]"},
        {Valid().replace("/ttyNone", "/ttyReal") + "[bus.line2]\ndevice=" + folder.path() +
             "/ttyLink\ninstruments=7:A\n",
         "oddíl [bus.line2], klíč device, hodnota \"" + folder.path() + "/ttyLink\": stejnou linku"},
        {Valid().replace("path=" + Database(), "path=" + folder.path() + "/none/samples.db"),
         "oddíl [database], klíč path, hodnota \"" + folder.path() + "/none/samples.db\": složka " +
             folder.path() + "/none neexistuje"},
        {Valid() + "[modbus]\nword_order=low_first\n", "oddíl [modbus], klíč listen chybí"},
    };
    QFile(folder.path() + "/ttyReal").open(QIODevice::WriteOnly);
    QFile::link(folder.path() + "/ttyReal", folder.path() + "/ttyLink");
    for (const auto& broken : cases) {
        SCOPED_TRACE(broken.text.toStdString());
        const QString path = Write(broken.text);
        const Outcome run = RunLogger({"--config", path});
        EXPECT_NE(run.exitCode, 0);
        EXPECT_TRUE(run.err.contains(path + ": ") && run.err.contains(broken.expected))
            << run.err.toStdString();
        EXPECT_FALSE(QFile::exists(Database()));
    }
    const Outcome missing = RunLogger({"--config", folder.path() + "/none.ini"});
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_TRUE(missing.err.contains(folder.path() + "/none.ini")) << missing.err.toStdString();
    const Outcome noBus = RunLogger({"--config", Write(Valid()), "--bus", "line9"});
    EXPECT_NE(noBus.exitCode, 0);
    EXPECT_TRUE(noBus.err.contains("[bus.line9]")) << noBus.err.toStdString();
}

// --check: every instrument with its topic, and the wire time of a cycle (24 characters of 11 bits a
// reading) against the period; over the period it says so.
TEST_F(LoggerConfig, CheckPrintsWireTimeAgainstThePeriod)
{
    Outcome run = RunLogger({"--config", Write(Valid()), "--check"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains("rk35e/line1/5/measurement")) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("rk35e/line1/35/measurement"));
    // 2 x 24 x 11 bits at 9600 bit/s = 55 ms
    EXPECT_TRUE(run.out.contains("55,0 ms z periody 1000,0 ms")) << run.out.toStdString();
    EXPECT_FALSE(run.out.contains("PŘESAHUJE"));
    EXPECT_FALSE(QFile::exists(Database()));

    QString many;
    for (int address = 1; address <= 30; ++address)
        many += QStringLiteral("%1%2:P%2").arg(address > 1 ? ", " : "").arg(address);
    QString text = Valid();
    text.replace("instruments=5:Kotel 1, 35:Kotel 2", "instruments=" + many)
        .replace("period=1", "period=0,5");
    run = RunLogger({"--config", Write(text), "--check"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // 30 x 24 x 11 bits at 9600 bit/s = 825 ms
    EXPECT_TRUE(run.out.contains("825,0 ms z periody 500,0 ms: PŘESAHUJE")) << run.out.toStdString();
}

} // namespace
