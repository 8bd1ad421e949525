/*
 * Reads the instrument's parameters over the bus and saves them to a file, or shows them beside a
 * file's values and, in restore mode, writes the file's tables to the instrument. Both directions
 * pass through the protocol's table cache: a read is encoded back out of it, a write is first
 * decoded into it. The comparison window works on the rows that ShowComparison builds; after a
 * write it reads the tables again and rebuilds them. The port window and the parameter dialog must
 * exist before this code runs.
 */
#include "parametrysoubor.h"

#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <thread>

#include "application.h"
#include "deviceprotocol.h"
#include "fittexts.h"
#include "messages.h"
#include "parametryveltor02.h"
#include "port.h"

namespace
{

using namespace std::chrono_literals;
// The telegram layer of the program's line.
DeviceProtocol& Protocol()
{
    return port->protocol;
}
namespace PF = ParamFile;

// The instrument's pace, as in the parameter dialog: between the requests of a read, and between
// the tables of a write.
constexpr auto kReadPause = 50ms;
constexpr auto kWritePause = 100ms;

constexpr int kFormFontPixels = 11;

const QString kCaption = QStringLiteral("Parametry");
const QString kFileFilter = QStringLiteral("Parametry přístroje (*.par)");

PF::Naming Naming()
{
    return FormParametry->Naming();
}

QString Native(const QString& fileName)
{
    return QDir::toNativeSeparators(fileName);
}

// The table as the cache holds it after a read: the bytes a write of it would send.
QByteArray CachedTable(int table)
{
    std::array<std::uint8_t, DeviceProtocol::kMaxTableBytes> data{};
    const int count = Protocol().EncodeTable(table, data);
    return QByteArray(reinterpret_cast<const char*>(data.data()), count);
}

// The file's bytes into the cache, through the same conversion a reply of the table takes.
void CacheTable(int table, const QByteArray& bytes)
{
    Protocol().DecodeTable(table, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<std::size_t>(bytes.size())));
}

// Stops at the first exchange that fails: a silent instrument would hold the window for each.
bool ReadTables(PF::Contents& contents)
{
    for (const int table : PF::kTables) {
        // The pause also stands before the first table, because the bus has just been used when
        // this is called: by the version request, or by the writes of a restore.
        std::this_thread::sleep_for(kReadPause);
        // On failure the tables read so far are already replaced and the rest keep their earlier
        // content, so after a false the contents may mix old and new.
        if (!Protocol().ReadTable(table))
            return false;
        contents.tables[table] = CachedTable(table);
    }
    return true;
}

void ReadError()
{
    ShowMessage(QStringLiteral("Chyba při čtení parametrů"), QStringLiteral("ČTENÍ"),
                QMessageBox::Information);
}

// The file the user chooses, read; nothing with the reason shown when it cannot be used.
std::optional<PF::Contents> ChooseFile(const QString& title, QString& fileName, bool restoring)
{
    fileName = AskOpenFileName({title, QDir::homePath(), kFileFilter});
    // An empty name means the dialog was cancelled, which ends quietly; a file that fails to load
    // gets a message.
    if (fileName.isEmpty())
        return std::nullopt;
    const PF::Loaded loaded = PF::Load(fileName, Naming());
    if (loaded.contents)
        return loaded.contents;
    const PF::Error& error = loaded.error;
    QString where;
    if (error.line > 0)
        where = QStringLiteral("řádek %1").arg(error.line);
    if (!error.key.isEmpty())
        where += (where.isEmpty() ? QString() : QStringLiteral(", ")) + QStringLiteral("„%1“").arg(error.key);
    QString text = QStringLiteral("Soubor %1 nelze použít:\n").arg(Native(fileName));
    text += (where.isEmpty() ? QString() : where + QStringLiteral(": ")) + error.reason + u'.';
    if (restoring)
        text += QStringLiteral("\nDo přístroje se nic nezapsalo.");
    ShowMessage(text, kCaption, QMessageBox::Warning);
    return std::nullopt;
}

QString Identity(const PF::Contents& contents)
{
    return QStringLiteral("%1, verze %2").arg(contents.deviceType, contents.deviceVersion);
}

void ShowComparisonWindow(TParametrySoubor::Mode mode, const QString& title)
{
    // The file is chosen and parsed before the first telegram, so a cancelled dialog or an
    // unusable file causes no bus traffic and no wait.
    QString fileName;
    const std::optional<PF::Contents> file =
        ChooseFile(title, fileName, mode == TParametrySoubor::Mode::Restore);
    if (!file)
        return;
    PF::Contents instrument;
    if (!ReadInstrumentParameters(instrument)) {
        ReadError();
        return;
    }
    // Only a restore asks about a different device type; a comparison leaves the instrument's
    // parameters alone and goes on. A different version raises no question in either mode.
    if (mode == TParametrySoubor::Mode::Restore && file->deviceType != instrument.deviceType) {
        const auto answer = ShowMessage(
            QStringLiteral("Soubor %1 je z přístroje typu „%2“, připojený přístroj je typu „%3“.\n"
                           "Opravdu chceš pokračovat?")
                .arg(Native(fileName), file->deviceType, instrument.deviceType),
            QStringLiteral("Jiný přístroj"), QMessageBox::Question, QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
    }
    TParametrySoubor window(mode, fileName, *file, instrument);
    window.setWindowTitle(title);
    ShowModal(window);
}

} // namespace

// The contents are filled in step with the replies, so after a false they are incomplete and must
// not be used; the callers here drop them.
bool ReadInstrumentParameters(PF::Contents& contents)
{
    if (!Protocol().ReadDeviceType())
        return false;
    contents.deviceType = InstrumentText(Protocol().deviceTypeText);
    std::this_thread::sleep_for(kReadPause);
    if (!Protocol().ReadDeviceVersion())
        return false;
    contents.deviceVersion = InstrumentText(Protocol().deviceVersionText);
    return ReadTables(contents);
}

void SaveParametersToFile()
{
    // The instrument is read before a name is asked for, so a failed read never leads to a save
    // dialog or to a file with tables left out.
    PF::Contents contents;
    if (!ReadInstrumentParameters(contents)) {
        ReadError();
        return;
    }
    SaveDialogRequest request;
    request.title = QStringLiteral("Uložit parametry do souboru");
    // Address 5 suggests parametry-adresa-5.par in the home directory. The int conversion makes
    // arg write a number even for a character-sized type.
    request.fileName = QDir::home().filePath(
        QStringLiteral("parametry-adresa-%1.par").arg(int(Protocol().GetDeviceAddress())));
    request.filter = kFileFilter;
    request.defaultSuffix = QStringLiteral("par");
    request.confirmOverwrite = true;
    const QString fileName = AskSaveFileName(request);
    if (fileName.isEmpty())
        return;
    QString error;
    if (!PF::Save(fileName, contents, Naming(), error))
        ShowMessage(QStringLiteral("Parametry nelze uložit do souboru %1: %2").arg(Native(fileName), error),
                    kCaption, QMessageBox::Critical);
}

void CompareParametersWithFile()
{
    ShowComparisonWindow(TParametrySoubor::Mode::Compare, QStringLiteral("Porovnat s přístrojem"));
}

void RestoreParametersFromFile()
{
    ShowComparisonWindow(TParametrySoubor::Mode::Restore, QStringLiteral("Nahrát parametry ze souboru"));
}

TParametrySoubor::TParametrySoubor(Mode mode, const QString& fileName, const PF::Contents& file,
                                   const PF::Contents& instrument, QWidget* parent)
    : QDialog(parent), mode(mode), fileName(fileName), file(file), instrument(instrument), naming(Naming())
{
    ui.setupUi(this);
    QFont formFont(QStringLiteral("MS Sans Serif"));
    formFont.setPixelSize(kFormFontPixels);
    setFont(formFont);
    for (QLabel* label : findChildren<QLabel*>())
        label->setTextFormat(Qt::PlainText); // file names and the instrument's texts as they are
    ui.str_rozdily->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    ui.str_rozdily->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);

    const bool restoring = mode == Mode::Restore;
    ui.tl_zapsat->setVisible(restoring);
    ui.box_adresa->setVisible(restoring);
    ui.lb_soubor->setText(QStringLiteral("Soubor: ") + Native(fileName));
    ui.lb_zdroj->setText(QStringLiteral("V souboru: ") + Identity(file));

    connect(ui.tl_zapsat, &QPushButton::clicked, this, Guarded([this] { tl_zapsatClick(); }));
    connect(ui.tl_ulozit, &QPushButton::clicked, this, Guarded([this] { tl_ulozitClick(); }));
    connect(ui.tl_zavrit, &QPushButton::clicked, this, &QDialog::reject);
    connect(ui.box_jenRozdily, &QCheckBox::toggled, this, [this] { ShowOnlyDiffering(); });
    ShowComparison();
    FitTexts(this);
}

void TParametrySoubor::ShowComparison()
{
    ui.lb_pristroj->setText(QStringLiteral("Přístroj: ") + Identity(instrument));
    // Row r of the table is rows[r], and ShowOnlyDiffering depends on that match. The text export
    // and the check after a write use the same rows, so they must be rebuilt whenever the
    // instrument's tables change.
    rows = PF::Compare(instrument, file, naming);
    QTableWidget& table = *ui.str_rozdily;
    table.setRowCount(static_cast<int>(rows.size()));
    int differing = 0;
    for (int r = 0; r < rows.size(); ++r) {
        const PF::Row& row = rows[r];
        differing += row.differs;
        const QString texts[] = {row.name, row.instrument, row.file};
        for (int column = 0; column < 3; ++column) {
            auto* cell = new QTableWidgetItem(texts[column]);
            QFont font = table.font();
            font.setBold(row.differs);
            cell->setFont(font);
            // The table takes ownership of the cell and deletes the item it replaces, so a refill
            // after a write needs no clearing first.
            table.setItem(r, column, cell);
        }
    }
    ui.lb_souhrn->setText(differing == 0 ? QStringLiteral("Přístroj se shoduje se souborem.")
                                         : QStringLiteral("Liší se parametrů: %1 (tučně).").arg(differing));
    // The hidden flags belong to row positions and survive a refill, so they are set anew for the
    // rows just compared.
    ShowOnlyDiffering();
}

// With the box ticked, the rows where instrument and file agree are hidden; the text file always
// holds them all.
void TParametrySoubor::ShowOnlyDiffering()
{
    const bool only = ui.box_jenRozdily->isChecked();
    for (int r = 0; r < rows.size(); ++r)
        ui.str_rozdily->setRowHidden(r, only && !rows[r].differs);
}

QString TParametrySoubor::ComparisonText() const
{
    QString text = QStringLiteral("Porovnání přístroje se souborem %1\n").arg(Native(fileName));
    text += QStringLiteral("Přístroj: %1 (adresa %2)\n")
                .arg(Identity(instrument))
                .arg(int(Protocol().GetDeviceAddress()));
    text += QStringLiteral("V souboru: %1\n\n").arg(Identity(file));
    text += QStringLiteral("Parametr\tPřístroj\tSoubor\n");
    // A star marks a differing row, since plain text cannot carry the bold type used on screen.
    // Name, instrument value and file value are parted by tabs.
    for (const PF::Row& row : rows)
        text += (row.differs ? QStringLiteral("* ") : QString()) + row.name + u'\t' + row.instrument + u'\t' +
                row.file + u'\n';
    return text;
}

void TParametrySoubor::tl_ulozitClick()
{
    SaveDialogRequest request;
    request.title = QStringLiteral("Uložit porovnání");
    const QFileInfo info(fileName);
    // completeBaseName cuts only the last suffix: dilna.v2.par suggests dilna.v2-porovnani.txt in
    // the same directory.
    request.fileName = info.dir().filePath(info.completeBaseName() + QStringLiteral("-porovnani.txt"));
    request.filter = QStringLiteral("Textový soubor (*.txt)");
    request.defaultSuffix = QStringLiteral("txt");
    request.confirmOverwrite = true;
    const QString target = AskSaveFileName(request);
    if (target.isEmpty())
        return;
    QString error;
    if (!PF::WriteWhole(target, ComparisonText().toUtf8(), error))
        ShowMessage(QStringLiteral("Porovnání nelze uložit do souboru %1: %2").arg(Native(target), error),
                    kCaption, QMessageBox::Critical);
}

// The tables go in the order of the file, the bus address last and only when ticked: once the
// instrument has taken it, every later telegram, the read back included, goes to the new address.
void TParametrySoubor::tl_zapsatClick()
{
    // The address counts as a change only when it is ticked and differs from the one last read.
    // With equal addresses the table is skipped and the question does not mention it.
    const bool withAddress =
        ui.box_adresa->isChecked() && !PF::SameValue(PF::Address, instrument.tables.at(PF::kAddressTable),
                                                     file.tables.at(PF::kAddressTable));
    QString question = QStringLiteral("Zapsat parametry ze souboru do přístroje?");
    if (withAddress)
        question += QStringLiteral("\nPřístroj dostane novou adresu %1.")
                        .arg(PF::ValueText(PF::Address, file.tables.at(PF::kAddressTable), naming));
    if (ShowMessage(question, QStringLiteral("ZÁPIS"), QMessageBox::Question,
                    QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;

    QStringList failed;
    for (const int table : PF::kTables) {
        if (table == PF::kAddressTable && !withAddress)
            continue;
        if (table != PF::kTables.front())
            std::this_thread::sleep_for(kWritePause);
        // WriteTable is given just the table number and sends what the cache holds, so the file's
        // bytes must be put there first. The read back later refills the cache with the
        // instrument's values.
        CacheTable(table, file.tables.at(table));
        if (!Protocol().WriteTable(table)) {
            // An unconfirmed table does not stop the others; its number is kept for the message.
            // The continue also passes over the address switch below, so an unconfirmed address
            // leaves the program talking to the old one.
            failed << QString::number(table);
            continue;
        }
        if (table == PF::kAddressTable) {
            Protocol().SetDeviceAddress(Protocol().addressParameter);
            if (port != nullptr)
                port->SaveDeviceAddress(Protocol().addressParameter);
        }
    }

    // The read back runs even after failed writes, so that the window can show what the instrument
    // holds now rather than what was sent.
    const bool readBack = ReadTables(instrument);
    ShowComparison();
    // One result message is shown: unconfirmed tables take precedence, then a failed read back,
    // and only then are the values themselves judged.
    if (!failed.isEmpty()) {
        ShowMessage(QStringLiteral("Chyba při zápisu parametrů\nPřístroj nepotvrdil tabulky: %1")
                        .arg(failed.join(u", ")),
                    QStringLiteral("ZÁPIS"), QMessageBox::Information);
        return;
    }
    if (!readBack) {
        ReadError();
        return;
    }
    QStringList differing;
    // An address left unwritten may well differ and is not reported; once written, its row is
    // checked like the others. This finds values that the instrument confirmed but reads back
    // differently.
    for (const PF::Row& row : rows)
        if (row.differs && (row.parameter != PF::Address || withAddress))
            differing << QStringLiteral("%1: %2 (v souboru %3)").arg(row.name, row.instrument, row.file);
    if (differing.isEmpty())
        ShowMessage(QStringLiteral("Parametry jsou zapsány, přístroj se shoduje se souborem."),
                    QStringLiteral("ZÁPIS"), QMessageBox::Information);
    else
        ShowMessage(QStringLiteral("Po zápisu se přístroj liší od souboru:\n") + differing.join(u'\n'),
                    QStringLiteral("ZÁPIS"), QMessageBox::Warning);
}
