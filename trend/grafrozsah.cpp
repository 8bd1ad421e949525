/*
 * Sets up the form's widgets, then moves the dialog to fixed coordinates.
 */
#include "grafrozsah.h"

Trozsah* rozsah = nullptr;

Trozsah::Trozsah(QWidget* parent) : QDialog(parent)
{
    ui.setupUi(this);
    move(380, 189);
}
