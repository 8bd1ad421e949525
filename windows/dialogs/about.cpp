#include "about.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPainter>
#include <QSvgRenderer>

TAboutBox* AboutBox = nullptr;

QPixmap ProgramPicture(const QSize& size)
{
    QPixmap picture(size);
    picture.fill(Qt::transparent);
    QSvgRenderer renderer(QStringLiteral(":/rk35e.svg"));
    QPainter painter(&picture);
    renderer.render(&painter);
    return picture;
}

void FitLabels(QWidget& window)
{
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (label->pixmap().isNull() && !label->hasScaledContents() && !label->wordWrap())
            label->adjustSize();
    }
}

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent)
{
    ui.setupUi(this);
    ui.ProgramIcon->setPixmap(ProgramPicture(ui.ProgramIcon->size()));
    FormCreate();
    FitLabels(*this);
}

void TAboutBox::FormCreate()
{
    // The version the build gave the program; a program without one shows nothing beside "Verze".
    ui.Label5->clear();
    const QString version = QCoreApplication::applicationVersion();
    if (!version.isEmpty())
        ui.Label5->setText(QStringLiteral("Verze ") + version);
}
