#include "port.h"

Tport* port = nullptr;

Tport::Tport(QWidget* parent) : QDialog(parent)
{
    ui.setupUi(this);
    move(251, 162);
}
