/*
 * Fills the dialog from its generated form; CreateWindows sets the global pointer.
 */
#include "about.h"

TAboutBox* AboutBox = nullptr;

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent)
{
    ui.setupUi(this);
}
