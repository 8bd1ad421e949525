#include "about_ident.h"

#include <QThread>

#include "about.h"
#include "application.h"
#include "deviceprotocol.h"
#include "fittexts.h"
#include "instrumenttext.h"
#include "programline.h"

Tabout_ident* about_ident = nullptr;

// The window shows control characters as their pictures.
QString DeviceText(const std::array<char, 250>& received)
{
    QString text = InstrumentText(received);
    for (QChar& c : text) {
        if (c.unicode() < 0x20)
            c = QChar(0x2400 + c.unicode()); // the control pictures: ␀ to ␟
        else if (c.unicode() == 0x7F)
            c = QChar(0x2421); // ␡
    }
    return text;
}

Tabout_ident::Tabout_ident(QWidget* parent) : QDialog(parent)
{
    ui.setupUi(this);
    ui.ProgramIcon->setPixmap(ProgramPicture(ui.ProgramIcon->size()));
    FitTexts(this);
}

void Tabout_ident::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    RunGuarded([this] { FormShow(); });
}

// Asks the instrument each time the window comes up; the labels change when the answer is in. A
// read that fails leaves the label as it was: the design text until the first read of the run,
// then the last text read.
void Tabout_ident::FormShow()
{
    struct Identity {
        bool typeRead = false;
        bool versionRead = false;
        std::array<char, 250> type{};
        std::array<char, 250> version{};
    };
    busLine->Post(
        this,
        [](LineContext& line) {
            Identity identity;
            identity.typeRead = line.protocol.ReadDeviceType();
            identity.type = line.protocol.deviceTypeText;
            QThread::msleep(DeviceProtocol::kPauseBetweenTexts.count());
            identity.versionRead = line.protocol.ReadDeviceVersion();
            identity.version = line.protocol.deviceVersionText;
            return identity;
        },
        [this](const Identity& identity) {
            if (identity.typeRead)
                ui.lb_zarizeni->setText(DeviceText(identity.type));
            if (identity.versionRead)
                ui.lb_verze->setText(DeviceText(identity.version));
        });
}
