// The program killed (SIGKILL) while it saves a week-long record automatically, again and again:
// every time the file holds the record of the save before or of the one cut short, whole, and
// never a part of one.

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>
#include <csignal>

namespace
{

constexpr int kWeekOfLines = 120960; // a line every 5 s for 7 days
constexpr int kRounds = 20;
constexpr int kPatienceMs = 60000;

// The record file is whole when it is "<i> ; 10:00:00" CR LF for i = 0, 1, ..., at least the
// week's lines the child began with (each automatic save adds one).
QString Check(const QByteArray& bytes)
{
    if (bytes.isEmpty() || !bytes.endsWith("\r\n"))
        return QStringLiteral("does not end with a whole line");
    QList<QByteArray> lines = bytes.split('\n');
    lines.removeLast();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i] != QByteArray::number(i) + " ; 10:00:00\r")
            return QStringLiteral("line %1 is \"%2\"").arg(i).arg(QString::fromLatin1(lines[i]));
    }
    if (lines.size() < kWeekOfLines)
        return QStringLiteral("%1 lines, fewer than were ever saved").arg(lines.size());
    return {};
}

// Whether the process has a file in the folder open: a save is under way (its temporary file may
// have no name yet).
bool Saving(qint64 pid, const QString& folder)
{
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo& descriptor :
         descriptors.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        if (descriptor.symLinkTarget().startsWith(folder + QLatin1Char('/')))
            return true;
    }
    return false;
}

} // namespace

class RecordKillTest : public QObject
{
    Q_OBJECT

private slots:
    void killedDuringAutomaticSaves()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("zaznam.txt"));
        int cutShort = 0; // kills that found a save under way
        for (int round = 0; round < kRounds; ++round) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QStringLiteral(RECORD_AUTOSAVE_CHILD), {path, QString::number(kWeekOfLines)});
            QVERIFY(child.waitForStarted(kPatienceMs));
            QDeadlineTimer ready(kPatienceMs);
            while (!child.canReadLine() && child.state() == QProcess::Running && !ready.hasExpired())
                child.waitForReadyRead(int(ready.remainingTime()));
            QCOMPARE(child.readLine(), QByteArray("ready\n"));

            // Kill once a save is under way: the child has a file open in the folder. Each round
            // lets it run a little further into the save.
            QDeadlineTimer saving(kPatienceMs);
            while (!Saving(child.processId(), folder.path()) && !saving.hasExpired()) {
            }
            for (int i = 0; i < round % 5; ++i)
                Saving(child.processId(), folder.path());
            const bool underWay = Saving(child.processId(), folder.path());
            ::kill(pid_t(child.processId()), SIGKILL);
            QVERIFY(child.waitForFinished(kPatienceMs));
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);
            cutShort += underWay ? 1 : 0;

            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QString fault = Check(file.readAll());
            QVERIFY2(fault.isEmpty(), qPrintable(QStringLiteral("round %1: %2").arg(round).arg(fault)));
            // What a killed save may leave is its temporary file, never a part under the record's
            // name; it bears the program's own mark, which the next save's clean-up looks for.
            static const QRegularExpression temporary(
                QStringLiteral("^zaznam\\.txt\\.rk35e-[A-Za-z]{6}\\.tmp$"));
            for (const QString& left : QDir(folder.path()).entryList(QDir::Files | QDir::Hidden)) {
                if (left == QLatin1String("zaznam.txt"))
                    continue;
                QVERIFY2(temporary.match(left).hasMatch(), qPrintable(left));
                QVERIFY(QFile::remove(folder.filePath(left)));
            }
        }
        qInfo("%d of %d kills came while a save was under way", cutShort, kRounds);
        QVERIFY2(cutShort > 0, "no kill came during a save");
    }
};

QTEST_GUILESS_MAIN(RecordKillTest)

#include "tst_record_kill.moc"
