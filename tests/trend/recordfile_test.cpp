// The record file writer on real files: what saves cut short left beside the file is cleared away
// and nothing else, and a file that may be written in a folder that may not is written in place.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "recordfile.h"

namespace
{

constexpr uid_t kNobody = 65534;

QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void MakeFile(const QString& path, qint64 ageSecs)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite)) << path.toStdString();
    file.write("part of a record");
    ASSERT_TRUE(file.flush());
    ASSERT_TRUE(
        file.setFileTime(QDateTime::currentDateTime().addSecs(-ageSecs), QFileDevice::FileModificationTime));
}

enum class Kind { File, Folder, Link, OthersFile };

struct Leftover {
    const char* name;
    qint64 ageSecs;
    Kind kind;
    bool removed;
};

// The record is "zaznam (1).txt": its name holds characters that a pattern would read as its own.
// Only the program's own temporary name counts; copies a user keeps beside the file stay, however old.
const Leftover kLeftovers[] = {
    {"zaznam (1).txt.rk35e-AbCdEf.tmp", 120, Kind::File, true},
    {"zaznam (1).txt.rk35e-zzZZzz.tmp", 3600 * 24 * 30, Kind::File, true},
    {"zaznam (1).txt.rk35e-GhIjKl.tmp", 10, Kind::File, false}, // a save under way
    {"zaznam (1).txt.rk35e-AbCdE1.tmp", 120, Kind::File, false},
    {"zaznam (1).txt.rk35e-AbCdEfG.tmp", 120, Kind::File, false},
    {"zaznam (1).txt.rk35e-AbCdE.tmp", 120, Kind::File, false},
    {"zaznam (1).txt.rk35e-AbCdEf", 120, Kind::File, false},
    {"zaznam (1).txt.rk35e-AbCdEf.tmp.txt", 120, Kind::File, false},
    {"zaznam (1).txt.RK35E-AbCdEf.tmp", 120, Kind::File, false},
    {"zaznam 1.txt.rk35e-AbCdEf.tmp", 120, Kind::File, false},
    {"zaznam (1).txtXrk35e-AbCdEf.tmp", 120, Kind::File, false},
    {"jiny.txt.rk35e-AbCdEf.tmp", 120, Kind::File, false},
    {"zaznam (1).txt.AbCdEf", 3600 * 24 * 30, Kind::File, false}, // another program's temporary name
    {"zaznam (1).txt.zaloha", 3600 * 24 * 30, Kind::File, false},
    {"zaznam (1).txt.backup", 3600 * 24 * 30, Kind::File, false},
    {"zaznam (1).txt.bak", 120, Kind::File, false},
    {"zaznam (1).txt.rk35e-MnOpQr.tmp", 120, Kind::Folder, false},
    {"zaznam (1).txt.rk35e-StUvWx.tmp", 120, Kind::Link, false},
    {"zaznam (1).txt.rk35e-YzAbCd.tmp", 120, Kind::OthersFile, false}, // another user's
};

TEST(RecordFile, SaveRemovesOnlyWhatSavesCutShortLeft)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("zaznam (1).txt");
    MakeFile(dir.filePath("target"), 120);
    for (const Leftover& left : kLeftovers) {
        const QString at = dir.filePath(left.name);
        switch (left.kind) {
        case Kind::File:
            MakeFile(at, left.ageSecs);
            break;
        case Kind::Folder:
            ASSERT_TRUE(QDir().mkdir(at));
            break;
        case Kind::Link:
            ASSERT_TRUE(QFile::link(dir.filePath("target"), at));
            break;
        case Kind::OthersFile:
            if (geteuid() != 0)
                continue; // only root can give a file away
            MakeFile(at, left.ageSecs);
            ASSERT_EQ(chown(QFile::encodeName(at).constData(), kNobody, kNobody), 0) << std::strerror(errno);
            break;
        }
    }

    SaveRecordFile(path, u"12,50 ; 10:15:00\r\n");

    EXPECT_EQ(ReadBytes(path), "12,50 ; 10:15:00\r\n");
    for (const Leftover& left : kLeftovers) {
        if (left.kind == Kind::OthersFile && geteuid() != 0)
            continue;
        EXPECT_EQ(QFileInfo::exists(dir.filePath(left.name)) ||
                      QFileInfo(dir.filePath(left.name)).isSymLink(),
                  !left.removed)
            << left.name;
    }
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("target")));
}

// Runs code as an unprivileged user when the test runs as root, whom no permission stops. The
// real user changes too, since permission checks by access() ask for that one.
template <class Code> void AsUnprivileged(Code&& code)
{
    const bool root = geteuid() == 0;
    if (root && setresuid(kNobody, kNobody, 0) != 0)
        FAIL() << "cannot take an unprivileged user: " << std::strerror(errno);
    code();
    if (root && setresuid(0, 0, 0) != 0)
        std::abort();
}

struct InPlaceCase {
    const char* name;
    QFile::Permissions filePermissions;
    bool saved;
};
void PrintTo(const InPlaceCase& c, std::ostream* os)
{
    *os << c.name;
}

class InPlaceTest : public ::testing::TestWithParam<InPlaceCase>
{
};

// No new file can be made in the folder, so the record is written over the existing file, if that
// may be written; a file that may not is left as it was.
TEST_P(InPlaceTest, ExistingFileInAFolderThatMayNotBeWritten)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("zaznam.txt");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("a longer record that was there before\r\n");
    }
    ASSERT_TRUE(QFile::setPermissions(path, GetParam().filePermissions));
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::Permissions(0x5555)));
    QString error;
    AsUnprivileged([&] {
        try {
            SaveRecordFile(path, u"Začátek měření    13.12.2026     10:15:00\r\n");
        } catch (const std::runtime_error& e) {
            error = QString::fromUtf8(e.what());
        }
    });
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (GetParam().saved) {
        EXPECT_EQ(error, QString()) << error.toStdString();
        EXPECT_EQ(ReadBytes(path), QByteArray("Za\xE8\xE1"
                                              "tek m\xEC\xF8"
                                              "en\xED    13.12.2026     10:15:00\r\n"));
    } else {
        EXPECT_TRUE(error.startsWith("Záznam nelze uložit do souboru " + path + ": ")) << error.toStdString();
        EXPECT_EQ(ReadBytes(path), "a longer record that was there before\r\n");
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"zaznam.txt"});
}

INSTANTIATE_TEST_SUITE_P(Files, InPlaceTest,
                         ::testing::Values(InPlaceCase{"Writable", QFile::Permissions(0x6666), true},
                                           InPlaceCase{"ReadOnly", QFile::Permissions(0x4444), false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
