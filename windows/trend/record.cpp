// The measurement record of the main window: a line for every n-th sample in ListBox1, a new
// record with its header line, and the record saved as a text file by hand, automatically every
// 601 samples and when the window closes.

#include <QLoggingCategory>
#include <algorithm>
#include <cstdint>

#include "application.h"
#include "clock.h"
#include "hlmodul.h"
#include "messages.h"
#include "recordfile.h"
#include "recordlines.h"
#include "uladani2.h"

Q_LOGGING_CATEGORY(lcRecord, "rk35e.record", QtWarningMsg)

namespace
{

constexpr int kAutosaveEvery = 600; // samples; the save comes on the one after
const QString kSaveTitle = QStringLiteral("Uložit jako");
const QString kSaveFilter = QStringLiteral("Textový soubor[*.txt] (*.txt)");
const QString kSaveSuffix = QStringLiteral("txt");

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
        ui.ListBox1->Add(ValueLine(ui.PanelAdcon->text(), LocalTime()));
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

void Tveltor::WriteRecord(const QString& fileName)
{
    SaveRecordFile(fileName, ui.ListBox1->Text());
}
