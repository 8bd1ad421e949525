/*
 * Builds the dialog's widgets from its generated form; the constructor leaves FormParametry
 * unchanged.
 */
#include "parametryveltor02.h"

TFormParametry* FormParametry = nullptr;

TFormParametry::TFormParametry(QWidget* parent) : QDialog(parent)
{
    ui.setupUi(this);
}
