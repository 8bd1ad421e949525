// Graph settings on the real windows, offscreen: the graph-range dialog (what it shows, the field
// check, the Enter walk, "OK", "Storno" and Escape, settings that cannot be drawn) and the palette
// strip (colour grid, colour panel, width bar and its preview), read back from the bitmaps.

#include <QtTest>
#include <memory>

#include "colorgrid.h"
#include "controls.h"
#include "grafrozsah.h"
#include "programwindows.h"

namespace
{

const QRgb kWhite = qRgb(255, 255, 255);

// The rows of a column of an image that are not white.
std::vector<int> InkedRows(const QImage& image, int x)
{
    std::vector<int> rows;
    for (int y = 0; y < image.height(); ++y) {
        if (image.pixel(x, y) != kWhite)
            rows.push_back(y);
    }
    return rows;
}

} // namespace

class GraphSettingsTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ProgramWindows> program;

    struct Fields {
        QString max, min, grid;
        int unit = -1;
    };

    Fields Shown() const
    {
        return {rozsah->ui.ed_max->text(), rozsah->ui.ed_min->text(), rozsah->ui.ed_grid->text(),
                rozsah->TimeUnit()};
    }

    struct GraphSettings {
        QString max, min, unitCaption;
        float grid;
        int unit;
        bool operator==(const GraphSettings& other) const
        {
            return max == other.max && min == other.min && unitCaption == other.unitCaption &&
                   grid == other.grid && unit == other.unit;
        }
    };

    GraphSettings Current() const
    {
        return {veltor->ui.lb_max->text(), veltor->ui.lb_min->text(), veltor->ui.lb_cas->text(),
                veltor->gridStep, Tag(veltor->ui.lb_cas)};
    }

    // Opens the dialog from the menu and lets `act` work in it, the dialog active as for a user.
    // Returns whether the dialog was still open when `act` was done.
    bool InDialog(const std::function<void()>& act)
    {
        bool open = false;
        program->modal = [&](QDialog& dialog) {
            dialog.show();
            dialog.activateWindow();
            if (QTest::qWaitForWindowActive(&dialog))
                act();
            open = dialog.isVisible();
            const int result = open ? int(QDialog::Rejected) : dialog.result();
            dialog.hide();
            return result;
        };
        veltor->ui.mn_graf->trigger();
        return open;
    }

    static void Type(QLineEdit* field, const QString& text)
    {
        field->setFocus(Qt::MouseFocusReason);
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }

private slots:
    void init()
    {
        QLocale::setDefault(QLocale::c());
        program = std::make_unique<ProgramWindows>();
    }

    void cleanup() { program.reset(); }

    void dialogShowsTheGraphSettings_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("max");
        QTest::addColumn<QString>("min");
        QTest::addColumn<QString>("grid");
        QTest::addColumn<int>("unit");
        QTest::newRow("empty store") << false << "200"
                                     << "0"
                                     << "10" << 0;
        QTest::newRow("stored, Czech") << true << "50"
                                       << "-5"
                                       << "2,5" << 1;
    }

    void dialogShowsTheGraphSettings()
    {
        QFETCH(bool, stored);
        QFETCH(QString, max);
        QFETCH(QString, min);
        QFETCH(QString, grid);
        QFETCH(int, unit);
        if (stored) {
            QLocale::setDefault(QLocale(QStringLiteral("cs_CZ")));
            SettingsStore store = program->Store();
            store.WriteString("ROZSAH", "MAX", max);
            store.WriteString("ROZSAH", "MIN", min);
            store.WriteString("ROZSAH", "GRID", grid);
            store.WriteInteger("ROZSAH", "TIME", unit);
        }
        program->Start();
        Fields shown;
        InDialog([&] { shown = Shown(); });
        QCOMPARE(shown.max, max);
        QCOMPARE(shown.min, min);
        QCOMPARE(shown.grid, grid);
        QCOMPARE(shown.unit, unit);

        // Every showing refills the fields from the graph, whatever was typed the last time.
        veltor->ui.lb_max->setText(QStringLiteral("77"));
        InDialog([&] {
            rozsah->ui.ed_min->setText(QStringLiteral("33"));
            QTest::keyClick(rozsah, Qt::Key_Escape);
        });
        InDialog([&] { shown = Shown(); });
        QCOMPARE(shown.max, QStringLiteral("77"));
        QCOMPARE(shown.min, min);
    }

    // Leaving a field whose text is no integer: the message, "0", and the focus back in the field.
    void fieldCheck_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("refused");
        QTest::newRow("grid 1.5") << "ed_grid"
                                  << "1.5" << true;
        QTest::newRow("max with letters") << "ed_max"
                                          << "20O" << true;
        QTest::newRow("min empty") << "ed_min"
                                   << "" << true;
        QTest::newRow("min markup") << "ed_min"
                                    << "<b>5</b>" << true;
        QTest::newRow("negative max") << "ed_max"
                                      << "-40" << false;
        QTest::newRow("zero grid") << "ed_grid"
                                   << "0" << false;
    }

    void fieldCheck()
    {
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(bool, refused);
        program->Start();
        const GraphSettings before = Current();
        QString textAfter;
        QString focusAfter;
        const bool open = InDialog([&] {
            auto* edit = rozsah->findChild<QLineEdit*>(field);
            Type(edit, typed);
            QTest::keyClick(edit, Qt::Key_Tab);
            textAfter = edit->text();
            focusAfter = QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString();
        });
        QVERIFY(open);
        if (refused) {
            QCOMPARE(program->messages.size(), std::size_t(1));
            QCOMPARE(program->messages[0].text, typed + " není spránvně napsané číslo. Dosazuj celé číslo");
            QCOMPARE(program->messages[0].caption, QStringLiteral("CHyba"));
            QCOMPARE(program->messages[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
            QCOMPARE(textAfter, QStringLiteral("0"));
            QCOMPARE(focusAfter, field);
        } else {
            QVERIFY(program->messages.empty());
            QCOMPARE(textAfter, typed);
            QVERIFY(focusAfter != field);
        }
        QVERIFY(Current() == before);
    }

    // The field check's message comes between the press on "Storno" and its release, which the
    // message takes: the button is not left pressed, and the next click on it closes the dialog.
    void clickThatLeavesARefusedField()
    {
        program->Start();
        bool downAfterMessage = true;
        bool openAfterMessage = false;
        const bool open = InDialog([&] {
            Type(rozsah->ui.ed_max, QStringLiteral("abc"));
            QTest::mousePress(rozsah->ui.tl_cancel, Qt::LeftButton);
            downAfterMessage = rozsah->ui.tl_cancel->isDown();
            openAfterMessage = rozsah->isVisible();
            QTest::mouseRelease(rozsah->ui.tl_cancel, Qt::LeftButton);
            QTest::mouseClick(rozsah->ui.tl_cancel, Qt::LeftButton);
        });
        QCOMPARE(program->messages.size(), std::size_t(1));
        QVERIFY(!downAfterMessage);
        QVERIFY(openAfterMessage);
        QVERIFY(!open);
    }

    // Enter walks max, min, grid, OK; only on OK does it close the dialog, which takes the
    // settings and redraws the graph at once.
    void enterWalksToOkAndOkApplies()
    {
        program->Start();
        QStringList walk;
        bool openBeforeOk = false;
        InDialog([&] {
            rozsah->ui.ed_max->setFocus(Qt::MouseFocusReason);
            rozsah->ui.ed_max->setText(QStringLiteral("50"));
            QTest::keyClick(rozsah->ui.ed_max, Qt::Key_Return);
            walk << QApplication::focusWidget()->objectName();
            rozsah->ui.ed_min->setText(QStringLiteral("-10"));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
            walk << QApplication::focusWidget()->objectName();
            rozsah->ui.ed_grid->setText(QStringLiteral("5"));
            QTest::mouseClick(rozsah->ui.radio_cas_hodiny, Qt::LeftButton);
            rozsah->ui.ed_grid->setFocus(Qt::MouseFocusReason);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            walk << QApplication::focusWidget()->objectName();
            openBeforeOk = rozsah->isVisible();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        });
        QCOMPARE(walk, (QStringList{"ed_min", "ed_grid", "tl_ok"}));
        QVERIFY(openBeforeOk);
        QVERIFY(Current() == (GraphSettings{"50", "-10", "hodiny", 5.0f, 1}));
        // Redrawn: the scale is the new one, and the image shows it.
        QCOMPARE(veltor->valueMax, 50.0f);
        QCOMPARE(veltor->valueMin, -10.0f);
        QCOMPARE(veltor->timeSpan, 60.0f * float(veltor->ui.im_graf->width()));
        const QImage& graph = veltor->ui.im_graf->Bitmap();
        QCOMPARE(graph.pixel(100, veltor->ValueToY(25)), qRgb(128, 128, 128)); // a grid line at 25
        QCOMPARE(graph.pixel(100, veltor->ValueToY(27)), kWhite);
        QVERIFY(program->messages.empty());
    }

    // "Storno" and Escape change nothing, even after fields were edited.
    void stornoAndEscape_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("Storno") << false;
        QTest::newRow("Escape") << true;
    }

    void stornoAndEscape()
    {
        QFETCH(bool, escape);
        program->Start();
        const GraphSettings before = Current();
        const bool open = InDialog([&] {
            rozsah->ui.ed_max->setText(QStringLiteral("1000"));
            rozsah->ui.ed_grid->setText(QStringLiteral("abc"));
            rozsah->ui.radio_cas_hodiny->setChecked(true);
            if (escape)
                QTest::keyClick(rozsah->ui.ed_max, Qt::Key_Escape);
            else
                QTest::mouseClick(rozsah->ui.tl_cancel, Qt::LeftButton);
        });
        QVERIFY(!open);
        QVERIFY(Current() == before);
        QVERIFY(program->messages.empty());
    }

    // A range whose top is not above its bottom, or a grid step of 0 or less, is refused with a
    // message; the dialog stays open and the graph keeps its settings.
    void settingsThatCannotBeDrawn_data()
    {
        QTest::addColumn<QString>("max");
        QTest::addColumn<QString>("min");
        QTest::addColumn<QString>("grid");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("focus");
        QTest::newRow("max equal to min") << "20"
                                          << "20"
                                          << "5"
                                          << "Max musí být větší než Min"
                                          << "ed_max";
        QTest::newRow("max below min") << "-20"
                                       << "20"
                                       << "5"
                                       << "Max musí být větší než Min"
                                       << "ed_max";
        QTest::newRow("grid 0") << "20"
                                << "0"
                                << "0"
                                << "Mřížka musí být větší než 0"
                                << "ed_grid";
        QTest::newRow("grid negative") << "20"
                                       << "0"
                                       << "-5"
                                       << "Mřížka musí být větší než 0"
                                       << "ed_grid";
    }

    void settingsThatCannotBeDrawn()
    {
        QFETCH(QString, max);
        QFETCH(QString, min);
        QFETCH(QString, grid);
        QFETCH(QString, message);
        QFETCH(QString, focus);
        program->Start();
        const GraphSettings before = Current();
        QString focusAfter;
        const bool open = InDialog([&] {
            rozsah->ui.ed_max->setText(max);
            rozsah->ui.ed_min->setText(min);
            rozsah->ui.ed_grid->setText(grid);
            QTest::mouseClick(rozsah->ui.tl_ok, Qt::LeftButton);
            focusAfter = QApplication::focusWidget()->objectName();
        });
        QVERIFY(open);
        QCOMPARE(focusAfter, focus);
        QCOMPARE(program->messages.size(), std::size_t(1));
        QCOMPARE(program->messages[0].text, message);
        QCOMPARE(program->messages[0].caption, QStringLiteral("CHyba"));
        QVERIFY(Current() == before);
    }

    // At start black and 1 pixel; a cell of the grid gives the trace its colour from the next
    // sample, the panel shows it; the bar sets the width and the preview draws it.
    void paletteStrip()
    {
        program->Start();
        QVERIFY(QTest::qWaitForWindowExposed(veltor));
        const QImage* preview = &veltor->ui.im_sila->Bitmap();
        const int middle = veltor->ui.im_sila->width() / 2;
        const int row = veltor->ui.im_sila->height() / 2;
        QCOMPARE(veltor->penColor, QColor(Qt::black));
        QCOMPARE(veltor->penWidth, 1);
        QCOMPARE(PanelColor(veltor->ui.pa_barva), QColor(Qt::black));
        QCOMPARE(InkedRows(*preview, middle), std::vector<int>{row});
        QCOMPARE(preview->pixel(middle, row), qRgb(0, 0, 0));

        // The cells show the colours of the table.
        const QImage grid = veltor->ui.barvy->grab().toImage();
        const int cellWidth = veltor->ui.barvy->width() / 16;
        for (int cell = 0; cell < 16; ++cell)
            QCOMPARE(QColor(grid.pixel(cell * cellWidth + cellWidth / 2, 4)), ColourTable[std::size_t(cell)]);

        QTest::mouseClick(veltor->ui.barvy, Qt::LeftButton, {}, QPoint(9 * cellWidth + cellWidth / 2, 12));
        QCOMPARE(veltor->penColor, QColor(255, 0, 0));
        QCOMPARE(PanelColor(veltor->ui.pa_barva), QColor(255, 0, 0));
        QCOMPARE(InkedRows(*preview, middle), std::vector<int>{row}); // the preview stays black
        veltor->AddSample(100);
        veltor->AddSample(100);
        const QImage& graph = veltor->ui.im_graf->Bitmap();
        QCOMPARE(graph.pixel(veltor->TimeToX(1), veltor->ValueToY(100)), qRgb(255, 0, 0));

        veltor->ui.posuv->setValue(4);
        QCOMPARE(veltor->penWidth, 4);
        preview = &veltor->ui.im_sila->Bitmap();
        const std::vector<int> inked = InkedRows(*preview, middle);
        QCOMPARE(inked.size(), std::size_t(4));
        QVERIFY(inked.front() <= row && inked.back() >= row);
        QCOMPARE(preview->pixel(middle, row), qRgb(0, 0, 0));
        // A flat trace is as thick as the bar says, in the colour of the grid.
        for (int i = 0; i < 10; ++i)
            veltor->AddSample(55);
        int red = 0;
        for (int y = 0; y < graph.height(); ++y)
            red += graph.pixel(veltor->TimeToX(5), y) == qRgb(255, 0, 0) ? 1 : 0;
        QCOMPARE(red, 4);
    }
};

QTEST_MAIN(GraphSettingsTest)

#include "tst_rozsah.moc"
