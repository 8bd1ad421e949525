/*
 * Sets up the form's widgets, then moves the dialog to fixed coordinates.
 */
#include "uladani2.h"

Tukladani* ukladani = nullptr;

Tukladani::Tukladani(QWidget* parent) : QDialog(parent)
{
    ui.setupUi(this);
    move(193, 169);
}
