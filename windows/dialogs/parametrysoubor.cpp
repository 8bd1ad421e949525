#include "parametrysoubor.h"

#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QScopeGuard>
#include <algorithm>
#include <array>
#include <chrono>
#include <span>

#include "application.h"
#include "deviceprotocol.h"
#include "fittexts.h"
#include "messages.h"
#include "parametryveltor02.h"
#include "programline.h"

namespace
{

using namespace std::chrono_literals;
namespace PF = ParamFile;

// The instrument's pace, as in the parameter dialog: between the requests of a read, and between
// the tables of a write.
constexpr auto kReadPause = DeviceProtocol::kPauseBetweenReads;
constexpr auto kWritePause = DeviceProtocol::kPauseBetweenWrites;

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
QByteArray CachedTable(const DeviceProtocol& cache, int table)
{
    const std::vector<std::uint8_t> bytes = TableBytes(cache, table);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// The file's bytes into the line's cache, through the same conversion a reply of the table takes,
// and the table written.
Exchanged WriteFileTable(std::chrono::milliseconds pauseBefore, int table, const QByteArray& bytes)
{
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    return WriteTableBytes(*busLine, pauseBefore, table,
                           std::vector<std::uint8_t>(data, data + bytes.size()));
}

Exchanged ReadTableAfter(std::chrono::milliseconds pauseBefore, int table)
{
    return Exchange(*busLine, pauseBefore,
                    [table](DeviceProtocol& protocol) { return bool(protocol.ReadTable(table)); });
}

int DeviceAddress()
{
    return busLine->Await([](LineContext& line) { return int(line.protocol.GetDeviceAddress()); });
}

// Whether a station answers at this address: the link check sent there, asked twice so that one
// lost reply does not hide a station. The destination of later telegrams stays as it was.
bool AnswersAt(std::uint8_t address)
{
    return Exchange(*busLine, 0ms,
                    [address](DeviceProtocol& protocol) {
                        const std::uint8_t present = protocol.GetDeviceAddress();
                        protocol.SetDeviceAddress(address);
                        const bool answers = protocol.CheckLink() || protocol.CheckLink();
                        protocol.SetDeviceAddress(present);
                        return answers;
                    })
        .ok;
}

QString TableList(const std::vector<int>& tables)
{
    QStringList numbers;
    for (const int table : tables)
        numbers << QString::number(table);
    return numbers.join(QStringLiteral(", "));
}

// Stops at the first exchange that fails: a silent instrument would hold the window for each.
bool ReadTables(PF::Contents& contents)
{
    for (const int table : PF::kTables) {
        const Exchanged read = ReadTableAfter(kReadPause, table);
        if (!read.ok)
            return false;
        contents.tables[table] = CachedTable(read.cache, table);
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
    if (mode == TParametrySoubor::Mode::Restore && file->deviceType == instrument.deviceType &&
        file->deviceVersion != instrument.deviceVersion) {
        const auto answer = ShowMessage(
            QStringLiteral("Soubor %1 je z přístroje se software verze „%2“, připojený přístroj má verzi "
                           "„%3“.\nParametry jiné verze nemusí znamenat totéž.\nOpravdu chceš pokračovat?")
                .arg(Native(fileName), file->deviceVersion, instrument.deviceVersion),
            QStringLiteral("Jiná verze"), QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
    }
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

bool ReadInstrumentParameters(PF::Contents& contents)
{
    const Exchanged type =
        Exchange(*busLine, 0ms, [](DeviceProtocol& protocol) { return bool(protocol.ReadDeviceType()); });
    if (!type.ok)
        return false;
    contents.deviceType = InstrumentText(type.cache.deviceTypeText);
    const Exchanged version = Exchange(
        *busLine, kReadPause, [](DeviceProtocol& protocol) { return bool(protocol.ReadDeviceVersion()); });
    if (!version.ok)
        return false;
    contents.deviceVersion = InstrumentText(version.cache.deviceVersionText);
    return ReadTables(contents);
}

void SaveParametersToFile()
{
    PF::Contents contents;
    if (!ReadInstrumentParameters(contents)) {
        ReadError();
        return;
    }
    SaveDialogRequest request;
    request.title = QStringLiteral("Uložit parametry do souboru");
    request.fileName = QDir::home().filePath(QStringLiteral("parametry-adresa-%1.par").arg(DeviceAddress()));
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
    QString source = QStringLiteral("V souboru: ") + Identity(file);
    if (file.deviceVersion != instrument.deviceVersion)
        source += QStringLiteral(" (jiná verze software než v přístroji)");
    ui.lb_zdroj->setText(source);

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
            table.setItem(r, column, cell);
        }
    }
    QString summary = differing == 0 ? QStringLiteral("Přístroj se shoduje se souborem.")
                                     : QStringLiteral("Liší se parametrů: %1 (tučně).").arg(differing);
    if (!AddressNote().isEmpty())
        summary += u' ' + AddressNote();
    ui.lb_souhrn->setText(summary);
    ui.lb_souhrn->setToolTip(summary);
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
    text += QStringLiteral("Přístroj: %1 (adresa %2)\n").arg(Identity(instrument)).arg(DeviceAddress());
    text += QStringLiteral("V souboru: %1\n\n").arg(Identity(file));
    text += QStringLiteral("Parametr\tPřístroj\tSoubor\n");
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

// After a write that left the address out, the address still differs: the window and the report
// both say so, in the same words.
QString TParametrySoubor::AddressNote() const
{
    if (!addressLeftOut)
        return {};
    const auto ours = instrument.tables.find(PF::kAddressTable);
    const QByteArray& theirs = file.tables.at(PF::kAddressTable);
    if (ours == instrument.tables.end() || PF::SameValue(PF::Address, ours->second, theirs))
        return {};
    return QStringLiteral("Adresa přístroje se nezapisovala (přístroj %1, soubor %2).")
        .arg(PF::ValueText(PF::Address, ours->second, naming), PF::ValueText(PF::Address, theirs, naming));
}

// Closing the window during a write stops it at the next exchange.
void TParametrySoubor::done(int result)
{
    if (busy)
        stopped = true;
    QDialog::done(result);
}

// After a write the comparison shows what the instrument holds now: every table read again, one
// that cannot be read shown as unknown rather than as it was before the write.
std::vector<int> TParametrySoubor::ReadBack()
{
    std::vector<int> unread;
    for (const int table : PF::kTables) {
        const Exchanged read = stopped ? Exchanged{} : ReadTableAfter(kReadPause, table);
        if (read.ok) {
            instrument.tables[table] = CachedTable(read.cache, table);
        } else {
            instrument.tables.erase(table);
            unread.push_back(table);
        }
    }
    return unread;
}

// The tables go in the order of the file, the bus address last and only when ticked: once the
// instrument has taken it, every later telegram, the read back included, goes to the new address.
// The write stops at the first table the instrument does not confirm, so that nothing is written
// behind a table it refused; the report names the tables written and those not, and offers to
// write the rest again.
void TParametrySoubor::tl_zapsatClick()
{
    if (busy)
        return;
    busy = true;
    stopped = false;
    const auto idle = qScopeGuard([this] { busy = false; });
    const QByteArray& fileAddress = file.tables.at(PF::kAddressTable);
    const auto present = instrument.tables.find(PF::kAddressTable);
    const bool withAddress =
        ui.box_adresa->isChecked() &&
        (present == instrument.tables.end() || !PF::SameValue(PF::Address, present->second, fileAddress));
    const QString newAddress = PF::ValueText(PF::Address, fileAddress, naming);
    // Another station at the new address would answer for this instrument from then on, and the
    // next write would go to both.
    if (withAddress && AnswersAt(static_cast<std::uint8_t>(fileAddress.at(0)))) {
        ShowMessage(QStringLiteral("Na adrese %1 už odpovídá jiný přístroj. Dva přístroje na jedné adrese by "
                                   "odpovídaly zároveň.\nDo přístroje se nic nezapsalo. Zvol v souboru jinou "
                                   "adresu, nebo zapiš parametry bez adresy.")
                        .arg(newAddress),
                    QStringLiteral("ZÁPIS"), QMessageBox::Warning);
        return;
    }
    QString question = QStringLiteral("Zapsat parametry ze souboru do přístroje?");
    if (withAddress)
        question += QStringLiteral("\nPřístroj dostane novou adresu %1.").arg(newAddress);
    if (ShowMessage(question, QStringLiteral("ZÁPIS"), QMessageBox::Question,
                    QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;

    std::vector<int> pending;
    for (const int table : PF::kTables)
        if (table != PF::kAddressTable || withAddress)
            pending.push_back(table);
    std::vector<int> written;
    addressLeftOut = !withAddress;
    while (true) {
        std::size_t done = 0;
        for (; done < pending.size(); ++done) {
            const int table = pending[done];
            const auto pause = done > 0 || !written.empty() ? kWritePause : 0ms;
            if (stopped || !WriteFileTable(pause, table, file.tables.at(table)).ok)
                break;
            written.push_back(table);
            if (table == PF::kAddressTable) {
                const Exchanged moved = Exchange(*busLine, 0ms, [](DeviceProtocol& protocol) {
                    protocol.SetDeviceAddress(protocol.addressParameter);
                    return true;
                });
                busLine->AnnounceDeviceAddress(moved.cache.addressParameter);
            }
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
        if (stopped)
            return;
        const std::vector<int> unread = ReadBack();
        if (stopped)
            return;
        ShowComparison();
        if (pending.empty() && unread.empty())
            break;
        QString report = QStringLiteral("Chyba při zápisu parametrů");
        if (!pending.empty()) {
            report += QStringLiteral("\nPřístroj nepotvrdil zápis tabulky %1.").arg(pending.front());
            report += written.empty() ? QStringLiteral("\nNezapsala se žádná tabulka.")
                                      : QStringLiteral("\nZapsány jsou tabulky: %1.").arg(TableList(written));
            report += QStringLiteral("\nNezapsány jsou tabulky: %1.").arg(TableList(pending));
        } else {
            report = QStringLiteral("Zapsány jsou tabulky: %1.").arg(TableList(written));
        }
        report += unread.empty()
                      ? QStringLiteral("\nPorovnání ukazuje parametry přečtené z přístroje po zápisu.")
                      : QStringLiteral("\nTabulky %1 nelze z přístroje přečíst, v porovnání mají „%2“.")
                            .arg(TableList(unread), PF::kUnread);
        if (pending.empty()) {
            ShowMessage(report, QStringLiteral("ZÁPIS"), QMessageBox::Warning);
            return;
        }
        report += QStringLiteral("\n\nZapsat nezapsané tabulky znovu?");
        if (ShowMessage(report, QStringLiteral("ZÁPIS"), QMessageBox::Warning,
                        QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return;
    }

    QStringList differing;
    for (const PF::Row& row : rows)
        if (row.differs && (row.parameter != PF::Address || withAddress))
            differing << QStringLiteral("%1: %2 (v souboru %3)").arg(row.name, row.instrument, row.file);
    const QString addressNote = AddressNote();
    QString report;
    if (!differing.isEmpty())
        report = QStringLiteral("Po zápisu se přístroj liší od souboru:\n") + differing.join(u'\n');
    else if (addressNote.isEmpty())
        report = QStringLiteral("Parametry jsou zapsány, přístroj se shoduje se souborem.");
    else
        report = QStringLiteral("Parametry jsou zapsány, přístroj se kromě adresy shoduje se souborem.");
    if (!addressNote.isEmpty())
        report += u'\n' + addressNote;
    ShowMessage(report, QStringLiteral("ZÁPIS"),
                differing.isEmpty() ? QMessageBox::Information : QMessageBox::Warning);
}
