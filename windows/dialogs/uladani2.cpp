/*
 * Edits how often a value is recorded and switches automatic saving on. FormCreate loads rate and
 * unit from the settings store into the controls; the radio buttons change only the unit in
 * memory, and both numbers reach the store when Button1Click calls SaveRate. The automatic saving
 * box works apart from this: it runs one of the main window's record commands and then takes its
 * state from recordHasFile.
 */
#include "uladani2.h"

#include <stdexcept>

#include "application.h"
#include "messages.h"
#include "numberformat.h"
#include "settingskeys.h"

Tukladani* ukladani = nullptr;

Tukladani::Tukladani(SettingsStore& store, QWidget* parent) : QDialog(parent), settingsStore(store)
{
    ui.setupUi(this);
    move(193, 169);
    connect(ui.RadioHodiny, &QRadioButton::clicked, this, Guarded([this] { RadioHodinyClick(); }));
    connect(ui.RadioMinuty, &QRadioButton::clicked, this, Guarded([this] { RadioMinutyClick(); }));
    connect(ui.RadioVteriny, &QRadioButton::clicked, this, Guarded([this] { RadioVterinyClick(); }));
    connect(ui.Button1, &QPushButton::clicked, this, Guarded([this] { Button1Click(); }));
    // toggled also fires when code sets the box, unlike the clicked signal of the radio buttons,
    // so CheckZapisClick must cope with being called from its own setChecked.
    connect(ui.CheckZapis, &QCheckBox::toggled, this, Guarded([this] { CheckZapisClick(); }));
    FormCreate();
}

void Tukladani::FormCreate()
{
    namespace K = SettingsKeys;
    const SettingsStore& store = settingsStore;
    rate = store.ReadInteger(K::kTime, K::kRychlost, K::kRychlostDefault);
    unit = store.ReadInteger(K::kTime, K::kJednotky, K::kJednotkyDefault);
    ui.EditRychlost->setText(QString::number(rate));
    // An unknown unit shows as minutes, and the recording step counts it as seconds.
    if (unit == 0) {
        ui.Label1->setText(QStringLiteral("vteřiny"));
        ui.RadioVteriny->setChecked(true);
    } else if (unit == 2) {
        ui.Label1->setText(QStringLiteral("hodiny"));
        ui.RadioHodiny->setChecked(true);
    } else {
        ui.Label1->setText(QStringLiteral("minuty"));
        ui.RadioMinuty->setChecked(true);
    }
}

void Tukladani::RadioHodinyClick()
{
    ui.Label1->setText(QStringLiteral("hodiny"));
    unit = 2;
}

void Tukladani::RadioMinutyClick()
{
    ui.Label1->setText(QStringLiteral("minuty"));
    unit = 1;
}

void Tukladani::RadioVterinyClick()
{
    ui.Label1->setText(QStringLiteral("vteřiny"));
    unit = 0;
}

void Tukladani::Button1Click()
{
    SaveRate(); // a rate that is no integer stops here: the dialog stays open
    // The result code does not tell whether anything was saved; the main window ignores it.
    done(QDialog::Rejected);
}

void Tukladani::SaveRate()
{
    namespace K = SettingsKeys;
    const QString text = ui.EditRychlost->text();
    const std::optional<int> typed = ParseInteger(text);
    // The throw comes before rate or the store is touched: "12a" leaves the old rate in both,
    // while "15" with minutes chosen stores 15 and 1.
    if (!typed)
        throw std::runtime_error(QStringLiteral("'%1' není platné celé číslo").arg(text).toStdString());
    rate = *typed;
    SettingsStore& store = settingsStore;
    store.WriteInteger(K::kTime, K::kRychlost, rate);
    store.WriteInteger(K::kTime, K::kJednotky, unit);
}

void Tukladani::CheckZapisClick()
{
    if (!ui.CheckZapis->isChecked())
        return; // automatic saving stops
    const QMessageBox::StandardButton answer =
        ShowMessage(QStringLiteral("Chceš vymazat naměřená data?"), QStringLiteral("Clear"),
                    QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No);
    // Whatever the command does, the box stays checked only when the record got a file name.
    struct Follow {
        QCheckBox* box;
        const std::function<bool()>& bound;
        // As a destructor this also runs when the command throws. Unchecking fires toggled again,
        // and that nested CheckZapisClick returns at its first test, so the question is not asked
        // twice.
        ~Follow() { box->setChecked(bound && bound()); }
    } follow{ui.CheckZapis, recordHasFile};
    // Any answer but Yes leads to saving the record under a name.
    const std::function<void()>& command = answer == QMessageBox::Yes ? clearRecord : saveRecordAs;
    if (command)
        command();
}
