/*
 * Lays out a calibration certificate in Czech on a paged paint device, and writes and reads the
 * results behind it. Painting runs from top to bottom through one Sheet, which keeps the current
 * height and starts a page where a block would pass its lower limit, so the order of calls in
 * PaintCertificate is the order on paper. The judgements come from the calibration functions; here
 * they are rounded and put into words. The two writers give WriteWholeFile a callback and turn a
 * fault it returns into an exception, while the reader throws by itself, so callers of all three
 * must expect std::runtime_error.
 */
#include "kalibracnilist.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "wholefile.h"

namespace
{

namespace C = calibration;

const QLocale kCzech(QLocale::Czech);
const QString kNone = QStringLiteral("—");

// Blank covers text of spaces alone as well as empty text; both print as the dash. Other text
// comes back untrimmed.
QString Text(const std::string& text)
{
    const QString shown = QString::fromStdString(text);
    return shown.trimmed().isEmpty() ? kNone : shown;
}

QString Fixed(double value, int decimals)
{
    // Rounds halves away from zero before formatting. A small negative value becomes minus zero,
    // which equals 0 and is swapped for plain 0.0, so that no stray minus reaches the paper:
    // -0.004 at two decimals gives -0.4, then -0, and prints as 0,00.
    const double rounded = std::round(value * std::pow(10.0, decimals)) / std::pow(10.0, decimals);
    return kCzech.toString(rounded == 0 ? 0.0 : rounded, 'f', decimals);
}

QString Uncertainty(double u)
{
    // The number of decimals follows from the uncertainty itself, not from the instrument's scale,
    // so this column may show more or fewer places than its neighbours.
    const C::Stated stated = C::StateUncertainty(u);
    return kCzech.toString(stated.value, 'f', stated.decimals);
}

// Writes down an A4 page and begins the next where a block does not fit.
class Sheet
{
public:
    // The order matters: the font is set before the line height is measured from it, and Foot
    // needs the area and that height. The painter must already be active on the device, as the
    // area is its viewport. Two lines are kept free at the bottom, the lower one for the footer.
    Sheet(QPagedPaintDevice& device, QPainter& painter, QString footer)
        : device(device), p(painter), footer(std::move(footer))
    {
        area = p.viewport();
        p.setFont(Font(9));
        lineHeight = p.fontMetrics().lineSpacing();
        bottom = area.bottom() - 2 * lineHeight;
        y = area.top();
        Foot();
    }

    // Sizes are in points, so the text keeps its physical size whatever the resolution of the
    // device.
    static QFont Font(int points, bool bold = false)
    {
        QFont font(QStringLiteral("DejaVu Sans"), points);
        font.setBold(bold);
        return font;
    }

    // Call it before y is used for drawing, since it may move y back to the top of a new page. It
    // reserves nothing: the caller adds the height itself. A block that ends exactly on the bottom
    // still fits.
    void Room(int height)
    {
        if (y + height <= bottom)
            return;
        device.newPage();
        // The number goes up before Foot prints it.
        ++page;
        y = area.top();
        Foot();
    }

    // Asks for no room, as it is meant for the top of a fresh page. The subtitle's box is two
    // lines high and y moves by three, which leaves one line blank below it.
    void Title(const QString& title, const QString& subtitle)
    {
        p.setFont(Font(18, true));
        const int h = p.fontMetrics().lineSpacing();
        p.drawText(QRect(area.left(), y, area.width(), h), Qt::AlignHCenter | Qt::AlignVCenter, title);
        y += h;
        p.setFont(Font(11));
        p.drawText(QRect(area.left(), y, area.width(), lineHeight * 2), Qt::AlignHCenter | Qt::AlignVCenter,
                   subtitle);
        y += lineHeight * 3;
        p.setFont(Font(9));
    }

    void Section(const QString& text)
    {
        // Three lines cover the heading and one field after it, so that a heading is not left
        // alone at the foot of a page. With a line height of 40 the heading takes 20 + 42 + 13 =
        // 75 of the 120, and the 45 left hold a field of 40.
        Room(lineHeight * 3);
        y += lineHeight / 2;
        p.setFont(Font(10, true));
        p.drawText(QRect(area.left(), y, area.width(), lineHeight + 2), Qt::AlignLeft | Qt::AlignVCenter,
                   text);
        y += lineHeight + 2;
        p.drawLine(area.left(), y, area.right(), y);
        y += lineHeight / 3;
        p.setFont(Font(9));
    }

    void Field(const QString& label, const QString& value)
    {
        Room(lineHeight);
        // Labels get 35 % of the width: 700 of 2000. Neither part wraps, as a field is one line
        // high.
        const int labelWidth = area.width() * 7 / 20;
        p.drawText(QRect(area.left(), y, labelWidth, lineHeight), Qt::AlignLeft | Qt::AlignVCenter, label);
        p.drawText(QRect(area.left() + labelWidth, y, area.width() - labelWidth, lineHeight),
                   Qt::AlignLeft | Qt::AlignVCenter, value);
        y += lineHeight;
    }

    void Paragraph(const QString& text, bool bold = false)
    {
        // The font is set before measuring, because bold text is wider and may wrap into more
        // lines. The measuring box is made very tall so that the wrapped text alone decides the
        // height, which Room must know before y is used.
        p.setFont(Font(9, bold));
        const QRect box = p.boundingRect(QRect(area.left(), 0, area.width(), 100000), Qt::TextWordWrap, text);
        Room(box.height());
        p.drawText(QRect(area.left(), y, area.width(), box.height()), Qt::TextWordWrap | Qt::AlignLeft, text);
        y += box.height() + lineHeight / 3;
        p.setFont(Font(9));
    }

    // A table with a ruled head; the first column left, the others right-aligned.
    void Table(const QStringList& head, const std::vector<QStringList>& rows)
    {
        // The head sets the number of columns and must not be empty, since the width is divided by
        // it.
        const int columns = static_cast<int>(head.size());
        const int width = area.width() / columns;
        const int rowHeight = lineHeight + lineHeight / 3;
        // Keeps the head together with up to three rows: ten rows ask for four row heights, two
        // rows for three, and no rows for the head alone.
        Room(rowHeight * (1 + std::min<int>(static_cast<int>(rows.size()), 3)));
        // The last column is centred and the ones before it are right-aligned. A row with fewer
        // cells than the head leaves the missing ones blank, because value() gives an empty string
        // past the end.
        const auto drawRow = [&](const QStringList& cells) {
            for (int c = 0; c < columns; ++c)
                p.drawText(QRect(area.left() + c * width + 4, y, width - 8, rowHeight),
                           Qt::AlignVCenter | (c == columns - 1 ? Qt::AlignHCenter : Qt::AlignRight),
                           cells.value(c));
            y += rowHeight;
        };
        p.setFont(Font(8, true));
        // The rules end at columns * width instead of the right edge, because the division drops a
        // remainder: 2000 over 6 columns gives 333 each and a table 1998 wide.
        p.drawLine(area.left(), y, area.left() + columns * width, y);
        drawRow(head);
        p.drawLine(area.left(), y, area.left() + columns * width, y);
        p.setFont(Font(9));
        for (const QStringList& row : rows) {
            // Rows ask for room one at a time, so a long table runs on to the next page; the head
            // is not drawn again there.
            Room(rowHeight);
            drawRow(row);
        }
        p.drawLine(area.left(), y, area.left() + columns * width, y);
        y += lineHeight / 2;
    }

    // Moves down without looking at the bottom; the Room call of the next block then decides on a
    // new page.
    void Space(int lines) { y += lineHeight * lines; }

    QRect area;
    int lineHeight = 0;

private:
    void Foot()
    {
        // Room may come here between a caller's setFont and its drawText, as in Paragraph, so the
        // small footer font must not outlast this method.
        p.save();
        p.setFont(Font(7));
        p.drawText(QRect(area.left(), area.bottom() - lineHeight, area.width(), lineHeight),
                   Qt::AlignRight | Qt::AlignBottom, QStringLiteral("%1 – strana %2").arg(footer).arg(page));
        p.restore();
    }

    // Both are borrowed, so the device and the painter must outlive the sheet.
    QPagedPaintDevice& device;
    QPainter& p;
    QString footer;
    int y = 0;
    int bottom = 0;
    int page = 1;
};

QString Verdict(bool passes)
{
    return passes ? QStringLiteral("vyhovuje") : QStringLiteral("nevyhovuje");
}

// The rows of a run: reference, shown (mean), error, uncertainty, tolerance, verdict.
std::vector<QStringList> PointRows(const std::vector<C::Point>& points, const C::Conditions& conditions)
{
    // Mean, error and tolerance get one decimal more than the display has, since a mean can fall
    // between two steps: readings of 10.1 and 10.2 average 10.15. The verdict is Judge's own and
    // is not worked out from the rounded cells. The order of the cells must match the head in
    // PaintCertificate.
    const int decimals = conditions.scale.decimals;
    std::vector<QStringList> rows;
    for (const C::Point& point : points) {
        const C::Judged judged = C::Judge(point, conditions);
        rows.push_back({Fixed(point.reference, decimals), Fixed(point.readings.mean, decimals + 1),
                        Fixed(judged.error, decimals + 1),
                        QStringLiteral("± ") + Uncertainty(judged.uncertainty.expanded),
                        QStringLiteral("± ") + Fixed(judged.tolerance, decimals + 1),
                        Verdict(judged.passes)});
    }
    return rows;
}

QString DateText(const std::string& iso)
{
    // A valid ISO date prints in Czech order without leading zeros. Anything else is printed as it
    // was entered, or as the dash when blank, so that a bad date does not stop the certificate.
    const QDate date = QDate::fromString(QString::fromStdString(iso), Qt::ISODate);
    return date.isValid() ? kCzech.toString(date, QStringLiteral("d. M. yyyy")) : Text(iso);
}

} // namespace

void PaintCertificate(QPagedPaintDevice& device, const C::Results& r)
{
    // The painter comes before the sheet, which reads its viewport and borrows it. It ends when
    // this function returns, so the pages are finished before a caller goes on with the device.
    QPainter painter(&device);
    const QString number = Text(r.number);
    Sheet sheet(device, painter, QStringLiteral("Kalibrační list č. %1").arg(number));
    const C::Conditions& conditions = r.conditions;
    const C::Scale& scale = conditions.scale;
    const int decimals = scale.decimals;

    sheet.Title(QStringLiteral("Kalibrační list"), QStringLiteral("č. %1").arg(number));
    sheet.Field(QStringLiteral("Datum kalibrace:"), DateText(r.date));
    sheet.Field(QStringLiteral("Místo kalibrace:"), Text(r.place));
    sheet.Field(QStringLiteral("Kalibroval:"), Text(r.technician));

    sheet.Section(QStringLiteral("Kalibrovaný přístroj"));
    sheet.Field(QStringLiteral("Typ přístroje:"), Text(r.instrumentType));
    sheet.Field(QStringLiteral("Verze software:"), Text(r.instrumentVersion));
    sheet.Field(QStringLiteral("Adresa na sběrnici:"), QString::number(r.address));
    sheet.Field(QStringLiteral("Typ senzoru:"), Text(r.sensor));
    sheet.Field(QStringLiteral("Kompenzace:"), Text(r.compensation));
    sheet.Field(QStringLiteral("Rozsah:"),
                QStringLiteral("%1 až %2").arg(Fixed(scale.start, decimals), Fixed(scale.end, decimals)));
    sheet.Field(QStringLiteral("Rozlišení:"), Fixed(scale.Resolution(), decimals));

    sheet.Section(QStringLiteral("Etalon"));
    sheet.Field(QStringLiteral("Název:"), Text(r.referenceName));
    sheet.Field(QStringLiteral("Výrobní číslo:"), Text(r.referenceSerial));
    sheet.Field(QStringLiteral("Kalibrační list etalonu:"), Text(r.referenceCertificate));
    // The 'g' format prints up to six significant digits without padding, so 0.05 stays 0,05 and
    // is not cut to the scale's decimals.
    sheet.Field(QStringLiteral("Rozšířená nejistota etalonu:"),
                QStringLiteral("± %1 (k = %2)")
                    .arg(kCzech.toString(conditions.referenceExpanded, 'g', 6),
                         kCzech.toString(conditions.referenceCoverage, 'g', 3)));

    sheet.Section(QStringLiteral("Podmínky"));
    sheet.Field(QStringLiteral("Teplota okolí:"),
                r.temperature ? QStringLiteral("%1 °C").arg(Fixed(*r.temperature, 1)) : kNone);
    // Prints both parts of the tolerance and their result. The result is taken from ToleranceAt
    // and not added up here, so the rule stays in one place.
    sheet.Field(QStringLiteral("Tolerance:"),
                QStringLiteral("± (%1 % rozsahu + %2) = ± %3")
                    .arg(kCzech.toString(conditions.tolerance.percentOfRange, 'g', 6),
                         kCzech.toString(conditions.tolerance.units, 'g', 6),
                         Fixed(C::ToleranceAt(conditions.tolerance, scale), decimals + 1)));
    sheet.Field(QStringLiteral("Ustálení údaje:"),
                QStringLiteral("rozptyl nejvýše %1 v %2 po sobě jdoucích čteních")
                    .arg(kCzech.toString(r.stability.band, 'g', 6))
                    .arg(r.stability.window));

    // Six headings in the order of the cells from PointRows; both tables use them, so a column has
    // to be added in both places.
    const QStringList head = {QStringLiteral("Reference"), QStringLiteral("Údaj"),
                              QStringLiteral("Chyba"),     QStringLiteral("Nejistota U"),
                              QStringLiteral("Tolerance"), QStringLiteral("Výsledek")};
    sheet.Section(QStringLiteral("Stav při převzetí"));
    sheet.Table(head, PointRows(r.asFound, conditions));

    sheet.Section(QStringLiteral("Seřízení"));
    sheet.Field(QStringLiteral("Posun (offset) před:"), Fixed(r.offsetBefore, decimals + 1));
    sheet.Field(QStringLiteral("Posun (offset) po:"),
                r.offsetAfter ? Fixed(*r.offsetAfter, decimals + 1) : QStringLiteral("beze změny"));
    // The proposal is worked out again from the as-found points. The note on servicing appears
    // when a correction is needed and an offset alone cannot make it; with no proposal nothing is
    // printed.
    const auto adjustment = C::ProposeAdjustment(r.asFound, conditions);
    if (adjustment && adjustment->needed && !adjustment->offsetSuffices)
        sheet.Paragraph(
            QStringLiteral("Chyby nejsou posunem (sklon %1 % rozsahu): přístroj potřebuje servis, "
                           "posunem jej seřídit nelze.")
                .arg(Fixed(adjustment->slopePercent, 2)));

    // An empty as-left run means that the instrument was not adjusted. The as-found run then also
    // decides the overall result. With both runs there, as-left alone counts: an instrument that
    // failed on arrival and passes after adjustment is printed as passing.
    const bool adjusted = !r.asLeft.empty();
    sheet.Section(QStringLiteral("Stav po kalibraci"));
    if (adjusted)
        sheet.Table(head, PointRows(r.asLeft, conditions));
    else
        sheet.Paragraph(QStringLiteral("Přístroj nebyl seřizován: stav po kalibraci je stav při převzetí."));

    const bool passes = C::AllPass(adjusted ? r.asLeft : r.asFound, conditions);
    sheet.Space(1);
    sheet.Paragraph(QStringLiteral("Celkový výsledek: přístroj %1 stanovené toleranci.")
                        .arg(passes ? QStringLiteral("VYHOVUJE") : QStringLiteral("NEVYHOVUJE")),
                    true);
    // This paragraph and the next tell the customer how the figures were judged, so they must be
    // changed together with the calculation.
    sheet.Paragraph(QStringLiteral("Rozhodovací pravidlo: jednoduché přijetí – bod vyhovuje, je-li absolutní "
                                   "hodnota chyby nejvýše rovna "
                                   "toleranci; nejistota měření se do rozhodnutí nezapočítává. Chyba je "
                                   "průměr ustálených údajů přístroje "
                                   "zmenšený o hodnotu etalonu."));
    // By the printed formula, a reference with U = 0.04 and k = 2 gives 0.02, a resolution of 0.1
    // gives 0.0289, and s = 0.02 over 4 readings gives 0.01. The root of the sum of squares is
    // 0.0365, and twice that is U = 0.073.
    sheet.Paragraph(QStringLiteral(
        "Nejistota: standardní nejistota etalonu (U/k), rozlišení přístroje (d/√12) a opakovatelnost údajů "
        "(s/√n) jsou sloučeny odmocninou součtu čtverců; uvedená rozšířená nejistota U odpovídá koeficientu "
        "rozšíření k = 2, což pro normální rozdělení odpovídá pravděpodobnosti pokrytí přibližně 95 %."));

    sheet.Space(3);
    // Keeps both signature lines on one page: with a one-line name they take about three and a
    // third lines of the four. The space comes first, so that it is dropped when a new page
    // begins.
    sheet.Room(sheet.lineHeight * 4);
    sheet.Paragraph(QStringLiteral("Kalibroval: %1").arg(Text(r.technician)));
    sheet.Space(1);
    sheet.Paragraph(
        QStringLiteral("Podpis: ......................................        Převzal (zákazník): "
                       "......................................"));
}

QString ResultsFileFor(const QString& pdfFileName)
{
    QString base = pdfFileName;
    // Letter case does not matter, and a name without the suffix is kept whole: List.PDF becomes
    // List.kalibrace, and list.txt becomes list.txt.kalibrace.
    if (base.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive))
        base.chop(4);
    return base + QStringLiteral(".kalibrace");
}

namespace
{

[[noreturn]] void CannotWrite(const QString& what, const QString& fileName,
                              const std::optional<WriteFault>& fault)
{
    // Both texts go in with one arg call, so a percent sign and digit inside the file name are not
    // taken for a placeholder. The message leaves as UTF-8, which whoever shows what() has to
    // decode.
    QString message =
        QStringLiteral("%1 nelze uložit do souboru %2").arg(what, QDir::toNativeSeparators(fileName));
    if (fault && !fault->systemText.isEmpty())
        message += QStringLiteral(" (%1)").arg(fault->systemText);
    throw std::runtime_error(message.toStdString());
}

} // namespace

void WriteCertificatePdf(const QString& fileName, const C::Results& results)
{
    // The writer lives inside the callback and is destroyed before WriteWholeFile gets control
    // back, so nothing writes to the device after that.
    const auto fault = WriteWholeFile(fileName, [&results](QIODevice& device) {
        QPdfWriter writer(&device);
        writer.setTitle(QStringLiteral("Kalibrační list č. %1").arg(QString::fromStdString(results.number)));
        writer.setCreator(QStringLiteral("RK-35e"));
        // Resolution and layout must be set before painting begins, because Sheet takes its
        // geometry from them. A4 less the side margins is 210 - 20 - 15 = 175 mm, which at 300 dpi
        // is about 2067 units.
        writer.setResolution(300);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(20, 15, 15, 15), QPageLayout::Millimeter));
        PaintCertificate(writer, results);
        return true;
    });
    if (fault)
        CannotWrite(QStringLiteral("Kalibrační list"), fileName, fault);
}

void WriteResultsFile(const QString& fileName, const C::Results& results)
{
    // The text is made before WriteWholeFile is called, so a failure in making it touches no file.
    // A write that takes fewer bytes than the text has makes the callback answer false.
    const std::string text = C::WriteResults(results);
    const auto fault = WriteWholeFile(fileName, [&text](QIODevice& device) {
        return device.write(text.data(), static_cast<qint64>(text.size())) ==
               static_cast<qint64>(text.size());
    });
    if (fault)
        CannotWrite(QStringLiteral("Výsledky kalibrace"), fileName, fault);
}

C::Results ReadResultsFile(const QString& fileName)
{
    constexpr qint64 kLargestFile = 1 << 20; // results of a check are a few kilobytes
    QFile file(fileName);
    const QString shown = QDir::toNativeSeparators(fileName);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(
            QStringLiteral("Soubor %1 nelze otevřít (%2)").arg(shown, file.errorString()).toStdString());
    if (file.size() > kLargestFile)
        throw std::runtime_error(
            QStringLiteral("Soubor %1 je na výsledky kalibrace příliš velký").arg(shown).toStdString());
    // The read is bounded as well, at 1048577 bytes, so a file that grows after the size check
    // cannot fill the memory. A file of exactly 1048576 bytes is still accepted.
    const QByteArray bytes = file.read(kLargestFile + 1);
    // The view points into bytes, which must stay alive and unchanged during the parsing.
    const C::ReadOutcome read = C::ReadResults(std::string_view(bytes.constData(), bytes.size()));
    if (!read.results)
        throw std::runtime_error(QStringLiteral("Soubor %1 nelze přečíst: %2")
                                     .arg(shown, QString::fromStdString(read.error))
                                     .toStdString());
    return *read.results;
}
