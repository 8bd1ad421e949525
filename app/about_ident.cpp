/*
 * Lays out the dialog; DestroyWindows deletes it and nulls the pointer.
 */
#include "about_ident.h"

Tabout_ident* about_ident = nullptr;

Tabout_ident::Tabout_ident(QWidget* parent) : QDialog(parent)
{
    ui.setupUi(this);
}
