/*
 * Shows a recorded measurement in its own window. OpenFile reads a CSV, text or database record
 * into series and SetSeries hands them to the plot, which from then on is the source for the
 * outage list, the marker line, the CSV selection, the picture and the report. Alarm limits reach
 * the plot on a separate path, from the instrument, a parameter file or a dialog. Files are read
 * on a worker thread while a local event loop keeps the window alive, and the widgets are touched
 * only outside that worker.
 */
#include "prohlizec.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QEventLoop>
#include <QFileInfo>
#include <QFormLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QPdfWriter>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QProgressDialog>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <exception>
#include <thread>

#include "messages.h"
#include "protokol.h"
#include "recordcsv.h"
#include "recordstats.h"
#include "settingskeys.h"
#include "settingsstore.h"
#include "wholefile.h"

namespace
{

// A file read this large (bytes) shows its progress; smaller ones are read before a bar would show.
constexpr int kProgressAfterMs = 300;

const QString kMarkerHint =
    QStringLiteral("Značky: levé kliknutí M1, pravé kliknutí M2; tažení levým tlačítkem přiblíží obdélník, "
                   "tažení pravým posune, kolečko mění měřítko");

// Turns the samples first to last - 1 of a series into the form the CSV writer takes. The range is
// half open, so equal bounds give an empty result.
RecordSamples ToRecordSamples(const ViewSeries& series, std::size_t first, std::size_t last)
{
    RecordSamples out;
    const std::int64_t epoch = WallMs(2000, 1, 1, 0, 0, 0);
    for (std::size_t i = first; i < last; ++i) {
        const ViewSample& s = series.samples[i];
        RecordSample r;
        const std::int64_t wallMs = ShownMs(series, s.timeMs);
        // Whole seconds of the shown time since the start of 2000. The field is unsigned, so an
        // earlier time is held at 0; without the limit it would wrap round to a date far in the
        // future.
        r.wallSeconds = static_cast<std::uint32_t>(std::max<std::int64_t>(0, (wallMs - epoch) / 1000));
        // The offset is the shown time less the sample's own time, in whole minutes: a shown time
        // 3 600 000 ms ahead gives 60. A remainder below one minute is dropped.
        r.offsetMinutes = static_cast<std::int16_t>((wallMs - s.timeMs) / 60000);
        r.value = s.value;
        r.relays = s.relays;
        r.demo = s.source == ViewSample::Demo;
        out.push_back(r);
    }
    return out;
}

} // namespace

TProhlizec::TProhlizec(ViewerContext ctx, QWidget* parent) : QMainWindow(parent), context(std::move(ctx))
{
    setWindowTitle(QStringLiteral("Záznam měření"));
    // The window deletes itself when closed, so it must be created with new, and a callback that
    // may outlive it has to hold it by a QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(1000, 640);
    plot = new RecordPlot;
    lb_kurzor = new QLabel;
    lb_znacky = new QLabel(kMarkerHint);
    lb_znacky->setWordWrap(true);
    lst_vypadky = new QListWidget;
    lst_vypadky->setMaximumHeight(110);
    // The plot, labels and list are made without a parent; adding them to this layout gives them
    // to the central widget, which owns them from then on. Only the plot has a stretch factor, so
    // it takes the spare height.
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->addWidget(plot, 1);
    layout->addWidget(lb_kurzor);
    layout->addWidget(lb_znacky);
    layout->addWidget(new QLabel(QStringLiteral("Výpadky:")));
    layout->addWidget(lst_vypadky);
    setCentralWidget(central);

    QMenu* soubor = menuBar()->addMenu(QStringLiteral("&Soubor"));
    connect(soubor->addAction(QStringLiteral("&Otevřít záznam...")), &QAction::triggered, this,
            [this] { mn_otevritClick(); });
    soubor->addSeparator();
    connect(soubor->addAction(QStringLiteral("Uložit výběr jako CSV...")), &QAction::triggered, this,
            [this] { mn_vyberCsvClick(); });
    connect(soubor->addAction(QStringLiteral("Uložit obrázek...")), &QAction::triggered, this,
            [this] { mn_obrazekClick(); });
    connect(soubor->addAction(QStringLiteral("Protokol o měření...")), &QAction::triggered, this,
            [this] { mn_protokolClick(); });
    soubor->addSeparator();
    connect(soubor->addAction(QStringLiteral("&Zavřít")), &QAction::triggered, this, &QWidget::close);
    QMenu* zobrazeni = menuBar()->addMenu(QStringLiteral("&Zobrazení"));
    connect(zobrazeni->addAction(QStringLiteral("Celý záznam")), &QAction::triggered, this,
            [this] { mn_celyClick(); });
    QMenu* meze = menuBar()->addMenu(QStringLiteral("&Meze"));
    // Kept as a member because the item is disabled while an answer from the instrument is
    // awaited.
    mezePristroj = meze->addAction(QStringLiteral("Meze z přístroje"));
    connect(mezePristroj, &QAction::triggered, this, [this] { mn_mezePristrojClick(); });
    connect(meze->addAction(QStringLiteral("Meze ze souboru parametrů...")), &QAction::triggered, this,
            [this] { mn_mezeSouborClick(); });
    connect(meze->addAction(QStringLiteral("Zadat meze...")), &QAction::triggered, this,
            [this] { mn_mezeZadatClick(); });

    // The plot supplies the cursor text ready-made, so it goes straight to the label. A change of
    // markers carries no text, and ShowMarkers works the line out from the plot's markers and
    // series.
    connect(plot, &RecordPlot::cursorMoved, lb_kurzor, &QLabel::setText);
    connect(plot, &RecordPlot::markersChanged, this, [this] { ShowMarkers(); });
}

void TProhlizec::Message(const QString& text)
{
    ShowMessage(text, QStringLiteral("Záznam měření"), QMessageBox::Warning);
}

// Runs read on a worker thread and returns its series, or nothing when it failed or was cancelled;
// a failure has been reported by then. The caller waits inside, so read may refer to the caller's
// local variables, but it must not touch widgets.
std::optional<ViewSeries>
TProhlizec::ReadWithProgress(const std::function<ViewSeries(const ReadProgress&)>& read)
{
    // The flags and the progress are atomic because both threads use them while the reading runs.
    // The result and the failure are plain variables: the worker alone writes them, and they are
    // looked at only after the join.
    std::atomic<int> permille{0};
    std::atomic<bool> cancel{false}, done{false};
    std::optional<ViewSeries> result;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            // The reader calls this with its progress in thousandths and is to stop when it
            // returns false. Cancelling therefore takes effect at the reader's next progress call,
            // not at once.
            result = read([&](int p) {
                permille = p;
                return !cancel.load();
            });
        } catch (...) {
            // An exception leaving a thread's function would end the program, so it is kept here
            // and thrown again in the calling thread.
            failure = std::current_exception();
        }
        // Set last, after the result or the failure is in place, since the loop below ends on it.
        done = true;
    });
    QProgressDialog progress(QStringLiteral("Načítání záznamu..."), QStringLiteral("Přerušit"), 0, 1000,
                             this);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(kProgressAfterMs);
    QEventLoop loop;
    QTimer poll;
    // The worker cannot touch the dialog, so the window's thread looks at the shared values every
    // 30 ms. Cancelling only raises the flag; the loop goes on until the worker reports that it is
    // done.
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done) {
            loop.quit();
            return;
        }
        progress.setValue(permille);
        if (progress.wasCanceled())
            cancel = true;
    });
    poll.start(30);
    // A reading already finished needs no loop. If it finishes between this test and the start of
    // the loop, nothing is lost, as the next tick of the timer sees the flag and quits.
    if (!done)
        loop.exec();
    // The join has to come before the result is read and before this function returns, because the
    // worker refers to local variables here. If the reader finished without noticing the cancel
    // flag, its result is still returned.
    worker.join();
    progress.reset();
    if (failure) {
        // Cancelling is the user's own wish and passes without a message, so its handler has to
        // stay ahead of the general one.
        try {
            std::rethrow_exception(failure);
        } catch (const RecordReadCancelled&) {
        } catch (const std::exception& error) {
            Message(QString::fromStdString(error.what()));
        }
        return std::nullopt;
    }
    return result;
}

// Returns true only when the new record is shown. Everything is collected in loaded first, so an
// error or a cancelled dialog or reading leaves the record shown before in place.
bool TProhlizec::OpenFile(const QString& fileName)
{
    RecordKind kind;
    try {
        kind = DetectRecordKind(fileName);
    } catch (const std::exception& error) {
        Message(QString::fromStdString(error.what()));
        return false;
    }
    std::vector<ViewSeries> loaded;
    if (kind == RecordKind::Database) {
        std::vector<DatabaseInstrument> instruments;
        try {
            instruments = ListDatabaseInstruments(fileName);
        } catch (const std::exception& error) {
            Message(QString::fromStdString(error.what()));
            return false;
        }
        if (instruments.empty()) {
            Message(QStringLiteral("Databáze %1 neobsahuje žádné vzorky.").arg(fileName));
            return false;
        }
        // The instruments and the span.
        QDialog choose(this);
        choose.setWindowTitle(QStringLiteral("Přístroje z databáze"));
        auto* form = new QFormLayout(&choose);
        auto* list = new QListWidget;
        // The span offered runs from the earliest start to the latest end over the instruments:
        // 8:00 to 10:00 and 9:00 to 12:00 give 8:00 to 12:00.
        std::int64_t firstMs = instruments.front().firstUtcMs, lastMs = instruments.front().lastUtcMs;
        for (const DatabaseInstrument& i : instruments) {
            QString text = QStringLiteral("sběrnice %1, adresa %2").arg(i.bus).arg(i.address);
            if (!i.name.isEmpty())
                text += QStringLiteral(" – %1").arg(i.name);
            if (!i.type.isEmpty())
                text += QStringLiteral(" (%1 %2)").arg(i.type, i.version);
            // A negative number of samples means that no count is at hand; the times of the first
            // and last sample are shown instead.
            text += i.samples >= 0 ? QStringLiteral(", %1 vzorků").arg(i.samples)
                                   : QStringLiteral(", %1 – %2")
                                         .arg(QDateTime::fromMSecsSinceEpoch(i.firstUtcMs)
                                                  .toString(QStringLiteral("d.M.yyyy HH:mm")),
                                              QDateTime::fromMSecsSinceEpoch(i.lastUtcMs)
                                                  .toString(QStringLiteral("d.M.yyyy HH:mm")));
            auto* item = new QListWidgetItem(text);
            // The list is still empty when the first instrument comes, so only that one starts
            // ticked.
            item->setCheckState(list->count() == 0 ? Qt::Checked : Qt::Unchecked);
            list->addItem(item);
            firstMs = std::min(firstMs, i.firstUtcMs);
            lastMs = std::max(lastMs, i.lastUtcMs);
        }
        auto* from = new QDateTimeEdit(QDateTime::fromMSecsSinceEpoch(firstMs));
        auto* to = new QDateTimeEdit(QDateTime::fromMSecsSinceEpoch(lastMs));
        for (QDateTimeEdit* edit : {from, to})
            edit->setDisplayFormat(QStringLiteral("d.M.yyyy HH:mm:ss"));
        form->addRow(QStringLiteral("Přístroje:"), list);
        form->addRow(QStringLiteral("Od:"), from);
        form->addRow(QStringLiteral("Do:"), to);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        form->addRow(buttons);
        connect(buttons, &QDialogButtonBox::accepted, &choose, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, &choose, &QDialog::reject);
        if (ShowModal(choose) != QDialog::Accepted)
            return false;
        for (int row = 0; row < list->count(); ++row) {
            if (list->item(row)->checkState() != Qt::Checked)
                continue;
            // The rows were added in the order of instruments and are not sorted, so the row
            // number is also the index here. Sorting the list would read the wrong instrument.
            const DatabaseInstrument& i = instruments[static_cast<std::size_t>(row)];
            const std::int64_t fromMs = from->dateTime().toMSecsSinceEpoch();
            // The field shows whole seconds, so the end is moved to the last millisecond of its
            // second: 12:00:05.000 becomes 12:00:05.999, and a sample at 12:00:05.700 lies within
            // the span.
            const std::int64_t toMs = to->dateTime().toMSecsSinceEpoch() + 999;
            auto series = ReadWithProgress([&](const ReadProgress& progress) {
                return ReadDatabaseSpan(fileName, i.bus, i.address, fromMs, toMs, false, progress);
            });
            // One instrument that fails or is cancelled ends the whole opening, and those already
            // read are dropped with loaded.
            if (!series)
                return false;
            loaded.push_back(std::move(*series));
        }
    } else {
        auto series = ReadWithProgress([&](const ReadProgress& progress) {
            return kind == RecordKind::Csv ? ReadRecordCsv(fileName, progress)
                                           : ReadRecordText(fileName, QLocale(), progress);
        });
        if (!series)
            return false;
        loaded.push_back(std::move(*series));
    }
    SetSeries(std::move(loaded), QFileInfo(fileName).fileName());
    return true;
}

void TProhlizec::SetSeries(std::vector<ViewSeries> series, const QString& name)
{
    source = name;
    setWindowTitle(QStringLiteral("Záznam měření – %1").arg(name));
    // The notes are gathered before the series are moved into the plot, as the vector must not be
    // relied on afterwards. ShowOutages comes after the move, because it reads the series back
    // from the plot.
    QStringList notes;
    for (const ViewSeries& s : series)
        notes << s.notes;
    plot->SetSeries(std::move(series));
    ShowOutages();
    // The markers' line is of the record shown: a new one starts without markers.
    lb_znacky->setText(notes.isEmpty() ? kMarkerHint : notes.join(u'\n'));
}

void TProhlizec::ShowOutages()
{
    lst_vypadky->clear();
    for (std::size_t k = 0; k < plot->Series().size(); ++k) {
        const ViewSeries& s = plot->Series()[k];
        // The limits stand for the whole record. They are halved so that even the difference
        // between the two still fits in 64 bits, which the full minimum and maximum would
        // overflow.
        const RecordStatistics stats = SeriesStatistics(s, std::numeric_limits<std::int64_t>::min() / 2,
                                                        std::numeric_limits<std::int64_t>::max() / 2);
        for (const Outage& outage : stats.outages)
            lst_vypadky->addItem(QStringLiteral("%1  %2  délka %3  %4")
                                     .arg(s.name, ShownText(s, outage.startMs), DurationText(outage.lengthMs),
                                          OutageReasonText(outage.reason, s.knowsStops)));
        // Starts at 1 because each entry is compared with the one before it. Offsets of 7200 s and
        // then 7140 s give 60 000 ms, a clock put back by one minute; 1000LL makes the product 64
        // bits wide.
        for (std::size_t i = 1; i < s.clock.size(); ++i)
            if (s.clock[i].setBack)
                lst_vypadky->addItem(
                    QStringLiteral("%1  %2  hodiny posunuty zpět o %3")
                        .arg(s.name, ShownText(s, s.clock[i].fromMs),
                             DurationText((s.clock[i - 1].offsetS - s.clock[i].offsetS) * 1000LL)));
        if (stats.demoValues > 0)
            lst_vypadky->addItem(QStringLiteral("%1  hodnoty z dema: %2").arg(s.name).arg(stats.demoValues));
    }
}

// Rewrites the marker line from the plot's current state. With no marker set, the text already
// there stays, be it the hint or the notes of the record.
void TProhlizec::ShowMarkers()
{
    const auto& m = plot->Markers();
    if (plot->Series().empty())
        return;
    const ViewSeries& shown = plot->Series().front();
    const QLocale locale;
    // The value of the first instrument at a marker: its last value at or before it.
    const auto valueAt = [](const std::vector<ViewSample>& samples, std::int64_t t) -> std::optional<float> {
        auto [f, l] = SampleRange(samples, std::numeric_limits<std::int64_t>::min() / 2, t);
        // Goes back from the end of the range past samples without a value, to the start of the
        // record if need be. With 5.0 at second 10 and empty samples at 20 and 30, a marker at 30
        // shows 5.0. Nothing is returned when no earlier sample has a value.
        while (l > 0) {
            if (samples[--l].HasValue())
                return samples[l].value;
        }
        return std::nullopt;
    };
    // Takes the marker's index, 0 or 1, and reads the marker without a test, so it may be called
    // only for one that is set.
    const auto marker = [&](int k) {
        const auto value = valueAt(shown.samples, *m[k]);
        return QStringLiteral("M%1 %2 (%3)")
            .arg(k + 1)
            .arg(ShownText(shown, *m[k]),
                 value ? locale.toString(*value, 'f', 2) : QStringLiteral("bez hodnoty"));
    };
    if (!m[0] || !m[1]) {
        if (m[0] || m[1])
            lb_znacky->setText(QStringLiteral("Značka ") + marker(m[0] ? 0 : 1));
        return;
    }
    // The markers may stand in either order, so the span is sorted for the statistics. Each end of
    // Δt is cut to seconds before the subtraction, to agree with the times shown: 1999 ms and 3001
    // ms give 3 - 1 = 2 s, although they lie 1002 ms apart.
    const std::int64_t a = std::min(*m[0], *m[1]), b = std::max(*m[0], *m[1]);
    // Δt between the times shown, to the second: real time, across any change of the clock.
    QString text =
        QStringLiteral("%1, %2, Δt %3").arg(marker(0), marker(1), DurationText((b / 1000 - a / 1000) * 1000));
    // One line for each instrument shown, each from its own samples.
    const bool several = plot->Series().size() > 1;
    for (const ViewSeries& series : plot->Series()) {
        const auto& samples = series.samples;
        const RecordStatistics stats = SeriesStatistics(series, a, b);
        QString part;
        // An empty minimum is taken as no values between the markers. The maximum and the mean are
        // then read without a test of their own, so SeriesStatistics has to fill in all three
        // together.
        if (stats.minimum) {
            // The value's difference: from the last value at or before M1 to the one at M2.
            const auto v1 = valueAt(samples, *m[0]), v2 = valueAt(samples, *m[1]);
            // The difference is M2 less M1 by the markers' numbers, not by time: 20.00 at M1 and
            // 18.50 at M2 give -1.50 even when M2 is the earlier one.
            if (v1 && v2)
                part += QStringLiteral("ΔY %1, ").arg(locale.toString(*v2 - *v1, 'f', 2));
            part += QStringLiteral("min %1, max %2, průměr %3")
                        .arg(locale.toString(*stats.minimum, 'f', 2), locale.toString(*stats.maximum, 'f', 2),
                             locale.toString(*stats.mean, 'f', 2));
        } else if (several) {
            part = QStringLiteral("bez hodnot");
        }
        // With several instruments each gets a line under its name, also when it has no values. A
        // single one continues the first line, or adds nothing when there are no values.
        if (several)
            text += QStringLiteral("\n%1: %2").arg(series.name, part);
        else if (!part.isEmpty())
            text += QStringLiteral(", ") + part;
    }
    lb_znacky->setText(text);
}

void TProhlizec::mn_otevritClick()
{
    const QString fileName = AskOpenFileName(
        {QStringLiteral("Otevřít záznam"),
         {},
         QStringLiteral("Záznamy (*.csv *.txt *.db *.sqlite *.sqlite3);;Všechny soubory (*)")});
    if (!fileName.isEmpty())
        OpenFile(fileName);
}

void TProhlizec::mn_celyClick()
{
    plot->ShowAll();
}

// Builds the CSV of the first series: the part between the markers when both are set, in whichever
// order, and otherwise the whole record, whatever part of it the plot shows. Without a record the
// result is a CSV of no samples.
QByteArray TProhlizec::SelectionCsv() const
{
    if (plot->Series().empty())
        return RecordCsvBytes({}, QLocale());
    const auto& samples = plot->Series().front().samples;
    const auto& m = plot->Markers();
    std::size_t first = 0, last = samples.size();
    if (m[0] && m[1])
        std::tie(first, last) = SampleRange(samples, std::min(*m[0], *m[1]), std::max(*m[0], *m[1]));
    return RecordCsvBytes(ToRecordSamples(plot->Series().front(), first, last), QLocale());
}

void TProhlizec::mn_vyberCsvClick()
{
    const QString fileName = AskSaveFileName({QStringLiteral("Uložit výběr jako CSV"),
                                              {},
                                              QStringLiteral("CSV (*.csv)"),
                                              QStringLiteral("csv"),
                                              true});
    if (fileName.isEmpty())
        return;
    // The bytes are built inside the try as well, so that a failure there is reported in the same
    // way as one in writing the file.
    try {
        SaveFileBytes(fileName, SelectionCsv());
    } catch (const std::exception& error) {
        Message(QString::fromStdString(error.what()));
    }
}

void TProhlizec::mn_obrazekClick()
{
    // The name's ending chooses the format; a name without one is a PNG.
    const QString fileName = AskSaveFileName({QStringLiteral("Uložit obrázek"),
                                              {},
                                              QStringLiteral("Obrázek PNG (*.png);;Dokument PDF (*.pdf)"),
                                              QStringLiteral("png"),
                                              true});
    if (fileName.isEmpty())
        return;
    bool written = false;
    if (fileName.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive)) {
        QPdfWriter writer(fileName);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Landscape,
                                         QMarginsF(10, 10, 10, 10), QPageLayout::Millimeter));
        // At 150 dots per inch the landscape A4 page less its 10 mm margins, 277 by 190 mm, is
        // about 1636 by 1122 dots; this is the area the plot is laid out in.
        writer.setResolution(150);
        QPainter painter(&writer);
        // A painter that could not start on the writer, for instance because the file cannot be
        // opened, is not active, and the message below depends on that.
        written = painter.isActive();
        plot->PaintTo(painter, painter.viewport());
    } else {
        // A new QImage has undefined pixels, so PaintTo has to cover the whole rectangle,
        // background included.
        QImage image(plot->size(), QImage::Format_RGB32);
        QPainter painter(&image);
        plot->PaintTo(painter, image.rect());
        painter.end();
        // The format is named here, so a file with an ending other than .pdf gets PNG data
        // whatever the ending says.
        written = image.save(fileName, "PNG");
    }
    if (!written)
        Message(
            QStringLiteral("Obrázek nelze uložit do souboru %1.").arg(QDir::toNativeSeparators(fileName)));
}

// The instrument is read on the line; the viewer goes on meanwhile and may be closed, its answer
// then goes nowhere.
void TProhlizec::mn_mezePristrojClick()
{
    if (!context.readInstrument) {
        Message(QStringLiteral("Přístroj není připojen."));
        return;
    }
    // A disabled item means that an earlier request is still waiting for its answer, and a second
    // one must not be started beside it.
    if (!mezePristroj->isEnabled())
        return;
    mezePristroj->setEnabled(false);
    // TakeInstrument is what enables the item again, so readInstrument has to call back after a
    // failure too, with empty contents. The call must come in the window's thread, since it works
    // with widgets.
    context.readInstrument([viewer = QPointer<TProhlizec>(this)](
                               const std::optional<ParamFile::Contents>& contents, const QString& address) {
        if (!viewer.isNull())
            viewer->TakeInstrument(contents, address);
    });
}

void TProhlizec::TakeInstrument(const std::optional<ParamFile::Contents>& contents, const QString& address)
{
    mezePristroj->setEnabled(true);
    // A failed reading leaves the parameters and the limits from before as they were.
    if (!contents) {
        Message(QStringLiteral("Parametry přístroje nelze přečíst."));
        return;
    }
    parameters = contents;
    parametersAddress = address;
    plot->SetLimits(LimitsFromParameters(*parameters));
}

void TProhlizec::mn_mezeSouborClick()
{
    const QString fileName = AskOpenFileName({QStringLiteral("Soubor parametrů"), {}, {}});
    if (fileName.isEmpty())
        return;
    const ParamFile::Loaded loaded = ParamFile::Load(fileName, context.naming);
    if (!loaded.contents) {
        Message(QStringLiteral("Soubor %1, řádek %2: %3")
                    .arg(fileName)
                    .arg(loaded.error.line)
                    .arg(loaded.error.reason));
        return;
    }
    parameters = loaded.contents;
    // A parameter file brings no address with it. An address left from an instrument read earlier
    // would otherwise appear in the report beside the parameters of this file.
    parametersAddress.clear();
    plot->SetLimits(LimitsFromParameters(*parameters));
    limitsFrom = QStringLiteral("ze souboru %1").arg(QFileInfo(fileName).fileName());
}

void TProhlizec::mn_mezeZadatClick()
{
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Meze alarmů"));
    auto* form = new QFormLayout(&dialog);
    std::array<QCheckBox*, 2> use{};
    // The boxes lie in pairs, the limit at k * 2 and its hysteresis just after it: alarm 1 uses 0
    // and 1, alarm 2 uses 2 and 3.
    std::array<QDoubleSpinBox*, 4> boxes{};
    const AlarmLimits now = plot->Limits();
    for (int k = 0; k < 2; ++k) {
        use[k] = new QCheckBox(QStringLiteral("Alarm %1").arg(k + 1));
        use[k]->setChecked(now.alarm[k].has_value());
        for (int j = 0; j < 2; ++j) {
            auto* box = new QDoubleSpinBox;
            // The range has to be set before the value: a new QDoubleSpinBox ends at 99.99 and
            // would cut a limit of 150 down to that.
            box->setRange(-99999, 99999);
            box->setDecimals(2);
            box->setValue(j == 0 ? now.alarm[k].value_or(0) : now.hysteresis[k].value_or(0));
            boxes[k * 2 + j] = box;
        }
        form->addRow(use[k], boxes[k * 2]);
        form->addRow(QStringLiteral("Hystereze %1").arg(k + 1), boxes[k * 2 + 1]);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (ShowModal(dialog) != QDialog::Accepted)
        return;
    // Starts from empty limits, so an alarm that is not ticked ends up without a limit even if its
    // boxes hold numbers. Parameters read earlier are not touched and still go into the report.
    AlarmLimits limits;
    for (int k = 0; k < 2; ++k) {
        if (!use[k]->isChecked())
            continue;
        limits.alarm[k] = static_cast<float>(boxes[k * 2]->value());
        limits.hysteresis[k] = static_cast<float>(boxes[k * 2 + 1]->value());
    }
    plot->SetLimits(limits);
    limitsFrom = QStringLiteral("zadané");
}

// Asks for the place and the technician, fills ReportData from the plot and the parameters, and
// then saves a PDF or prints. The report covers the first series only.
void TProhlizec::mn_protokolClick()
{
    if (plot->Series().empty()) {
        Message(QStringLiteral("Nejprve otevřete záznam."));
        return;
    }
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Protokol o měření"));
    auto* form = new QFormLayout(&dialog);
    auto* ed_misto = new QLineEdit;
    auto* ed_technik = new QLineEdit;
    if (context.store != nullptr) {
        ed_misto->setText(context.store->ReadString(QString::fromLatin1(SettingsKeys::kProtokol),
                                                    QString::fromLatin1(SettingsKeys::kMisto), {}));
        ed_technik->setText(context.store->ReadString(QString::fromLatin1(SettingsKeys::kProtokol),
                                                      QString::fromLatin1(SettingsKeys::kTechnik), {}));
    }
    form->addRow(QStringLiteral("Místo:"), ed_misto);
    form->addRow(QStringLiteral("Technik:"), ed_technik);
    const auto& m = plot->Markers();
    form->addRow(new QLabel(m[0] && m[1] ? QStringLiteral("Období: mezi značkami M1 a M2")
                                         : QStringLiteral("Období: zobrazená část záznamu")));
    auto* buttons = new QDialogButtonBox;
    QPushButton* pdf = buttons->addButton(QStringLiteral("Uložit PDF..."), QDialogButtonBox::AcceptRole);
    QPushButton* print = buttons->addButton(QStringLiteral("Tisk..."), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Storno"), QDialogButtonBox::RejectRole);
    form->addRow(buttons);
    QAbstractButton* clicked = nullptr;
    // Both the PDF and the print button have the accept role, so the dialog's result cannot tell
    // them apart; the button clicked is remembered for the choice made after the dialog closes.
    connect(buttons, &QDialogButtonBox::clicked, &dialog, [&](QAbstractButton* b) { clicked = b; });
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (ShowModal(dialog) != QDialog::Accepted)
        return;
    // Reached only after the dialog is accepted, so cancelling it leaves the stored names alone.
    // They are stored even if the file dialog or the print dialog is then cancelled.
    if (context.store != nullptr) {
        context.store->WriteString(QString::fromLatin1(SettingsKeys::kProtokol),
                                   QString::fromLatin1(SettingsKeys::kMisto), ed_misto->text());
        context.store->WriteString(QString::fromLatin1(SettingsKeys::kProtokol),
                                   QString::fromLatin1(SettingsKeys::kTechnik), ed_technik->text());
    }
    const ViewSeries& series = plot->Series().front();
    ReportData data;
    // The report only points to the plot's own series, so the plot must not be given another
    // record until the report has been written or printed.
    data.series = &series;
    data.stepMs = plot->Content().stepMs.front();
    if (m[0] && m[1]) {
        data.fromMs = std::min(*m[0], *m[1]);
        data.toMs = std::max(*m[0], *m[1]);
    } else {
        // Without both markers the report covers the visible part, cut to where samples exist: a
        // view of 0 to 100 over samples from 20 to 80 gives 20 to 80.
        data.fromMs =
            std::max(plot->View().fromMs, series.samples.empty() ? 0 : series.samples.front().timeMs);
        data.toMs = std::min(plot->View().toMs, series.samples.empty() ? 0 : series.samples.back().timeMs);
    }
    data.source = source;
    data.place = ed_misto->text();
    data.technician = ed_technik->text();
    data.limits = plot->Limits();
    data.limitsFrom = limitsFrom;
    data.naming = context.naming;
    data.parameters = parameters;
    // Parameters that have been read take precedence for the type and version over what the record
    // says of itself.
    if (parameters) {
        data.instrumentType = parameters->deviceType;
        data.instrumentVersion = parameters->deviceVersion;
    } else {
        data.instrumentType = series.instrumentType;
        data.instrumentVersion = series.instrumentVersion;
    }
    // For the address the order is the other way round: the record's own comes first, and the one
    // of the instrument read is used only when the record has none, marked by a negative number.
    // If neither is known, the field stays unset.
    if (series.address >= 0)
        data.address = QStringLiteral("%1 (sběrnice %2)").arg(series.address).arg(series.bus);
    else if (parameters && !parametersAddress.isEmpty())
        data.address = parametersAddress;
    if (clicked == static_cast<QAbstractButton*>(pdf)) {
        const QString fileName = AskSaveFileName({QStringLiteral("Protokol o měření"),
                                                  {},
                                                  QStringLiteral("Dokument PDF (*.pdf)"),
                                                  QStringLiteral("pdf"),
                                                  true});
        if (fileName.isEmpty())
            return;
        try {
            WriteReportPdf(fileName, data);
        } catch (const std::exception& error) {
            Message(QString::fromStdString(error.what()));
        }
    } else if (clicked == static_cast<QAbstractButton*>(print)) {
        QPrinter printer;
        // Set before the print dialog opens, so that A4 is the size it starts from and the user's
        // choice there is made afterwards.
        printer.setPageSize(QPageSize(QPageSize::A4));
        QPrintDialog ask(&printer, this);
        if (ShowModal(ask) == QDialog::Accepted)
            PaintReport(printer, data);
    }
}
