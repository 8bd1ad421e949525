// Every label and button of every window shows its whole text in the platform's default font: a
// text that needs more room than its control has is cut off on the screen ("DEMO DAT").

#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTableWidget>
#include <QtTest>
#include <cmath>
#include <memory>

#include "about.h"
#include "about_ident.h"
#include "application.h"
#include "grafrozsah.h"
#include "hlmodul.h"
#include "monitor.h"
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
        if (label->text().isEmpty() || label->textFormat() == Qt::RichText ||
            (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text())))
            return {};
        if (label->wordWrap()) {
            // A wrapped text needs the height of all its lines at the label's width.
            text = label->text();
            const QRect room = label->contentsRect();
            need = QSize(room.width(),
                         metrics.boundingRect(room, Qt::TextWordWrap | Qt::TextShowMnemonic, text).height());
            have = room.size();
            if (need.height() <= have.height())
                return {};
            return QStringLiteral("%1 \"%2\": needs %3 lines' height %4, has %5")
                .arg(widget->objectName(), text)
                .arg(need.height() / std::max(metrics.lineSpacing(), 1))
                .arg(need.height())
                .arg(have.height());
        }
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
        const int indicator = button->style()->pixelMetric(radio ? QStyle::PM_ExclusiveIndicatorHeight
                                                                 : QStyle::PM_IndicatorHeight);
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

// A control that shows a text: what is cut off or covered of it can be read nowhere else.
bool ShowsText(const QWidget* widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return !label->text().isEmpty();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        return !button->text().isEmpty();
    if (const auto* box = qobject_cast<const QGroupBox*>(widget))
        return !box->title().isEmpty();
    return false;
}

QString Describe(const QWidget* widget)
{
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        text = label->text();
    else if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        text = button->text();
    else if (const auto* box = qobject_cast<const QGroupBox*>(widget))
        text = box->title();
    return QStringLiteral("%1 \"%2\"").arg(widget->objectName(), Shown(text));
}

// A text control that another visible control of the same parent overlaps, or that reaches past
// its parent's edge.
QStringList Covered(const QWidget* window)
{
    QStringList found;
    for (const QWidget* widget : window->findChildren<QWidget*>()) {
        const QWidget* parent = widget->parentWidget();
        if (!ShowsText(widget) || !widget->isVisibleTo(window) || parent == nullptr)
            continue;
        const auto where = [&] {
            return QStringLiteral("%1 (%2,%3 %4x%5)")
                .arg(Describe(widget))
                .arg(widget->x())
                .arg(widget->y())
                .arg(widget->width())
                .arg(widget->height());
        };
        if (!parent->rect().contains(widget->geometry()))
            found << QStringLiteral("%1 leaves %2 (%3 x %4)")
                         .arg(where(), parent->objectName())
                         .arg(parent->width())
                         .arg(parent->height());
        for (const QObject* object : parent->children()) {
            const auto* sibling = qobject_cast<const QWidget*>(object);
            if (sibling == nullptr || sibling == widget || sibling->isWindow() ||
                !sibling->isVisibleTo(window))
                continue;
            if (widget->geometry().intersects(sibling->geometry()))
                found << QStringLiteral("%1 meets %2").arg(where(), sibling->objectName());
        }
    }
    return found;
}

// The contrast of two colours as the accessibility guidelines reckon it: 1 for the same
// luminance up to 21 for black on white; 4.5 reads as normal text.
double Contrast(const QColor& a, const QColor& b)
{
    const auto luminance = [](const QColor& colour) {
        const auto linear = [](double c) {
            return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
               0.0722 * linear(colour.blueF());
    };
    const double first = luminance(a), second = luminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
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

    std::vector<QWidget*> Windows() const
    {
        return {veltor,         port,
                ukladani,       FormParametry,
                AboutBox,       about_ident,
                rozsah,         veltor->monitor.get(),
                overview.get(), comparison.get()};
    }

    QStringList ClippedTexts() const
    {
        QStringList found;
        for (QWidget* window : Windows()) {
            for (const QWidget* widget : window->findChildren<QWidget*>()) {
                const QString clipped = Clipped(widget);
                if (!clipped.isEmpty())
                    found << QString::fromLatin1(window->metaObject()->className()) + QStringLiteral("::") +
                                 clipped;
            }
            for (const QString& covered : Covered(window))
                found << QString::fromLatin1(window->metaObject()->className()) + QStringLiteral("::") +
                             covered;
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
                                                        program->configDir.filePath(QStringLiteral("a.par")),
                                                        contents, contents);
        overview = std::make_unique<TPrehledSbernice>();
        // The windows are not shown: their layouts give the controls in them their sizes now.
        for (QWidget* window : Windows())
            if (window->layout() != nullptr)
                window->layout()->activate();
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
        // The instrument's texts are up to 124 bytes, of the widest letters it sends.
        const QString instrumentText =
            QStringLiteral("W").repeated(62) + QStringLiteral(" ") + QStringLiteral("M").repeated(61);
        about_ident->ui.lb_zarizeni->setText(instrumentText);
        about_ident->ui.lb_verze->setText(instrumentText);
        found << ClippedTexts();
        veltor->ui.Panel1->setText(QStringLiteral("Bez odezvy"));
        found << ClippedTexts();
        found.removeDuplicates();
        for (const QString& text : std::as_const(found))
            qWarning().noquote() << text; // the message of a failed check is cut short
        QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
        // The indicator, fitted to its longest caption, covers neither its neighbours nor the record.
        for (const QWidget* neighbour :
             std::initializer_list<QWidget*>{veltor->ui.PanelOut2, veltor->ui.ListBox1})
            QVERIFY2(!veltor->ui.Panel1->geometry().intersects(neighbour->geometry()),
                     qPrintable(neighbour->objectName()));
    }

    // Each cell of the scan grid shows its whole address, or its heading, in a colour that reads
    // against the cell, as the grid is drawn.
    void gridCells()
    {
        QTableWidget* grid = port->ui.str_tab;
        constexpr int kColumns = 16;
        for (int address = 0; address <= 126; ++address) {
            const int row = address / kColumns + 1, column = address % kColumns + 1;
            if (grid->item(row, column) == nullptr)
                grid->setItem(row, column, new QTableWidgetItem);
            grid->item(row, column)->setText(QString::number(address));
        }
        const QFontMetrics metrics(grid->font());
        // The delegate keeps this far from each side of the cell; the grid line takes one pixel.
        const int margin = grid->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, grid) + 1;
        const QPalette::ColorGroup group = grid->isEnabled() ? QPalette::Active : QPalette::Disabled;
        QStringList found;
        for (int row = 0; row < grid->rowCount(); ++row) {
            for (int column = 0; column < grid->columnCount(); ++column) {
                const QTableWidgetItem* cell = grid->item(row, column);
                if (cell == nullptr || cell->text().isEmpty())
                    continue;
                const int need = metrics.horizontalAdvance(cell->text()) + 2 * margin;
                const int have = grid->columnWidth(column) - (grid->showGrid() ? 1 : 0);
                const QVariant foreground = cell->data(Qt::ForegroundRole);
                const QVariant background = cell->data(Qt::BackgroundRole);
                const QColor text = foreground.isValid() ? foreground.value<QBrush>().color()
                                                         : grid->palette().color(group, QPalette::Text);
                const QColor base = background.isValid() ? background.value<QBrush>().color()
                                                         : grid->palette().color(group, QPalette::Base);
                if (need > have || Contrast(text, base) < 4.5)
                    found << QStringLiteral("\"%1\" at %2,%3: needs %4, has %5; contrast %6")
                                 .arg(cell->text())
                                 .arg(row)
                                 .arg(column)
                                 .arg(need)
                                 .arg(have)
                                 .arg(Contrast(text, base), 0, 'f', 1);
            }
        }
        for (const QString& text : std::as_const(found))
            qWarning().noquote() << text;
        QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
        QVERIFY2(grid->viewport()->width() >= grid->horizontalHeader()->length(),
                 "the grid is cut off on the right");
    }
};

int main(int argc, char* argv[])
{
    Application application(argc, argv);
    TextsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_texts.moc"
