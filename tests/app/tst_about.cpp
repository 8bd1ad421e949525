// The about box and the identification window's texts, offscreen: the version the build gives
// the program, the picture, and texts from the instrument shown as plain text.

#include <QLabel>
#include <QtTest>
#include <set>

#include "about.h"
#include "about_ident.h"
#include "version.h"

// Builds the real windows and compares what their widgets hold with literal texts; text conversion
// is tested by calling DeviceText directly. Each _data slot supplies the rows for the slot it is
// named after, and QtTest runs that slot once per row. The rows share one piece of state, the
// application version, which lives in the process and not in the window.
class AboutTest : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this after every row, so a version set by one row cannot reach the next test.
    void cleanup() { QCoreApplication::setApplicationVersion(QString()); }

    // The version is the program's own, as the build defines it; none gives an empty label.
    void aboutBox_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("shown");
        // The expected text is written out, so a change of RK35E_VERSION fails here until this row
        // is changed too.
        QTest::newRow("the build's version") << QStringLiteral(RK35E_VERSION) << "Verze 4.0.0.0";
        // With no version the word "Verze" must go as well, not stand alone in the label.
        QTest::newRow("none") << ""
                              << "";
    }

    void aboutBox()
    {
        QFETCH(QString, version);
        QFETCH(QString, shown);
        // Set before the box is built, so that the version is already there if the constructor
        // reads it.
        QCoreApplication::setApplicationVersion(version);
        TAboutBox box;
        QCOMPARE(box.windowTitle(), QStringLiteral("O aplikaci"));
        QCOMPARE(box.ui.Label1->text(), QStringLiteral("Verze"));
        QCOMPARE(box.ui.Label5->text(), shown);
        const std::vector<std::pair<QLabel*, QString>> texts = {
            {box.ui.ProductName, "Název produktu"},
            {box.ui.Label6, "RK-35e"},
            {box.ui.LabelCompName, "Název firmy"},
            {box.ui.Label4, "Minimální systémové požadavky"},
            {box.ui.Label2, "-CPU Pentium 100 MHz nebo vyšší"},
            {box.ui.Label3, "-Microsoft Windows 95/98 nebo vyšší"},
            {box.ui.Label7, "-3 MB volného místa na pevném disku"},
            {box.ui.Label8, "-Systémová paměť 32 MB (64 MB doporučeno)"},
            {box.ui.Label9, "-VGA nebo vyšší rozlišení"},
        };
        for (const auto& [label, text] : texts) {
            QCOMPARE(label->text(), text);
            // Each text fits its label.
            QVERIFY2(label->width() >= label->fontMetrics().horizontalAdvance(text), qPrintable(text));
        }
        QVERIFY(!box.ui.LabelCompany->text().isEmpty());
        QVERIFY(box.ui.Label10->text().startsWith(QStringLiteral("Autor")));
        QVERIFY(box.ui.OKButton->isDefault());
        QTest::mouseClick(box.ui.OKButton, Qt::LeftButton);
        // A new dialog's result is Rejected, so Accepted can only come from the click.
        QCOMPARE(box.result(), int(QDialog::Accepted));
    }

    // Both windows show the program's picture: drawn, not blank, in more than one colour.
    void picture()
    {
        TAboutBox box;
        Tabout_ident ident;
        for (QLabel* icon : {box.ui.ProgramIcon, ident.ui.ProgramIcon}) {
            const QImage image = icon->pixmap().toImage();
            QCOMPARE(image.size(), icon->size());
            std::set<QRgb> colours;
            for (int y = 0; y < image.height(); y += 3)
                for (int x = 0; x < image.width(); x += 3)
                    colours.insert(image.pixel(x, y));
            // The set keeps distinct colours from every third pixel in both directions; a blank
            // picture would give one, and at least nine are needed.
            QVERIFY2(colours.size() > 8, qPrintable(QString::number(colours.size())));
        }
    }

    // What the instrument sends, as the window shows it.
    void deviceText_data()
    {
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << QByteArray("Veltor 02") << "Veltor 02";
        // In Windows-1250, EC is ě, F8 is ř and E8 is č.
        QTest::newRow("Windows-1250 letters") << QByteArray("M\xEC\xF8i\xE8") << "Měřič";
        QTest::newRow("markup stays text") << QByteArray("<b>V</b>&amp;") << "<b>V</b>&amp;";
        QTest::newRow("line breaks and tabs shown, not acted on")
            << QByteArray("1.07\r\n\tx\x7F") << "1.07␍␊␉x␡";
        // The length 5 is given because a QByteArray made from a plain literal would already stop
        // at the zero.
        QTest::newRow("ends at the zero byte") << QByteArray("ab\0cd", 5) << "ab";
        QTest::newRow("all 250 bytes, no zero") << QByteArray(250, 'x') << QString(250, 'x');
    }

    void deviceText()
    {
        QFETCH(QByteArray, received);
        QFETCH(QString, shown);
        // Zero-filled, so a shorter text is followed by a zero byte; a row may hold at most 250
        // bytes, as the copy checks no bounds.
        std::array<char, 250> buffer{};
        std::copy(received.begin(), received.end(), buffer.begin());
        QCOMPARE(DeviceText(buffer), shown);
    }
};

QTEST_MAIN(AboutTest)

#include "tst_about.moc"
