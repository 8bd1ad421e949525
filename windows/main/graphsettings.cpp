// The graph's settings on the main window: range, grid and time unit from the graph-range dialog,
// trace colour and width from the palette strip.

#include "application.h"
#include "colorgrid.h"
#include "controls.h"
#include "grafrozsah.h"
#include "hlmodul.h"
#include "messages.h"
#include "numberformat.h"

void Tveltor::ConnectPalette()
{
    connect(ui.barvy, &ColorGrid::changed, this, Guarded([this] { barvyChange(); }));
    connect(ui.posuv, &QScrollBar::valueChanged, this, Guarded([this] { posuvChange(); }));
}

void Tveltor::mn_grafClick()
{
    if (ShowModal(*rozsah) != QDialog::Accepted)
        return;
    const Ui::Trozsah& dialog = rozsah->ui;
    // Converted before anything changes: a grid text that is no number stops here, with the labels
    // and gridStep as they were.
    const auto grid = static_cast<float>(StrToFloat(dialog.ed_grid->text()));
    ui.lb_max->setText(dialog.ed_max->text());
    ui.lb_min->setText(dialog.ed_min->text());
    gridStep = grid;
    const int unit = rozsah->TimeUnit();
    // ComputeScale and DrawAxes read this tag: an image 500 pixels wide spans 500 for tag 0 and
    // 30000 for any other.
    SetTag(ui.lb_cas, unit);
    ui.lb_cas->setText(unit != 0 ? QStringLiteral("hodiny") : QStringLiteral("minuty"));
    pa_grafResize();
}

void Tveltor::barvyChange()
{
    penColor = ColourTable[static_cast<std::size_t>(ui.barvy->ForegroundIndex())];
    SetPanelColor(ui.pa_barva, penColor);
    // Goes on to the width, so the single barvyChange call in FormCreate sets both penColor and
    // penWidth from the controls.
    posuvChange();
}

void Tveltor::posuvChange()
{
    // Only the preview is redrawn here; the graph takes the new pen at its next DrawGraph.
    penWidth = ui.posuv->value();
    GraphImage& preview = *ui.im_sila;
    const int w = preview.width();
    const int h = preview.height();
    if (preview.Bitmap().size() != preview.size())
        preview.SetBitmapSize(w, h);
    GraphImage::Batch batch(preview);
    preview.FillRect(QRect(0, 0, w, h));
    preview.SetPenWidth(penWidth);
    preview.MoveTo({0, h / 2});
    preview.LineTo({w, h / 2});
}
