// rk35e-logger's configuration as the program reads it: broken files end the program before it
// opens anything, with a message naming the file, section, key, bad value and what is allowed;
// --check prints the buses with their wire time against the period.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace
{

// Runs the logger program as a separate process on configuration files written to a temporary
// folder and judges it by exit code, standard output and standard error. The fixture builds one
// whole valid text; the tests change or extend it, write it under one file name, start the program
// on it and look for fragments of the Czech messages. The configured database lies in the same
// folder and no test creates it, so its absence after a run shows that the program stopped before
// making it. Runs meant to succeed use --check, which ends by itself.
struct Outcome {
    int exitCode = -1;
    QString out;
    QString err;
};

Outcome RunLogger(const QStringList& arguments)
{
    QProcess process;
    // The arguments go to the program as a list without a shell, so spaces in a path need no
    // quoting.
    process.start(QStringLiteral(RK35E_LOGGER), arguments);
    process.waitForFinished(30000);
    // After a crash QProcess's exit code has no meaning, so -1 takes its place and cannot pass for
    // success.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

class LoggerConfig : public ::testing::Test
{
protected:
    QString Write(const QString& text)
    {
        // The name is the same for every case of a test: a later Write replaces the earlier file,
        // so a case must run the program before the next one is written.
        const QString path = folder.path() + "/logger.ini";
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(text.toUtf8());
        // Returning destroys the QFile, which flushes and closes it, so the program started
        // afterwards reads the whole text.
        return path;
    }
    // Only the path is made here. The tests take a file at this path as a sign that the logger
    // opened its database, so nothing in the fixture may create it.
    QString Database() const { return folder.path() + "/samples.db"; }
    // A whole, valid file; a case replaces one of its lines.
    QString Valid() const
    {
        return "; comment\n[mqtt]\nhost=127.0.0.1\nport=1883\nprefix=rk35e\n[database]\npath=" + Database() +
               "\n# comment\n[bus.line1]\ndevice=" + folder.path() +
               "/ttyNone\nrate=9600\nmaster=0\nperiod=1\ninstruments=5:Kotel 1, 35:Kotel 2\n";
    }
    // googletest makes a new fixture for each test, so each starts with an empty folder, which is
    // removed with its files at the end. Cases inside one test share it.
    QTemporaryDir folder;
};

// The strings are UTF-8 and go through QString::fromUtf8 wherever they are used, because the
// messages hold Czech letters.
struct Broken {
    const char* replace; // a line of the valid file, or "" to append
    const char* with;
    const char* section;
    const char* key;
    // The text the message must quote: the one bad item, such as "5:Kotel 2" in a list, or the
    // whole value, as for the list that ends in a comma.
    const char* value;
    // A fragment of the message, not all of it; it is looked for anywhere in standard error.
    const char* allowed;
};

// To replace a line, a row must give it up to its end, as Valid() writes it. The new text may hold
// several lines, as in "tls=yes\ntls_version=tlsv1.1". An appended row lands in [bus.line1] unless
// it opens a section of its own. A rate of 1000 lies within 110 to 256000 but is still refused,
// with a different message from 100, because only listed speeds are allowed.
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
    {"host=127.0.0.1", "tls=true", "[mqtt]", "tls", "true", "yes nebo no"},
    {"", "[homeassistant]\ndiscovery=on", "[homeassistant]", "discovery", "on", "yes nebo no"},
    {"", "[homeassistant]\nprefix=home/assistant", "[homeassistant]", "prefix", "home/assistant",
     "písmena bez diakritiky"},
    {"", "units=7:°C", "[bus.line1]", "units", "7:°C", "jen z instruments"},
    {"", "units=5:°C, 5:bar", "[bus.line1]", "units", "5:bar", "každá adresa jednou"},
    {"", "units=5", "[bus.line1]", "units", "5", "ADRESA:JEDNOTKA"},
    {"host=127.0.0.1", "cafile=/etc/ssl/ca.pem", "[mqtt]", "cafile", "/etc/ssl/ca.pem",
     "jen spolu s tls=yes"},
    {"host=127.0.0.1", "tls=yes\ntls_version=tlsv1.1", "[mqtt]", "tls_version", "tlsv1.1",
     "tlsv1.2 nebo tlsv1.3"},
    {"host=127.0.0.1", "tls=yes\ncertfile=/etc/rk35e/client.crt", "[mqtt]", "certfile",
     "/etc/rk35e/client.crt", "jen certfile a keyfile spolu"},
};

// Each row gets a fresh copy of the valid text, so mistakes do not add up from row to row. The
// program is started without --check, as for real work, which makes the missing database a
// meaningful result.
TEST_F(LoggerConfig, BrokenFileEndsBeforeAnythingIsOpened)
{
    for (const Broken& broken : kBroken) {
        SCOPED_TRACE(broken.with);
        QString text = Valid();
        // The line break is part of both the searched and the new text, so a row matches only up
        // to the end of a line and the next line stays separate.
        if (*broken.replace)
            text.replace(QString::fromUtf8(broken.replace) + "\n", QString::fromUtf8(broken.with) + "\n");
        else
            text += QString::fromUtf8(broken.with) + "\n";
        // Guards the table: if Valid() changes and a row no longer matches, the text stays valid,
        // and the run would start the logger instead of testing a mistake.
        ASSERT_NE(text, Valid());
        const QString path = Write(text);
        const Outcome run = RunLogger({"--config", path});
        EXPECT_NE(run.exitCode, 0);
        const QString message = run.err;
        EXPECT_TRUE(message.contains(path)) << message.toStdString();
        EXPECT_TRUE(message.contains(QString::fromUtf8(broken.section))) << message.toStdString();
        // The comma closes the name, so a message about tls_version cannot satisfy a row that
        // expects tls.
        EXPECT_TRUE(message.contains(QStringLiteral("klíč %1,").arg(QString::fromUtf8(broken.key))))
            << message.toStdString();
        // The quotes close the value on both sides: an expected 5 is not met by "5:Kotel 1", and
        // an empty value must appear as "".
        EXPECT_TRUE(message.contains(QStringLiteral("hodnota \"%1\"").arg(QString::fromUtf8(broken.value))))
            << message.toStdString();
        EXPECT_TRUE(message.contains(QString::fromUtf8(broken.allowed))) << message.toStdString();
        EXPECT_FALSE(QFile::exists(Database())) << "the database was opened";
    }
}

// Mistakes of the file's shape, which have no key or value to name.
TEST_F(LoggerConfig, MistakesOfShapeAreNamed)
{
    // Here a case gives the whole file, because most of these mistakes add lines or leave out
    // sections. The texts are QStrings built at run time, since several contain the temporary
    // folder's path.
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
    // The temporary QFile closes at the end of the statement and leaves an empty file. The link
    // needs a real target, so that ttyReal and ttyLink lead to one file under two names.
    QFile(folder.path() + "/ttyReal").open(QIODevice::WriteOnly);
    QFile::link(folder.path() + "/ttyReal", folder.path() + "/ttyLink");
    for (const auto& broken : cases) {
        SCOPED_TRACE(broken.text.toStdString());
        const QString path = Write(broken.text);
        const Outcome run = RunLogger({"--config", path});
        EXPECT_NE(run.exitCode, 0);
        // The path with a colon and space is the form in which these messages name the file; the
        // expected fragment may stand anywhere in the output.
        EXPECT_TRUE(run.err.contains(path + ": ") && run.err.contains(broken.expected))
            << run.err.toStdString();
        EXPECT_FALSE(QFile::exists(Database()));
    }
    // A file that does not exist has no line or section to report, so only its path is expected.
    const Outcome missing = RunLogger({"--config", folder.path() + "/none.ini"});
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_TRUE(missing.err.contains(folder.path() + "/none.ini")) << missing.err.toStdString();
    // The file itself is valid; the mistake is in the argument. The message must name the bus as
    // its section would be written, [bus.line9].
    const Outcome noBus = RunLogger({"--config", Write(Valid()), "--bus", "line9"});
    EXPECT_NE(noBus.exitCode, 0);
    EXPECT_TRUE(noBus.err.contains("[bus.line9]")) << noBus.err.toStdString();
}

// A certificate of its own authority and its key, made with the openssl command: NAME.crt, NAME.key.
bool MakeCertificate(const QString& folder, const QString& name)
{
    // The certificate is signed by its own key, so it can also serve as a cafile. The key has no
    // passphrase, so nothing waits for input. The rights are set only after openssl succeeded, to
    // owner only, so that the key passes the logger's check of rights whatever the umask. If
    // openssl cannot be started, execute returns a negative number and the result is false.
    return QProcess::execute("openssl",
                             {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", folder + "/" + name + ".key", "-out",
                              folder + "/" + name + ".crt", "-days", "30", "-subj", "/CN=" + name}) == 0 &&
           QFile::setPermissions(folder + "/" + name + ".key",
                                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// A password or a client key that the group or others may read is refused, as ssh refuses such a
// key, with the command that puts it right; with the owner's rights alone the file is taken.
TEST_F(LoggerConfig, SecretsReadableByOthersAreRefused)
{
    ASSERT_TRUE(MakeCertificate(folder.path(), "client"));
    const QString password = folder.path() + "/secret";
    QFile file(password);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("s3cret\n");
    // The object lives until the end of the test, so without closing here the password could still
    // sit in its buffer when the logger reads the file.
    file.close();
    const QString key = folder.path() + "/client.key";
    // Each pair holds the lines to add to [mqtt] and the file whose rights are changed. The
    // certificate beside the key keeps its own rights.
    for (const auto& [extra, secret] :
         {std::pair{"user=logger\npassword_file=" + password, password},
          {"tls=yes\ncertfile=" + folder.path() + "/client.crt\nkeyfile=" + key, key}}) {
        SCOPED_TRACE(extra.toStdString());
        const QString path = Write(Valid().replace("host=127.0.0.1\n", "host=127.0.0.1\n" + extra + "\n"));
        // 0640 and 0604 open the file to the group alone and to others alone, so each must be
        // enough for a refusal. 0400 shows that the owner's right to write is not required.
        for (const auto& [mode, refused] : {std::pair{QStringLiteral("0644"), true},
                                            {QStringLiteral("0640"), true},
                                            {QStringLiteral("0604"), true},
                                            {QStringLiteral("0600"), false},
                                            {QStringLiteral("0400"), false}}) {
            SCOPED_TRACE(mode.toStdString());
            // chmod takes the mode as the same four digits that the refusal must print, so one
            // string serves both.
            ASSERT_EQ(QProcess::execute("chmod", {mode, secret}), 0);
            // With --check the accepted modes end with status 0 instead of starting the logger's
            // work.
            const Outcome run = RunLogger({"--config", path, "--check"});
            if (refused) {
                EXPECT_NE(run.exitCode, 0);
                // The advice is chmod 600 with the secret's full path, whichever mode was found.
                EXPECT_TRUE(run.err.contains("(práva " + mode + ")") &&
                            run.err.contains("spusťte: chmod 600 " + secret))
                    << run.err.toStdString();
            } else {
                EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
            }
        }
    }
}

// What the broker's connection needs from files is checked before anything is opened, by --check
// too: a certificate or key missing, a folder in its place, a file that is no certificate, a key of
// another certificate; a password file that is empty or a folder.
TEST_F(LoggerConfig, FilesTheConnectionNeedsAreCheckedBeforeTheStart)
{
    const QString dir = folder.path();
    ASSERT_TRUE(MakeCertificate(dir, "client"));
    ASSERT_TRUE(MakeCertificate(dir, "other"));
    QFile text(dir + "/text.pem");
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("no certificate\n");
    text.close();
    QFile empty(dir + "/empty");
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    // With wider rights the file could be refused for them, as the test of secrets shows;
    // owner-only rights leave emptiness as the one mistake.
    ASSERT_TRUE(empty.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    ASSERT_TRUE(QDir(dir).mkdir("private"));
    // The folder is owner-only for the same reason: the message must say that it is a folder, not
    // complain of its rights.
    ASSERT_TRUE(QFile::setPermissions(dir + "/private", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                            QFileDevice::ExeOwner));
    const QString tls = "tls=yes\n";
    const QString pair = "certfile=" + dir + "/client.crt\nkeyfile=" + dir + "/client.key\n";
    // In the mismatched pair both files are sound by themselves, and the message is expected at
    // keyfile, not certfile.
    const struct {
        QString lines;
        QString key;
        QString value;
        QString expected;
    } cases[] = {
        {tls + "cafile=" + dir + "/none.pem\n", "cafile", dir + "/none.pem",
         "nelze číst (No such file or directory)"},
        {tls + "cafile=" + dir + "\n", "cafile", dir, "je to složka"},
        {tls + "cafile=" + dir + "/text.pem\n", "cafile", dir + "/text.pem",
         "certifikáty certifikační autority nelze načíst"},
        {tls + "certfile=" + dir + "/none.crt\nkeyfile=" + dir + "/client.key\n", "certfile",
         dir + "/none.crt", "certifikát klienta nelze číst (No such file or directory)"},
        {tls + "certfile=" + dir + "/client.crt\nkeyfile=" + dir + "/none.key\n", "keyfile",
         dir + "/none.key", "klíč klienta nelze číst (No such file or directory)"},
        {tls + "certfile=" + dir + "/client.crt\nkeyfile=" + dir + "/other.key\n", "keyfile",
         dir + "/other.key", "klíč nepatří k certifikátu z certfile"},
        {tls + "certfile=" + dir + "/text.pem\nkeyfile=" + dir + "/client.key\n", "certfile",
         dir + "/text.pem", "certifikát klienta nelze načíst"},
        {"user=logger\npassword_file=" + dir + "/empty\n", "password_file", dir + "/empty",
         "soubor s heslem je prázdný"},
        {"user=logger\npassword_file=" + dir + "/private\n", "password_file", dir + "/private",
         "je to složka"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.toStdString());
        // Each case's lines end with their own line break, so none is added. They follow host,
        // which keeps them inside [mqtt].
        const QString path = Write(Valid().replace("host=127.0.0.1\n", "host=127.0.0.1\n" + c.lines));
        // Both ways of starting must give the same refusal, so a file that passes --check is not
        // stopped later by one of these mistakes.
        for (const QStringList& arguments :
             {QStringList{"--config", path, "--check"}, QStringList{"--config", path}}) {
            const Outcome run = RunLogger(arguments);
            // Exactly 1 is required, so a crash, reported as -1, fails the test.
            EXPECT_EQ(run.exitCode, 1);
            // File, section, key and value are compared as one unbroken piece, so the value must
            // be reported under its own key.
            EXPECT_TRUE(run.err.contains(path + ": oddíl [mqtt], klíč " + c.key + ", hodnota \"" + c.value +
                                         "\": ") &&
                        run.err.contains(c.expected))
                << run.err.toStdString();
            EXPECT_FALSE(QFile::exists(Database()));
        }
    }
    // Sound files pass.
    const Outcome sound =
        RunLogger({"--config",
                   Write(Valid().replace("host=127.0.0.1\n",
                                         "host=127.0.0.1\n" + tls + "cafile=" + dir + "/other.crt\n" + pair)),
                   "--check"});
    // The cafile is the other certificate, which did not sign the client's. It passes because
    // cafile and the client's pair need not be related.
    EXPECT_EQ(sound.exitCode, 0) << sound.err.toStdString();
}

// A file saved by a Windows editor: a byte order mark before the first line, CR LF line ends.
TEST_F(LoggerConfig, FileFromAWindowsEditorIsRead)
{
    // The three bytes decode to one character, U+FEFF, when joined to the QString, and Write
    // encodes them back as the same three bytes.
    const Outcome run =
        RunLogger({"--config", Write("\xEF\xBB\xBF" + Valid().replace("\n", "\r\n")), "--check"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // The topic joins the prefix, the section's name and an address. A carriage return left on the
    // prefix line would stand between rk35e and the slash, and the text would not be found.
    EXPECT_TRUE(run.out.contains("rk35e/line1/35/measurement")) << run.out.toStdString();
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
    // 55 ms fits easily into the period of 1000 ms, so the word for an overrun must be absent.
    EXPECT_FALSE(run.out.contains("PŘESAHUJE"));
    // A successful --check must not create the database either.
    EXPECT_FALSE(QFile::exists(Database()));

    QString many;
    // Builds "1:P1, 2:P2" and so on up to 30, with no comma before the first item. Addresses start
    // at 1 because 0 is the master's and would be refused.
    for (int address = 1; address <= 30; ++address)
        many += QStringLiteral("%1%2:P%2").arg(address > 1 ? ", " : "").arg(address);
    QString text = Valid();
    // The period is written with a decimal comma, 0,5 s, which the output shows as 500,0 ms.
    text.replace("instruments=5:Kotel 1, 35:Kotel 2", "instruments=" + many)
        .replace("period=1", "period=0,5");
    run = RunLogger({"--config", Write(text), "--check"});
    // An overrun is reported but is no mistake in the configuration, so the status stays 0.
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // 30 x 24 x 11 bits at 9600 bit/s = 825 ms
    EXPECT_TRUE(run.out.contains("825,0 ms z periody 500,0 ms: PŘESAHUJE")) << run.out.toStdString();
}

} // namespace
