// Every label and button of every window shows its whole text in the platform's default font: a
// text that needs more room than its control has is cut off on the screen ("DEMO DAT").

#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QtTest>
#include <memory>

#include "about.h"
#include "about_ident.h"
#include "application.h"
#include "grafrozsah.h"
#include "monitor.h"
#include "hlmodul.h"
#include "parametrysoubor.h"
#include "parametryveltor02.h"
#include "port.h"
#include "prehledsbernice.h"
#include "programwindows.h"
#include "uladani2.h"

namespace
{

// The text as drawn: an ampersand marks the access key and takes no room.
QString Shown(QString text)
{
    text.replace(QLatin1String("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text;
}

// What is cut off of a control's text, or nothing.
QString Clipped(const QWidget* widget)
{
    const QFontMetrics metrics = widget->fontMetrics();
    QSize need, have;
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        if (label->wordWrap() || label->text().isEmpty() || label->textFormat() == Qt::RichText ||
            Qt::mightBeRichText(label->text()))
            return {};
        text = label->text();
        need = metrics.size(Qt::TextShowMnemonic, text);
        const int inset = 2 * label->margin() + std::max(label->indent(), 0);
        have = label->contentsRect().size() - QSize(inset, inset);
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        text = button->text();
        if (text.isEmpty())
            return {};
        // The control's own width for its text, as its style lays it out; the height of the text
        // or of the indicator beside it.
        const bool radio = qobject_cast<const QRadioButton*>(button) != nullptr;
        const int indicator =
            button->style()->pixelMetric(radio ? QStyle::PM_ExclusiveIndicatorHeight : QStyle::PM_IndicatorHeight);
        need = QSize(button->sizeHint().width(), std::max(metrics.height(), indicator));
        if (qobject_cast<const QPushButton*>(button) != nullptr) {
            // A push button's hint has a minimum width of its own; only the text and the margins
            // its style keeps clear of the frame count.
            QStyleOptionButton option;
            option.initFrom(button);
            const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, &option, button);
            need = metrics.size(Qt::TextShowMnemonic, text) + QSize(2 * margin, 0);
        }
        have = button->size();
    } else if (const auto* box = qobject_cast<const QGroupBox*>(widget)) {
        text = box->title();
        if (text.isEmpty())
            return {};
        need = QSize(metrics.horizontalAdvance(Shown(text)) + 16, 0);
        have = QSize(box->width(), 0);
    } else {
        return {};
    }
    if (need.width() <= have.width() && need.height() <= have.height())
        return {};
    return QStringLiteral("%1 \"%2\": needs %3 x %4, has %5 x %6")
        .arg(widget->objectName(), Shown(text))
        .arg(need.width())
        .arg(need.height())
        .arg(have.width())
        .arg(have.height());
}

} // namespace

class TextsTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ProgramWindows> program;
    // The windows the menu makes when it needs them.
    std::unique_ptr<TPrehledSbernice> overview;
    std::unique_ptr<TParametrySoubor> comparison;

    QStringList ClippedTexts() const
    {
        QStringList found;
        for (QWidget* window : std::initializer_list<QWidget*>{veltor, port, ukladani, FormParametry, AboutBox,
                                                               about_ident, rozsah, veltor->monitor.get(),
                                                               overview.get(), comparison.get()}) {
            for (const QWidget* widget : window->findChildren<QWidget*>()) {
                const QString clipped = Clipped(widget);
                if (!clipped.isEmpty())
                    found << QString::fromLatin1(window->metaObject()->className()) + QStringLiteral("::") + clipped;
            }
        }
        return found;
    }

private slots:
    // No instrument and no port: whatever start-up has to say is answered.
    void initTestCase()
    {
        // No instrument and no port: whatever start-up has to say is answered.
        program = std::make_unique<ProgramWindows>(ProgramWindows::Options{.show = false});
        QVERIFY(program->Start());
        veltor->ui.mn_monitor->trigger(); // the monitor is made when it is first opened
        ParamFile::Contents contents;
        for (const int table : ParamFile::kTables)
            contents.tables[table] = QByteArray(ParamFile::TableLength(table), '\0');
        comparison = std::make_unique<TParametrySoubor>(TParametrySoubor::Mode::Restore,
                                                        program->configDir.filePath(QStringLiteral("a.par")), contents, contents);
        overview = std::make_unique<TPrehledSbernice>();
    }

    void cleanupTestCase()
    {
        overview.reset();
        comparison.reset();
        program.reset();
    }

    // As the windows are laid out, and with the texts the program puts in while it runs.
    void wholeTexts()
    {
        QStringList found = ClippedTexts();
        veltor->ui.Panel1->setText(QStringLiteral("Spuštěno"));
        veltor->ui.PanelOut1->setText(QStringLiteral("Vyp"));
        veltor->ui.PanelOut2->setText(QStringLiteral("Zap"));
        veltor->ui.PanelAdcon->setText(QStringLiteral("-1,2346E5"));
        veltor->ui.lb_cas->setText(QStringLiteral("hodiny"));
        found << ClippedTexts();
        veltor->ui.Panel1->setText(QStringLiteral("Bez odezvy"));
        found << ClippedTexts();
        found.removeDuplicates();
        QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
        // The indicator, fitted to its longest caption, covers neither its neighbours nor the record.
        for (const QWidget* neighbour : std::initializer_list<QWidget*>{veltor->ui.PanelOut2, veltor->ui.ListBox1})
            QVERIFY2(!veltor->ui.Panel1->geometry().intersects(neighbour->geometry()),
                     qPrintable(neighbour->objectName()));
    }
};

int main(int argc, char* argv[])
{
    Application application(argc, argv);
    TextsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_texts.moc"
