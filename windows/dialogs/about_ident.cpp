#include "about_ident.h"

#include <QThread>

#include "about.h"
#include "application.h"
#include "deviceprotocol.h"
#include "instrumenttext.h"
#include "port.h"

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
    FitLabels(*this);
}

void Tabout_ident::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    RunGuarded([this] { FormShow(); });
}

// Asks the instrument each time the window comes up. A read that fails leaves the label as it
// was: the design text until the first read of the run, then the last text read.
void Tabout_ident::FormShow()
{
    if (port->protocol.ReadDeviceType()) {
        ui.lb_zarizeni->setText(DeviceText(port->protocol.deviceTypeText));
    }
    QThread::msleep(DeviceProtocol::kPauseBetweenTexts.count());
    if (port->protocol.ReadDeviceVersion()) {
        ui.lb_verze->setText(DeviceText(port->protocol.deviceVersionText));
    }
}
