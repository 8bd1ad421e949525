// The parameter file format on its own: what a file written under one locale, or holding unusual
// instrument texts, reads back as, and where a damaged file is refused.

#include <gtest/gtest.h>

#include <QLocale>
#include <cstring>

#include "paramfile.h"

namespace
{

namespace PF = ParamFile;

// Takes byte tables of a made-up instrument, has ParamFile write them as text, changes the bytes
// or the text, and checks what Parse gives back or where it refuses. Every test starts from Sample
// and uses the list texts of TestNaming, so expected lines such as P5=dva follow from those two.
// The fixture sets the default locale to C before and after each test, because the tests that
// switch to Czech change it for the whole process. The line numbers expected from refusals depend
// on the layout that Format gives Sample.
PF::Naming TestNaming()
{
    PF::Naming naming;
    // The names become the keys of the value lines: name P0 is what makes the file hold P0=12,50.
    for (int p = 0; p < PF::kParameterCount; ++p)
        naming.names[p] = QStringLiteral("P%1").arg(p);
    // Three texts cover the codes 0 to 2, so a stored code 5 has no entry and must be refused.
    for (const auto code :
         {PF::Out1Mode, PF::Out2Mode, PF::SensorType, PF::Compensation, PF::DecimalPoint, PF::Filter})
        naming.items[code] = {QStringLiteral("nula"), QStringLiteral("jedna"), QStringLiteral("dva")};
    // A fault state is a single bit: clear shows as vyp, set as zap.
    naming.items[PF::Fault1] = naming.items[PF::Fault2] = {QStringLiteral("vyp"), QStringLiteral("zap")};
    return naming;
}

// Numbers are stored high byte first, so 41480000 is the float 12.5. Other tests patch bytes by
// their offset in these tables; a change of layout or value here shifts what they expect.
PF::Contents Sample()
{
    PF::Contents contents;
    contents.deviceType = QStringLiteral("Veltor 02");
    contents.deviceVersion = QStringLiteral("1.07");
    // alarm 1 12.5, alarm 2 100, HYST 1 1.5, out modes 1 and 2, faults 0x11, HYST 2 2
    contents.tables[10] = QByteArray::fromHex("41480000 42C80000 3FC00000 01 02 11 40000000");
    // Range start 0, range end 200 and offset -1.5, shown as P8, P9 and P10.
    contents.tables[2] = QByteArray::fromHex("00000000 43480000 BFC00000");
    // The first four bytes are the codes of P12 to P15. The last two, FF FE, form one signed word
    // that shows as P11=-2.
    contents.tables[3] = QByteArray::fromHex("02 01 02 00 FF FE");
    contents.tables[4] = QByteArray::fromHex("05");
    return contents;
}

class ParamFileTest : public ::testing::Test
{
protected:
    void SetUp() override { QLocale::setDefault(QLocale::c()); }
    void TearDown() override { QLocale::setDefault(QLocale::c()); }
    const PF::Naming naming = TestNaming();
};

TEST_F(ParamFileTest, ShowsValuesAsTheDialogAndReadsThemUnderAnotherLocale)
{
    QLocale::setDefault(QLocale(QLocale::Czech, QLocale::CzechRepublic));
    const QByteArray text = PF::Format(Sample(), naming);
    const QString shown = QString::fromUtf8(text);
    // The line feeds around each text pin whole lines, so a longer number or a key that merely
    // ends alike does not match. The fault byte 0x11 has bits 0 and 4 set, hence zap for both P6
    // and P7.
    for (const char* line : {"\nP0=12,50\n", "\nP2=jedna\n", "\nP5=dva\n", "\nP6=zap\n", "\nP7=zap\n",
                             "\nP10=-1,50\n", "\nP11=-2\n", "\nP16=5\n", "\ndata=41 48 00 00 42 C8"})
        EXPECT_TRUE(shown.contains(QString::fromUtf8(line))) << line << "\n" << text.constData();

    // The locale changes between writing and reading, so 12,50 must be understood while the
    // default locale uses a decimal point.
    QLocale::setDefault(QLocale::c());
    const PF::Loaded loaded = PF::Parse(text, naming);
    ASSERT_TRUE(loaded.contents) << loaded.error.line << " " << loaded.error.reason.toStdString();
    EXPECT_EQ(loaded.contents->tables, Sample().tables);
}

TEST_F(ParamFileTest, InstrumentTextsKeepLineEndsAndBackslashes)
{
    PF::Contents contents = Sample();
    // Holds a real line feed and also the plain characters \x0A. Both must come back as they were,
    // so a backslash in the text has to stay distinct from an escape.
    contents.deviceType = QStringLiteral("Typ\n2\\x0A");
    // The tab and the carriage return stand at the ends, where trimming the value would lose them.
    contents.deviceVersion = QStringLiteral("\t1.0\r");
    const PF::Loaded loaded = PF::Parse(PF::Format(contents, naming), naming);
    ASSERT_TRUE(loaded.contents) << loaded.error.line << " " << loaded.error.reason.toStdString();
    EXPECT_EQ(loaded.contents->deviceType, contents.deviceType);
    EXPECT_EQ(loaded.contents->deviceVersion, contents.deviceVersion);
}

TEST_F(ParamFileTest, ComparesFlagsByTheirOwnBit)
{
    // Sample has 0x11 in byte 14 of table 10; clearing bit 0 gives 0x10, which changes P6 and
    // leaves the bit of P7 set.
    PF::Contents other = Sample();
    other.tables[10][14] = 0x10; // relay 1's fault state off, relay 2's unchanged
    const QList<PF::Row> rows = PF::Compare(Sample(), other, naming);
    QStringList differing;
    for (const PF::Row& row : rows)
        if (row.differs)
            differing << row.name + u'=' + row.instrument + u'/' + row.file;
    // Comparing the whole byte would list P7 as well. Sample was passed first, so its zap stands
    // before the slash.
    EXPECT_EQ(differing, QStringList{QStringLiteral("P6=zap/vyp")});
}

// Floats that differ in their bytes show enough decimals to tell them apart; a table the instrument
// could not be read shows as unknown.
TEST_F(ParamFileTest, ComparisonShowsEveryDifference)
{
    QLocale::setDefault(QLocale(QLocale::Czech, QLocale::CzechRepublic));
    PF::Contents instrument = Sample();
    PF::Contents file = Sample();
    // With two decimals both values would read 62,50; the third tells them apart.
    instrument.tables[10].replace(0, 4, QByteArray::fromHex("427A0312")); // 62.503
    file.tables[10].replace(0, 4, QByteArray::fromHex("427A0000"));       // 62.5
    // The two zeros are equal as numbers and print alike, so only their bytes, added in brackets,
    // show the difference.
    instrument.tables[2].replace(8, 4, QByteArray::fromHex("80000000"));  // offset -0
    file.tables[2].replace(8, 4, QByteArray::fromHex("00000000"));        // offset 0
    // Without table 3 the instrument side of P11 to P15 is a question mark, and each of these rows
    // counts as differing.
    instrument.tables.erase(3);
    QStringList differing;
    for (const PF::Row& row : PF::Compare(instrument, file, naming))
        if (row.differs)
            differing << row.name + u'=' + row.instrument + u'/' + row.file;
    EXPECT_EQ(differing,
              (QStringList{"P0=62,503/62,500", "P10=0,000000000 (80 00 00 00)/0,000000000 (00 00 00 00)",
                           "P11=?/-2", "P12=?/dva", "P13=?/jedna", "P14=?/dva", "P15=?/nula"}))
        << differing.join(u' ').toStdString();
}

// A damaged file: the line and key where the reading stopped.
TEST_F(ParamFileTest, RefusesDamagedFilesAtTheirLine)
{
    // Written under the C locale, so the texts to be replaced have decimal points.
    const QByteArray good = PF::Format(Sample(), naming);
    struct Case {
        const char* what;
        QByteArray from, to;
        int line;
        // Stays empty where no key can be named, as for bytes that are not UTF-8.
        QString key;
    };
    const Case cases[] = {
        {"not UTF-8", "Veltor 02", "Veltor \xE9 02", 3, {}},
        {"unknown key", "verze software=", "verze softwaru=", 4, QStringLiteral("verze softwaru")},
        {"bad hex digit", "data=41 48", "data=41 4G", 7, QStringLiteral("data")},
        {"value before data", "data=41 48 00 00 42 C8 00 00 3F C0 00 00 01 02 11 40 00 00 00\nP0=12.50\n",
         "P0=12.50\ndata=41 48 00 00 42 C8 00 00 3F C0 00 00 01 02 11 40 00 00 00\n", 7,
         QStringLiteral("P0")},
        {"parameter twice", "P1=1.50\n", "P1=1.50\nP1=1.50\n", 10, QStringLiteral("P1")},
        {"parameter of another table", "P1=1.50\n", "P1=1.50\nP16=5\n", 10, QStringLiteral("P16")},
        {"table twice", "[tabulka 4]", "[tabulka 3]", 31, QStringLiteral("[tabulka 3]")},
        {"unknown table", "[tabulka 4]", "[tabulka 5]", 31, QStringLiteral("[tabulka 5]")},
        {"no key", "P13=jedna\n", "P13 jedna\n", 27, QStringLiteral("P13 jedna")},
        {"missing parameter", "P15=nula\n", "", 32, QStringLiteral("P15")},
    };
    for (const Case& c : cases) {
        QByteArray text = good;
        // If the layout changed, the replacement would do nothing and the undamaged file would be
        // parsed; this names the row instead.
        ASSERT_TRUE(text.contains(c.from)) << c.what;
        text.replace(c.from, c.to);
        const PF::Loaded loaded = PF::Parse(text, naming);
        EXPECT_FALSE(loaded.contents) << c.what;
        EXPECT_EQ(loaded.error.line, c.line) << c.what << ": " << loaded.error.reason.toStdString();
        EXPECT_EQ(loaded.error.key, c.key) << c.what << ": " << loaded.error.reason.toStdString();
    }
}

// A file whose shown values agree with its bytes, but with a value the instrument would refuse: it
// is refused at that value's line, with the values allowed, before any table could be written.
// The lists of the test naming have three entries (codes 0 to 2).
TEST_F(ParamFileTest, RefusesValuesTheInstrumentDoesNotTake)
{
    struct Case {
        const char* what;
        // The byte offset inside the table, counted from 0.
        int table, at;
        const char* bytes;
        int line; // 0: the file is taken
        const char* key;
        const char* allowed;
    };
    // 43480001 is the next float above 200, so both limits show as 200.00 although the start is
    // larger; the refusal falls on the line of the end, P9. Address 7E is 126 and still taken, 7F
    // is 127 and refused.
    const Case cases[] = {
        {"code without entry", 10, 13, "05", 13, "P5", "musí být v rozsahu 0 až 2"},
        {"filter 15", 3, 3, "0F", 29, "P15", "musí být v rozsahu 0 až 2"},
        {"sensor 200", 3, 0, "C8", 26, "P12", "musí být v rozsahu 0 až 2"},
        {"last code", 3, 0, "02", 0, "", ""},
        {"negative HYST 1", 10, 8, "BF800000", 9, "P1", "musí být 0 nebo víc"},
        {"negative HYST 2", 10, 15, "BDCCCCCD", 12, "P4", "musí být 0 nebo víc"},
        {"HYST 2 zero", 10, 15, "00000000", 0, "", ""},
        {"start above end", 2, 0, "43480001", 20, "P9", "musí být větší než začátek rozsahu (200.00)"},
        {"start at end", 2, 0, "43480000", 20, "P9", "musí být větší než začátek rozsahu (200.00)"},
        {"alarm not a number", 10, 0, "7FC00000", 8, "P0", "musí být číslo"},
        {"alarm +Inf", 10, 0, "7F800000", 8, "P0", "musí být číslo"},
        {"alarm -Inf", 10, 0, "FF800000", 8, "P0", "musí být číslo"},
        {"broadcast address", 4, 0, "7F", 33, "P16", "musí být v rozsahu 0 až 126"},
        {"negative address", 4, 0, "FF", 33, "P16", "musí být v rozsahu 0 až 126"},
        {"last station address", 4, 0, "7E", 0, "", ""},
    };
    for (const Case& c : cases) {
        PF::Contents contents = Sample();
        // Two hex digits make one byte, so as many bytes are replaced as are inserted and the
        // table keeps its length.
        contents.tables[c.table].replace(c.at, static_cast<int>(std::strlen(c.bytes)) / 2,
                                         QByteArray::fromHex(c.bytes));
        // Format derives the data line and the shown values from the same patched bytes, so the
        // refusal cannot come from a disagreement between them.
        const PF::Loaded loaded = PF::Parse(PF::Format(contents, naming), naming);
        if (c.line == 0) {
            EXPECT_TRUE(loaded.contents) << c.what << ": " << loaded.error.reason.toStdString();
            continue;
        }
        EXPECT_FALSE(loaded.contents) << c.what;
        EXPECT_EQ(loaded.error.line, c.line) << c.what;
        EXPECT_EQ(loaded.error.key, QString::fromLatin1(c.key)) << c.what;
        EXPECT_TRUE(loaded.error.reason.contains(QString::fromUtf8(c.allowed)))
            << c.what << ": " << loaded.error.reason.toStdString();
    }
}

} // namespace
