// Numbers as the program shows and reads them, under a decimal point and a decimal comma.

#include <gtest/gtest.h>

#include <QLocale>
#include <cmath>
#include <limits>

#include "numberformat.h"

namespace
{

class LocaleScope
{
public:
    explicit LocaleScope(const char* name) { QLocale::setDefault(QLocale(QString::fromLatin1(name))); }
    ~LocaleScope() { QLocale::setDefault(QLocale::c()); }
};

// The form under "C" is given with a point; under Czech the comma stands in its place.
template <class Format> void ExpectPointAndComma(Format format, const char* point)
{
    {
        LocaleScope scope("C");
        EXPECT_EQ(format().toStdString(), point);
    }
    LocaleScope scope("cs_CZ");
    EXPECT_EQ(format().toStdString(), QString::fromLatin1(point).replace('.', ',').toStdString());
}

struct ValueCase {
    float value;
    const char* point; // under "C"; the Czech form has a comma in place of the point
};
void PrintTo(const ValueCase& c, std::ostream* os)
{
    *os << c.point;
}

class FormatValueTest : public ::testing::TestWithParam<ValueCase>
{
};

TEST_P(FormatValueTest, TwoDecimalsAfterFiveSignificantDigits)
{
    const ValueCase c = GetParam();
    ExpectPointAndComma([&] { return FormatValue(c.value); }, c.point);
}

INSTANTIATE_TEST_SUITE_P(
    Values, FormatValueTest,
    ::testing::Values(ValueCase{23.456f, "23.46"}, ValueCase{1234.567f, "1234.60"}, ValueCase{56.0f, "56.00"},
                      ValueCase{0.0f, "0.00"}, ValueCase{-23.456f, "-23.46"}, ValueCase{0.004f, "0.00"},
                      ValueCase{-0.004f, "0.00"}, ValueCase{99999.4f, "99999.00"},
                      ValueCase{12345.6f, "12346.00"}, ValueCase{999.996f, "1000.00"},
                      ValueCase{99.995f, "100.00"},
                      // Halves round away from zero: these values lie exactly halfway.
                      ValueCase{1.125f, "1.13"}, ValueCase{-1.125f, "-1.13"}, ValueCase{1234.25f, "1234.30"},
                      ValueCase{12344.5f, "12345.00"}, ValueCase{123465.0f, "1.2347E5"},
                      // From 100000 on, the exponent form with up to five significant digits.
                      ValueCase{123456.0f, "1.2346E5"}, ValueCase{100000.0f, "1E5"},
                      ValueCase{99999.7f, "1E5"}, ValueCase{-2.5e7f, "-2.5E7"}));

TEST(FormatValue, NonFiniteValuesHaveWords)
{
    EXPECT_EQ(FormatValue(std::numeric_limits<float>::quiet_NaN()), "NAN");
    EXPECT_EQ(FormatValue(std::numeric_limits<float>::infinity()), "INF");
    EXPECT_EQ(FormatValue(-std::numeric_limits<float>::infinity()), "-INF");
}

struct GeneralCase {
    double value;
    const char* point;
};
void PrintTo(const GeneralCase& c, std::ostream* os)
{
    *os << c.point;
}

class FormatGeneralTest : public ::testing::TestWithParam<GeneralCase>
{
};

TEST_P(FormatGeneralTest, UpToFifteenSignificantDigits)
{
    const GeneralCase c = GetParam();
    ExpectPointAndComma([&] { return FormatGeneral(c.value); }, c.point);
}

INSTANTIATE_TEST_SUITE_P(Values, FormatGeneralTest,
                         ::testing::Values(GeneralCase{10, "10"}, GeneralCase{0, "0"},
                                           GeneralCase{12.5, "12.5"}, GeneralCase{-200, "-200"},
                                           GeneralCase{0.1f, "0.100000001490116"}, GeneralCase{1e20, "1E20"},
                                           GeneralCase{1e-6, "1E-6"}, GeneralCase{0.00001, "0.00001"},
                                           GeneralCase{123456789012345678.0, "1.23456789012346E17"},
                                           GeneralCase{123456789012345.0, "123456789012345"},
                                           GeneralCase{12345678901234.25, "12345678901234.3"}));

TEST(ParseFloat, TakesOnlyTheLocalesSeparator)
{
    {
        LocaleScope scope("cs_CZ");
        EXPECT_EQ(ParseFloat("12,5"), 12.5);
        EXPECT_EQ(ParseFloat(" -3 "), -3.0);
        EXPECT_FALSE(ParseFloat("12.5"));
        EXPECT_FALSE(ParseFloat("1 000"));
    }
    LocaleScope scope("C");
    EXPECT_EQ(ParseFloat("12.5"), 12.5);
    EXPECT_EQ(ParseFloat("1E3"), 1000.0);
    EXPECT_FALSE(ParseFloat("12,5")); // no group separators
    EXPECT_FALSE(ParseFloat(""));
    EXPECT_FALSE(ParseFloat("abc"));
    EXPECT_FALSE(ParseFloat("inf"));
    EXPECT_THROW(StrToFloat("abc"), std::runtime_error);
}

// A NUL inside a text (a stored value, say) makes it no number, and the message about it keeps
// the whole text: it is not cut where a C string would end.
TEST(ParseNumber, TextWithNulIsNoNumber)
{
    const QString texts[] = {QString::fromLatin1("12\0"
                                                 "34",
                                                 5),
                             QString::fromLatin1("12\0", 3),
                             QString::fromLatin1("\0"
                                                 "12",
                                                 3)};
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toLatin1().toPercentEncoding().constData());
        EXPECT_FALSE(ParseInteger(text));
        EXPECT_FALSE(ParseFloat(text));
        try {
            StrToFloat(text);
            ADD_FAILURE() << "no error raised";
        } catch (const std::runtime_error& error) {
            // What the exception display shows: the message up to its first NUL.
            const QString shown = QString::fromUtf8(error.what());
            EXPECT_TRUE(shown.endsWith(QStringLiteral("' není platné číslo"))) << shown.toStdString();
            EXPECT_EQ(shown.count(QStringLiteral("12")), 1) << shown.toStdString();
            EXPECT_EQ(shown.contains(QStringLiteral("34")), text.contains(QStringLiteral("34")))
                << shown.toStdString();
        }
    }
}

} // namespace
