// The measurement record of the main window: a line for every n-th sample in ListBox1, a new
// record with its header line, and the record saved as a text file by hand, automatically every
// 601 samples and when the window closes (kept in the data folder when that save fails); and the
// record's value lines exported as CSV.

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "application.h"
#include "aside.h"
#include "clock.h"
#include "hlmodul.h"
#include "messages.h"
#include "numberformat.h"
#include "recordfile.h"
#include "recordlines.h"
#include "settingskeys.h"
#include "uladani2.h"

Q_LOGGING_CATEGORY(lcRecord, "rk35e.record", QtWarningMsg)

namespace
{

constexpr int kAutosaveEvery = 600; // samples; the save comes on the one after
const QString kSaveTitle = QStringLiteral("Uložit jako");
const QString kSaveFilter = QStringLiteral("Textový soubor[*.txt] (*.txt)");
const QString kSaveSuffix = QStringLiteral("txt");
const QString kCsvTitle = QStringLiteral("Exportovat do CSV");
const QString kCsvFilter = QStringLiteral("Soubor CSV (*.csv)");
const QString kCsvSuffix = QStringLiteral("csv");

// A relay as its panel shows it; nothing before the first reading.
std::optional<bool> RelayShown(const QLabel* panel)
{
    if (panel->text() == QLatin1String("Zap"))
        return true;
    if (panel->text() == QLatin1String("Vyp"))
        return false;
    return std::nullopt;
}

} // namespace

void Tveltor::ConnectRecord()
{
    // "Nový" carries the record's bound flag as its mark: a click starts a new record, and only
    // the record commands set or clear the mark.
    connect(ui.mn_novy, &QAction::triggered, this, Guarded([this] {
                ui.mn_novy->setChecked(!ui.mn_novy->isChecked());
                mn_novyClick();
            }));
    connect(ui.Ulozit, &QAction::triggered, this, Guarded([this] { UlozitClick(); }));
    connect(ui.UlozitJako, &QAction::triggered, this, Guarded([this] { UlozitJakoClick(); }));
    connect(ui.ListBox1, &RecordList::entered, this, Guarded([this] { ListBox1Enter(); }));
    connect(ui.mn_csv, &QAction::triggered, this, Guarded([this] { mn_csvClick(); }));
}

void Tveltor::ListBox1Enter()
{
    // A main window made on its own (without the other windows) records nothing.
    if (ukladani == nullptr)
        return;
    const std::int64_t rate = ukladani->GetRate();
    const int unit = ukladani->GetUnit();
    const std::int64_t threshold = unit == 2 ? rate * 3600 : (unit == 1 ? rate * 60 : rate);

    ++recordCounter;
    if (recordCounter >= threshold) {
        recordCounter = 0;
        const QTime time = LocalTime();
        ui.ListBox1->Add(ValueLine(ui.PanelAdcon->text(), time));
        AddRecordSample(time);
        ui.ListBox1->SetItemIndex(ui.ListBox1->ItemIndex() + 1);
    }
    if (ukladani->ui.CheckZapis->isChecked()) {
        ++autosaveCounter;
        if (autosaveCounter > kAutosaveEvery) {
            autosaveCounter = 0;
            qCDebug(lcRecord) << "automatic save to" << recordFileName;
            WriteRecord(recordFileName);
        }
    }
}

void Tveltor::mn_novyClick()
{
    history = std::make_unique<Tudaj>();
    pa_grafResize();
    ui.ListBox1->Clear();
    recordSamples.clear();
    ui.ListBox1->Add(HeaderLine(LocalDate(), LocalTime()));
    ui.ListBox1->SetItemIndex(ui.ListBox1->ItemIndex() + 1);
    UlozitJakoClick();
}

void Tveltor::UlozitClick()
{
    if (ui.mn_novy->isChecked()) {
        WriteRecord(recordFileName);
        return;
    }
    const QString chosen =
        AskSaveFileName({kSaveTitle, recordFileName, kSaveFilter, kSaveSuffix, confirmOverwrite});
    if (chosen.isEmpty())
        return;
    recordFileName = chosen;
    WriteRecord(chosen);
    ui.mn_novy->setChecked(true);
}

void Tveltor::UlozitJakoClick()
{
    ui.mn_novy->setChecked(false);
    confirmOverwrite = true; // from now on for the rest of the run
    UlozitClick();
}

void Tveltor::AddRecordSample(const QTime& time)
{
    // The value as the line shows it, so that the CSV and the text record agree.
    const float value = static_cast<float>(ParseFloat(ui.PanelAdcon->text()).value_or(std::nan("")));
    recordSamples.push_back(MakeRecordSample(LocalDate(), time, value, RelayShown(ui.PanelOut1),
                                             RelayShown(ui.PanelOut2), ui.mn_demo->isChecked(),
                                             recordSamples.empty() ? nullptr : &recordSamples.back()));
}

void Tveltor::mn_csvClick()
{
    const QString chosen = AskSaveFileName({kCsvTitle, csvFileName, kCsvFilter, kCsvSuffix, true});
    if (chosen.isEmpty())
        return;
    csvFileName = chosen;
    // A day's record makes megabytes of text: it is made and written aside, on a copy, while the
    // cycle goes on adding samples.
    RunAside(
        [chosen, samples = recordSamples, locale = QLocale()] { SaveRecordCsv(chosen, samples, locale); });
}

void Tveltor::WriteRecord(const QString& fileName)
{
    SaveRecordFile(fileName, ui.ListBox1->Text());
}

// Closing never loses the record silently: a save that fails is reported and the save dialog is
// offered again; when that is cancelled, a copy is kept in the program's data folder.
void Tveltor::SaveRecordAtClosing()
{
    for (bool failed = false;; failed = true) {
        bool done = false;
        RunGuarded([this, failed, &done] {
            if (failed)
                UlozitJakoClick();
            else
                UlozitClick();
            done = true;
        });
        if (done) {
            if (failed && !ui.mn_novy->isChecked())
                KeepRecordCopy();
            return;
        }
    }
}

// The record in a new file of the program's data folder; raises when it cannot be written.
QString Tveltor::WriteRecordCopy()
{
    const QDir folder(QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
                          .filePath(QString::fromLatin1(kApplicationTitle)));
    const QString base =
        recordFileName.isEmpty() ? QStringLiteral("zaznam") : QFileInfo(recordFileName).completeBaseName();
    const QString stamp = QDateTime(LocalDate(), LocalTime()).toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString copy = folder.filePath(QStringLiteral("%1-%2.txt").arg(base, stamp));
    for (int n = 2; QFileInfo::exists(copy); ++n)
        copy = folder.filePath(QStringLiteral("%1-%2-%3.txt").arg(base, stamp, QString::number(n)));
    if (!folder.mkpath(QStringLiteral(".")))
        throw std::runtime_error(QStringLiteral("Záznam nelze uložit: složku %1 nelze vytvořit")
                                     .arg(QDir::toNativeSeparators(folder.path()))
                                     .toStdString());
    WriteRecord(copy);
    qCWarning(lcRecord) << "the record is kept in" << copy;
    return copy;
}

void Tveltor::KeepRecordCopy()
{
    RunGuarded([this] {
        const QString copy = WriteRecordCopy();
        ShowMessage(QStringLiteral("Záznam se nepodařilo uložit. Jeho kopie je v souboru %1.")
                        .arg(QDir::toNativeSeparators(copy)),
                    QStringLiteral("Uložení záznamu"), QMessageBox::Warning);
    });
}

// Ending by a signal asks nothing: a record bound to a file is saved to it; any other record that
// holds values, or one whose file refused the save, is kept in the data folder, and the store
// remembers where, for the next start to say.
void Tveltor::SaveRecordAtSignal()
{
    if (ui.mn_novy->isChecked()) {
        try {
            WriteRecord(recordFileName);
            return;
        } catch (const std::exception& error) {
            qCWarning(lcRecord) << "the record was not saved to" << recordFileName << ":" << error.what();
        }
    } else if (recordSamples.empty()) {
        return; // nothing measured since the record began
    }
    try {
        const QString copy = WriteRecordCopy();
        settingsStore->WriteString(QString::fromLatin1(SettingsKeys::kZaznam),
                                   QString::fromLatin1(SettingsKeys::kKopie), copy);
    } catch (const std::exception& error) {
        qCWarning(lcRecord) << "the record could not be kept:" << error.what();
    }
}

void Tveltor::TellKeptRecord()
{
    RunGuarded([this] {
        const QString section = QString::fromLatin1(SettingsKeys::kZaznam);
        const QString key = QString::fromLatin1(SettingsKeys::kKopie);
        const QString copy = settingsStore->ReadString(section, key, QString());
        if (copy.isEmpty())
            return;
        settingsStore->WriteString(section, key, QString());
        ShowMessage(QStringLiteral("Program byl minule ukončen systémem. Neuložený záznam je v souboru %1.")
                        .arg(QDir::toNativeSeparators(copy)),
                    QStringLiteral("Uložení záznamu"), QMessageBox::Information);
    });
}
