/*
 * Fills the about box when it is constructed: the picture is rendered from an SVG resource at its
 * label's size, the version taken from the application.
 */
#include "about.h"

#include <QCoreApplication>
#include <QPainter>
#include <QSvgRenderer>

#include "fittexts.h"

TAboutBox* AboutBox = nullptr;

QPixmap ProgramPicture(const QSize& size)
{
    QPixmap picture(size);
    // A new pixmap's pixels are undefined until filled.
    picture.fill(Qt::transparent);
    QSvgRenderer renderer(QStringLiteral(":/rk35e.svg"));
    QPainter painter(&picture);
    renderer.render(&painter);
    return picture;
}

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent)
{
    ui.setupUi(this);
    ui.ProgramIcon->setPixmap(ProgramPicture(ui.ProgramIcon->size()));
    FormCreate();
    // Comes after FormCreate, so that the version text is measured too.
    FitTexts(this);
}

void TAboutBox::FormCreate()
{
    // The version the build gave the program; a program without one shows nothing beside "Verze".
    ui.Label5->clear();
    const QString version = QCoreApplication::applicationVersion();
    if (!version.isEmpty())
        ui.Label5->setText(QStringLiteral("Verze ") + version);
}
