/*
 * Lists the telegrams on the line as text while the dialog is visible. Showing it hands the frame
 * layer a callback that holds this window; hiding or destroying it takes the callback back, so
 * that it cannot reach a window that is gone. Record decodes a frame and then either counts it as
 * skipped or passes a line to Append, which also refreshes the count. The buttons work on that
 * same text and counter.
 */
#include "monitor.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QScrollBar>
#include <QTime>
#include <span>

#include "application.h"
#include "frametrace.h"
#include "messages.h"
#include "wholefile.h"

namespace
{

const QString kSaveTitle = QStringLiteral("Uložit jako");
const QString kSaveFilter = QStringLiteral("Textový soubor (*.txt)");
const QString kSaveSuffix = QStringLiteral("txt");

char DecimalMark()
{
    // The decoder takes a single char, so a mark outside ASCII, or one of several characters, is
    // replaced by a dot.
    const QString mark = QLocale().decimalPoint();
    return mark.size() == 1 && mark.at(0).unicode() < 0x80 ? mark.at(0).toLatin1() : '.';
}

} // namespace

Tmonitor::Tmonitor(QWidget* parent) : QDialog(parent), decoder(DecimalMark())
{
    ui.setupUi(this);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    ui.ed_zaznam->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Past this number of blocks the editor drops the oldest ones by itself, so the memory stays
    // bounded.
    ui.ed_zaznam->setMaximumBlockCount(kKeptEntries);

    connect(ui.tl_pauza, &QPushButton::clicked, this, Guarded([this] { tl_pauzaClick(); }));
    connect(ui.tl_smazat, &QPushButton::clicked, this, Guarded([this] { tl_smazatClick(); }));
    connect(ui.tl_kopirovat, &QPushButton::clicked, this, Guarded([this] { tl_kopirovatClick(); }));
    connect(ui.tl_ulozit, &QPushButton::clicked, this, Guarded([this] { tl_ulozitClick(); }));
    connect(ui.tl_zavrit, &QPushButton::clicked, this, &QDialog::close);
}

Tmonitor::~Tmonitor()
{
    SetFrameMonitor(nullptr);
}

void Tmonitor::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    SetFrameMonitor([this](bool transmitted, const std::uint8_t* bytes, std::size_t count) {
        Record(transmitted, bytes, count);
    });
}

void Tmonitor::hideEvent(QHideEvent* event)
{
    SetFrameMonitor(nullptr);
    QDialog::hideEvent(event);
}

void Tmonitor::Record(bool transmitted, const std::uint8_t* bytes, std::size_t count)
{
    const std::span<const std::uint8_t> frame(bytes, count);
    // Requests are followed while paused too, so that the first reply after it is told rightly.
    const FrameDecoder::Decoded decoded = decoder.Decode(transmitted, frame);
    if (ui.tl_pauza->isChecked()) {
        ++skipped;
        return;
    }
    // A time-out comes as an empty frame and shows two dashes in place of the bytes.
    const QString hex = count == 0 ? QStringLiteral("--") : QString::fromStdString(FrameDecoder::Hex(frame));
    Append(QStringLiteral("%1 %2 %3 | %4")
               .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")),
                    transmitted ? QStringLiteral("→") : QStringLiteral("←"), hex,
                    QString::fromStdString(decoded.line)),
           decoded.mark != FrameDecoder::Mark::None);
}

void Tmonitor::Append(const QString& line, bool marked)
{
    // The line is escaped, so that a < in it shows as text and does not start a tag.
    if (marked)
        ui.ed_zaznam->appendHtml(
            QStringLiteral("<span style=\"color:#c00000\">%1</span>").arg(line.toHtmlEscaped()));
    else
        ui.ed_zaznam->appendPlainText(line);
    ShowCount();
}

int Tmonitor::EntryCount() const
{
    // An empty document still has one block, so without this case a cleared log would count as one
    // entry.
    return ui.ed_zaznam->document()->isEmpty() ? 0 : ui.ed_zaznam->document()->blockCount();
}

QString Tmonitor::Text() const
{
    return ui.ed_zaznam->toPlainText();
}

void Tmonitor::ShowCount()
{
    ui.lb_pocet->setText(QStringLiteral("Záznamů: %1").arg(EntryCount()));
}

void Tmonitor::tl_pauzaClick()
{
    // The click arrives after the button has changed state, so checked means that the pause has
    // just begun.
    if (ui.tl_pauza->isChecked()) {
        ui.tl_pauza->setText(QStringLiteral("&Pokračovat"));
        return;
    }
    ui.tl_pauza->setText(QStringLiteral("&Pozastavit"));
    if (skipped > 0)
        Append(QStringLiteral("… pozastaveno, vynechané telegramy: %1").arg(skipped), false);
    skipped = 0;
}

void Tmonitor::tl_smazatClick()
{
    ui.ed_zaznam->clear();
    // Cleared during a pause, the count starts again, so the note on resuming covers the telegrams
    // after the clearing.
    skipped = 0;
    ShowCount();
}

void Tmonitor::tl_kopirovatClick()
{
    // A selection ends its lines with the paragraph separator U+2029.
    const QString selected =
        ui.ed_zaznam->textCursor().selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    QGuiApplication::clipboard()->setText(selected.isEmpty() ? Text() : selected);
}

void Tmonitor::tl_ulozitClick()
{
    const QString chosen = AskSaveFileName({kSaveTitle, savedFileName, kSaveFilter, kSaveSuffix, true});
    if (chosen.isEmpty())
        return;
    savedFileName = chosen;
    QString text = Text();
    // The last line break is added before the conversion, so it becomes CR LF too: two lines a and
    // b are saved as a, CR LF, b, CR LF. An empty log stays empty.
    if (!text.isEmpty())
        text.append(QLatin1Char('\n'));
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    SaveFileBytes(chosen, text.toUtf8());
}
