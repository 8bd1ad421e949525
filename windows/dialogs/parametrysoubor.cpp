/*
 * Carries an instrument's parameter tables between the device and a .par file: it saves them,
 * shows both sides next to each other, and writes a file back. Exchanges with the device are jobs
 * posted to busLine; the first callback talks to the protocol and returns a value, the second
 * receives it and works with the windows. A restore runs from tl_zapsatClick through AskAndWrite
 * and WritePending to TakeWritten, which may call WritePending again for what is left. Between
 * these steps pending, written, busy and stop hold the state, and the instrument's side is
 * replaced by what was read back.
 */
#include "parametrysoubor.h"

#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <utility>

#include "application.h"
#include "deviceprotocol.h"
#include "fittexts.h"
#include "instrumenttext.h"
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

// The naming is held by the parameter dialog, so FormParametry must exist before a file is loaded
// or saved or the comparison window is built.
PF::Naming Naming()
{
    return FormParametry->Naming();
}

QString Native(const QString& fileName)
{
    return QDir::toNativeSeparators(fileName);
}

// Both overloads copy the data, so the result does not depend on the life of its source.
QByteArray Bytes(const std::vector<std::uint8_t>& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

std::vector<std::uint8_t> Bytes(const QByteArray& bytes)
{
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    return {data, data + bytes.size()};
}

// Whether a station answers at this address: the link check sent there, asked twice so that one
// lost reply does not hide a station. The destination of later telegrams stays as it was.
bool AnswersAt(DeviceProtocol& protocol, std::uint8_t address)
{
    const std::uint8_t present = protocol.GetDeviceAddress();
    protocol.SetDeviceAddress(address);
    const bool answers = protocol.CheckLink() || protocol.CheckLink();
    protocol.SetDeviceAddress(present);
    return answers;
}

// Every table read, each after the instrument's pause, as the cache holds it after the read (the
// bytes a write of it would send). With stopAtFailure the reading ends at the first table that
// cannot be read: a silent instrument would hold the line for each.
std::vector<std::pair<int, QByteArray>> ReadTables(JobSteps& steps, bool stopAtFailure,
                                                   std::vector<int>* unread = nullptr)
{
    std::vector<std::pair<int, QByteArray>> tables;
    for (const int table : PF::kTables) {
        // When Next declines, the table is not asked for and is treated like one that failed to
        // read. Without stopAtFailure, the tables after a stop therefore all land in unread.
        if (steps.Next(kReadPause) && steps.protocol.ReadTable(table)) {
            // The bytes are copied out at once, before the next table is asked for.
            tables.emplace_back(table, Bytes(TableBytes(steps.protocol, table)));
            continue;
        }
        if (stopAtFailure)
            break;
        if (unread != nullptr)
            unread->push_back(table);
    }
    return tables;
}

QString TableList(const std::vector<int>& tables)
{
    QStringList numbers;
    for (const int table : tables)
        numbers << QString::number(table);
    return numbers.join(QStringLiteral(", "));
}

void ReadError()
{
    ShowMessage(QStringLiteral("Chyba při čtení parametrů"), QStringLiteral("ČTENÍ"),
                QMessageBox::Information);
}

// The file the user chooses, read; nothing with the reason shown when it cannot be used.
std::optional<PF::Contents> ChooseFile(const QString& title, QString& fileName, bool restoring)
{
    // The caller's fileName is set on every path, and is empty when the user cancels; that case
    // returns without a message.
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

// The questions before a restore, once the instrument has been read; true to go on.
bool RestoreWanted(const QString& fileName, const PF::Contents& file, const PF::Contents& instrument)
{
    // The two questions exclude each other. Versions are compared when the types agree, since
    // between different types the version says nothing; then the question about the type is asked
    // alone.
    if (file.deviceType == instrument.deviceType && file.deviceVersion != instrument.deviceVersion) {
        const auto answer = ShowMessage(
            QStringLiteral("Soubor %1 je z přístroje se software verze „%2“, připojený přístroj má verzi "
                           "„%3“.\nParametry jiné verze nemusí znamenat totéž.\nOpravdu chceš pokračovat?")
                .arg(Native(fileName), file.deviceVersion, instrument.deviceVersion),
            QStringLiteral("Jiná verze"), QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return false;
    }
    if (file.deviceType != instrument.deviceType) {
        const auto answer = ShowMessage(
            QStringLiteral("Soubor %1 je z přístroje typu „%2“, připojený přístroj je typu „%3“.\n"
                           "Opravdu chceš pokračovat?")
                .arg(Native(fileName), file.deviceType, instrument.deviceType),
            QStringLiteral("Jiný přístroj"), QMessageBox::Question, QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return false;
    }
    return true;
}

// The file is chosen first, then the instrument read on the line; the window opens on the answer.
void ShowComparisonWindow(TParametrySoubor::Mode mode, const QString& title, QObject* receiver,
                          std::shared_ptr<void> hold)
{
    QString fileName;
    const std::optional<PF::Contents> file =
        ChooseFile(title, fileName, mode == TParametrySoubor::Mode::Restore);
    if (!file)
        return;
    // The answer comes after this function has returned, so the lambda owns copies of everything
    // it needs. The hold goes on from it to the window and is thus kept until the window is
    // destroyed.
    ReadInstrumentParameters(receiver, [mode, title, fileName, file = *file, hold = std::move(hold)](
                                           const std::optional<PF::Contents>& instrument, int address) {
        if (!instrument) {
            ReadError();
            return;
        }
        if (mode == TParametrySoubor::Mode::Restore && !RestoreWanted(fileName, file, *instrument))
            return;
        auto* window = new TParametrySoubor(mode, fileName, file, *instrument);
        // The window has no other owner here; closing it deletes it.
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(title);
        // Set before the window opens, because the saved comparison prints this address.
        window->instrumentAddress = address;
        window->hold = hold;
        OpenModal(*window);
    });
}

} // namespace

// Reads the type, the version and then the tables as one job, and calls then exactly once when the
// answer arrives: with complete contents, or with nothing if a step failed. A partial read is not
// passed on, since a comparison or a saved file built from it would look complete.
void ReadInstrumentParameters(QObject* receiver, InstrumentRead then)
{
    // Carries the result from the job to the answer by value, so the answer does not look into the
    // protocol's buffers, which later telegrams may change.
    struct Read {
        bool ok = false;
        std::array<char, 250> type{};
        std::array<char, 250> version{};
        std::vector<std::pair<int, QByteArray>> tables;
        int address = 0;
    };
    busLine->Post(
        receiver,
        [](LineContext& line) {
            // The stop is a fresh one that nobody else holds, so closing a window does not end
            // this read.
            JobSteps steps(line, JobStop(), {});
            DeviceProtocol& protocol = steps.protocol;
            Read read;
            // Taken before the first exchange, so the address is reported even when the instrument
            // stays silent.
            read.address = protocol.GetDeviceAddress();
            if (!steps.Next(0ms) || !protocol.ReadDeviceType())
                return read;
            read.type = protocol.deviceTypeText;
            if (!steps.Next(kReadPause) || !protocol.ReadDeviceVersion())
                return read;
            read.version = protocol.deviceVersionText;
            read.tables = ReadTables(steps, true);
            // The reading ends at the first failure, so a full count is the proof that no table is
            // missing.
            read.ok = read.tables.size() == std::size(PF::kTables);
            return read;
        },
        [then = std::move(then)](const Read& read) {
            if (!read.ok) {
                then(std::nullopt, read.address);
                return;
            }
            PF::Contents contents;
            contents.deviceType = InstrumentText(read.type);
            contents.deviceVersion = InstrumentText(read.version);
            for (const auto& [table, bytes] : read.tables)
                contents.tables[table] = bytes;
            then(contents, read.address);
        });
}

void SaveParametersToFile(QObject* receiver, std::shared_ptr<void> hold)
{
    // The instrument is read before the name is asked for, so a silent one is reported at once,
    // and the suggested name can carry the address: parametry-adresa-7.par for address 7. The
    // lambda keeps the hold until it is itself destroyed.
    ReadInstrumentParameters(
        receiver, [hold = std::move(hold)](const std::optional<PF::Contents>& contents, int address) {
            if (!contents) {
                ReadError();
                return;
            }
            SaveDialogRequest request;
            request.title = QStringLiteral("Uložit parametry do souboru");
            request.fileName = QDir::home().filePath(QStringLiteral("parametry-adresa-%1.par").arg(address));
            request.filter = kFileFilter;
            request.defaultSuffix = QStringLiteral("par");
            request.confirmOverwrite = true;
            const QString fileName = AskSaveFileName(request);
            if (fileName.isEmpty())
                return;
            QString error;
            if (!PF::Save(fileName, *contents, Naming(), error))
                ShowMessage(
                    QStringLiteral("Parametry nelze uložit do souboru %1: %2").arg(Native(fileName), error),
                    kCaption, QMessageBox::Critical);
        });
}

void CompareParametersWithFile(QObject* receiver, std::shared_ptr<void> hold)
{
    ShowComparisonWindow(TParametrySoubor::Mode::Compare, QStringLiteral("Porovnat s přístrojem"), receiver,
                         std::move(hold));
}

void RestoreParametersFromFile(QObject* receiver, std::shared_ptr<void> hold)
{
    ShowComparisonWindow(TParametrySoubor::Mode::Restore, QStringLiteral("Nahrát parametry ze souboru"),
                         receiver, std::move(hold));
}

// The contents and the naming are kept in the window, so what it shows does not change with the
// parameter dialog while it is open.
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
    // In Compare mode the write button and the address box are hidden, so no write can be started
    // from there by a click.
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
    // The texts are filled in before FitTexts, which comes last so that it meets them in place.
    ShowComparison();
    FitTexts(this);
}

// Called from the constructor and again after a write, so it rebuilds everything from instrument
// and file and keeps nothing from the earlier rows.
void TParametrySoubor::ShowComparison()
{
    ui.lb_pristroj->setText(QStringLiteral("Přístroj: ") + Identity(instrument));
    rows = PF::Compare(instrument, file, naming);
    QTableWidget& table = *ui.str_rozdily;
    table.setRowCount(static_cast<int>(rows.size()));
    int differing = 0;
    for (int r = 0; r < rows.size(); ++r) {
        const PF::Row& row = rows[r];
        // Adds 1 for a differing row and 0 for an equal one.
        differing += row.differs;
        const QString texts[] = {row.name, row.instrument, row.file};
        for (int column = 0; column < 3; ++column) {
            auto* cell = new QTableWidgetItem(texts[column]);
            QFont font = table.font();
            font.setBold(row.differs);
            cell->setFont(font);
            // The table takes ownership of the cell and deletes the one that stood there before.
            table.setItem(r, column, cell);
        }
    }
    QString summary = differing == 0 ? QStringLiteral("Přístroj se shoduje se souborem.")
                                     : QStringLiteral("Liší se parametrů: %1 (tučně).").arg(differing);
    if (!AddressNote().isEmpty())
        summary += u' ' + AddressNote();
    ui.lb_souhrn->setText(summary);
    ui.lb_souhrn->setToolTip(summary);
    // Run again because a write can change which rows differ, and the hidden flags would still
    // follow the old comparison.
    ShowOnlyDiffering();
}

// With the box ticked, the rows where instrument and file agree are hidden; the text file always
// holds them all.
void TParametrySoubor::ShowOnlyDiffering()
{
    const bool only = ui.box_jenRozdily->isChecked();
    // Row r of the table stands for rows[r], so the table must not be sorted on its own.
    for (int r = 0; r < rows.size(); ++r)
        ui.str_rozdily->setRowHidden(r, only && !rows[r].differs);
}

QString TParametrySoubor::ComparisonText() const
{
    QString text = QStringLiteral("Porovnání přístroje se souborem %1\n").arg(Native(fileName));
    text += QStringLiteral("Přístroj: %1 (adresa %2)\n").arg(Identity(instrument)).arg(instrumentAddress);
    text += QStringLiteral("V souboru: %1\n\n").arg(Identity(file));
    text += QStringLiteral("Parametr\tPřístroj\tSoubor\n");
    // Built from rows and not from the table widget. A star marks a differing parameter, because
    // bold type does not survive in plain text, and tabs keep the three columns apart.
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
    // Suggests a name beside the parameter file. Just the last suffix is cut, so a.b.par gives
    // a.b-porovnani.txt.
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
    // No note is made when the address is unknown, because its table could not be read back, or
    // when both sides have the same value. The file's own address table is taken for granted: at()
    // throws if it is missing.
    const auto ours = instrument.tables.find(PF::kAddressTable);
    const QByteArray& theirs = file.tables.at(PF::kAddressTable);
    if (ours == instrument.tables.end() || PF::SameValue(PF::Address, ours->second, theirs))
        return {};
    return QStringLiteral("Adresa přístroje se nezapisovala (přístroj %1, soubor %2).")
        .arg(PF::ValueText(PF::Address, ours->second, naming), PF::ValueText(PF::Address, theirs, naming));
}

// Closing the window during a write stops it at the next exchange; the window goes once the write's
// answer is in.
void TParametrySoubor::done(int result)
{
    // The running job answers to this window, so it must not be deleted yet. The wish to delete is
    // moved from the attribute to deleteWhenDone, and JobEnded carries it out.
    if (busy) {
        stop.Stop();
        deleteWhenDone = testAttribute(Qt::WA_DeleteOnClose);
        setAttribute(Qt::WA_DeleteOnClose, false);
    }
    QDialog::done(result);
}

void TParametrySoubor::SetBusy(bool on)
{
    busy = on;
    ui.tl_zapsat->setEnabled(!on);
    // Each job gets a stop of its own, so that a stop asked of an earlier one does not end the
    // next at once.
    if (on)
        stop = JobStop();
}

// Returns true when the window was closed during the job; the caller must then leave it alone. The
// deletion is put off with deleteLater, since a method of this object is still running, and the
// exchange makes sure that it is asked for once.
bool TParametrySoubor::JobEnded()
{
    SetBusy(false);
    if (isVisible())
        return false;
    if (std::exchange(deleteWhenDone, false))
        deleteLater();
    return true;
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
    const QByteArray& fileAddress = file.tables.at(PF::kAddressTable);
    const auto present = instrument.tables.find(PF::kAddressTable);
    // The address goes out when the box is ticked and the instrument's address differs or is
    // unknown. A ticked box with the same address writes the rest without it and needs no check of
    // the line.
    const bool withAddress =
        ui.box_adresa->isChecked() &&
        (present == instrument.tables.end() || !PF::SameValue(PF::Address, present->second, fileAddress));
    if (!withAddress) {
        AskAndWrite(false);
        return;
    }
    // Another station at the new address would answer for this instrument from then on, and the
    // next write would go to both.
    SetBusy(true);
    // The bus address is the first byte of its table, which must therefore not be empty.
    const auto address = static_cast<std::uint8_t>(fileAddress.at(0));
    busLine->Post(
        this,
        [address, stop = stop](LineContext& line) {
            JobSteps steps(line, stop, {});
            // A stopped job also answers false. That is not mistaken for a free address, because
            // after a close JobEnded returns true and the answer is dropped.
            return steps.Next(0ms) && AnswersAt(steps.protocol, address);
        },
        [this, newAddress = PF::ValueText(PF::Address, fileAddress, naming)](bool answers) {
            if (JobEnded())
                return;
            if (answers) {
                ShowMessage(
                    QStringLiteral("Na adrese %1 už odpovídá jiný přístroj. Dva přístroje na jedné adrese by "
                                   "odpovídaly zároveň.\nDo přístroje se nic nezapsalo. Zvol v souboru jinou "
                                   "adresu, nebo zapiš parametry bez adresy.")
                        .arg(newAddress),
                    QStringLiteral("ZÁPIS"), QMessageBox::Warning);
                return;
            }
            AskAndWrite(true);
        });
}

void TParametrySoubor::AskAndWrite(bool withAddress)
{
    QString question = QStringLiteral("Zapsat parametry ze souboru do přístroje?");
    if (withAddress)
        question += QStringLiteral("\nPřístroj dostane novou adresu %1.")
                        .arg(PF::ValueText(PF::Address, file.tables.at(PF::kAddressTable), naming));
    if (ShowMessage(question, QStringLiteral("ZÁPIS"), QMessageBox::Question,
                    QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    // The order is that of kTables, so the address goes last just as long as it stands last in
    // that list. The list of written tables is emptied here and not in WritePending, so that a
    // repeated attempt adds to it.
    pending.clear();
    for (const int table : PF::kTables)
        if (table != PF::kAddressTable || withAddress)
            pending.push_back(table);
    written.clear();
    addressLeftOut = !withAddress;
    WritePending(withAddress);
}

// The pending tables written and every table read back, as one job with the instrument's pauses.
void TParametrySoubor::WritePending(bool withAddress)
{
    std::vector<std::pair<int, std::vector<std::uint8_t>>> tables;
    for (const int table : pending)
        tables.emplace_back(table, Bytes(file.tables.at(table)));
    // Must come before the post: it renews stop, and the job takes its copy as the lambda is made.
    // A copy taken earlier would belong to the previous job, and done() could not reach this one.
    SetBusy(true);
    busLine->Post(
        this,
        [tables = std::move(tables), writtenBefore = !written.empty(), stop = stop](LineContext& line) {
            JobSteps steps(line, stop, {});
            DeviceProtocol& protocol = steps.protocol;
            Written done;
            for (const auto& [table, bytes] : tables) {
                // The very first table needs no pause, as no write precedes it. Three tables in a
                // first attempt wait 0, kWritePause and kWritePause; if an earlier attempt wrote
                // something, the first one waits too.
                const auto pause = !done.written.empty() || writtenBefore ? kWritePause : 0ms;
                // Once one table is pending, the first condition sends the others after it without
                // an exchange. Of four tables with the third refused, the first two are written
                // and the last two stay pending, in their old order.
                if (!done.pending.empty() || !steps.Next(pause) || !WriteTableBytes(protocol, table, bytes)) {
                    done.pending.push_back(table);
                    continue;
                }
                done.written.push_back(table);
                if (table == PF::kAddressTable) {
                    // The instrument listens at the new address from here on, so the protocol must
                    // follow at once or the read back would go to the old one. The value is the
                    // protocol's own after the write, not the byte from the file.
                    protocol.SetDeviceAddress(protocol.addressParameter);
                    done.newAddress = protocol.addressParameter;
                }
            }
            // Checked before the read back, because a closed window has no use for it, and again
            // afterwards, because the stop may come while the tables are being read.
            done.stopped = steps.Stopped();
            if (done.stopped)
                return done;
            // Goes on past a table that cannot be read and notes it, since the comparison can show
            // the others.
            done.readBack = ReadTables(steps, false, &done.unread);
            done.stopped = steps.Stopped();
            return done;
        },
        [this, withAddress](const Written& done) {
            // The flag is cleared directly and not through SetBusy, so the write button stays
            // disabled while the report is open. JobEnded enables it again.
            busy = false; // the window stays until what was written has been told
            RunGuarded([&] { TakeWritten(done, withAddress); });
            if (!busy) // unless the rest is being written again
                JobEnded();
        });
}

void TParametrySoubor::TakeWritten(const Written& done, bool withAddress)
{
    // Done first, even for an interrupted write: the instrument has already moved, and the rest of
    // the program must use the new address whatever else went wrong.
    if (done.newAddress >= 0) {
        busLine->AnnounceDeviceAddress(done.newAddress);
        instrumentAddress = done.newAddress;
    }
    // Written tables add up over the attempts while pending is replaced. If 1 and 2 were written
    // and 3 and 4 left, a second attempt that writes 3 gives 1, 2, 3 written and 4 pending.
    written.insert(written.end(), done.written.begin(), done.written.end());
    pending = done.pending;
    // The comparison is left as it was and no second attempt is offered, as the window is closing.
    if (done.stopped) {
        // Closed, or the program ends: what was written is told, as the instrument holds it now.
        QString report = QStringLiteral("Zápis parametrů do přístroje byl přerušen.");
        report += written.empty() ? QStringLiteral("\nNezapsala se žádná tabulka.")
                                  : QStringLiteral("\nZapsány jsou tabulky: %1.").arg(TableList(written));
        if (!pending.empty())
            report += QStringLiteral("\nNezapsány jsou tabulky: %1.").arg(TableList(pending));
        ShowMessage(report, QStringLiteral("ZÁPIS"), QMessageBox::Warning);
        return;
    }
    // After a write the comparison shows what the instrument holds now: every table read again, one
    // that cannot be read shown as unknown rather than as it was before the write.
    for (const auto& [table, bytes] : done.readBack)
        instrument.tables[table] = bytes;
    // Removed instead of kept, so that Compare finds no value there and cannot present the old one
    // as current.
    for (const int table : done.unread)
        instrument.tables.erase(table);
    const std::vector<int>& unread = done.unread;
    ShowComparison();
    if (!pending.empty() || !unread.empty()) {
        QString report = QStringLiteral("Chyba při zápisu parametrů");
        if (!pending.empty()) {
            // The first pending table is the one that failed; those behind it were not tried.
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
        // With everything written there is nothing to repeat, so tables that could not be read
        // back bring a warning without a question.
        if (pending.empty()) {
            ShowMessage(report, QStringLiteral("ZÁPIS"), QMessageBox::Warning);
            return;
        }
        report += QStringLiteral("\n\nZapsat nezapsané tabulky znovu?");
        // Visibility is tested after the answer, since the window may have been closed while the
        // question stood. The new attempt sends the pending tables alone and keeps the choice
        // about the address.
        if (ShowMessage(report, QStringLiteral("ZÁPIS"), QMessageBox::Warning,
                        QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes &&
            isVisible())
            WritePending(withAddress);
        return;
    }

    // A confirmed write is still checked against the values read back. An address that was left
    // out is expected to differ, so it does not count here and is told by the note instead.
    QStringList differing;
    for (const PF::Row& row : rows)
        if (row.differs && (row.parameter != PF::Address || withAddress))
            differing << QStringLiteral("%1: %2 (v souboru %3)").arg(row.name, row.instrument, row.file);
    const QString addressNote = AddressNote();
    // Three endings: real differences are listed as a warning, a full match is stated as such, and
    // a match in all but the address says so and adds the note. The last two are plain
    // information.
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
