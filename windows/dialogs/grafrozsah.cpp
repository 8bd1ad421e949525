#include "grafrozsah.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QTimer>

#include "application.h"
#include "controls.h"
#include "messages.h"
#include "numberformat.h"

Trozsah* rozsah = nullptr;

namespace
{
const QString kErrorCaption = QStringLiteral("CHyba");
}

Trozsah::Trozsah(QWidget* parent) : QDialog(parent)
{
    ui.setupUi(this);
    move(380, 189);
    // No default button: Enter walks from field to field and presses a button only where it has
    // the focus.
    for (QObject* control : {static_cast<QObject*>(ui.ed_max), static_cast<QObject*>(ui.ed_min),
                             static_cast<QObject*>(ui.ed_grid), static_cast<QObject*>(ui.tl_ok),
                             static_cast<QObject*>(ui.tl_cancel)})
        control->installEventFilter(this);
    connect(ui.tl_ok, &QPushButton::clicked, this, Guarded([this] { tl_okClick(); }));
    connect(ui.tl_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

int Trozsah::TimeUnit() const
{
    return ui.radio_cas_hodiny->isChecked() ? 1 : 0;
}

void Trozsah::SetTimeUnit(int unit)
{
    (unit != 0 ? ui.radio_cas_hodiny : ui.radio_cas_minuty)->setChecked(true);
}

// Each time the dialog comes up, it shows the graph's settings as they are.
void Trozsah::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    RunGuarded([this] { FormActivate(); });
}

void Trozsah::FormActivate()
{
    if (!shownRange)
        return;
    const GraphRangeShown shown = shownRange();
    ui.ed_max->setText(shown.top);
    ui.ed_min->setText(shown.bottom);
    SetTimeUnit(shown.timeUnit);
    ui.ed_grid->setText(FormatGeneral(shown.gridStep));
}

bool Trozsah::ed_maxExit(QLineEdit* field)
{
    if (ParseInteger(field->text()))
        return true;
    ShowMessage(field->text() + QStringLiteral(" není spránvně napsané číslo. Dosazuj celé číslo"),
                kErrorCaption, QMessageBox::NoIcon, QMessageBox::Ok);
    field->setText(QStringLiteral("0"));
    field->setFocus(Qt::OtherFocusReason);
    return false;
}

void Trozsah::Refuse(const QString& text, QLineEdit* field)
{
    ShowMessage(text, kErrorCaption, QMessageBox::NoIcon, QMessageBox::Ok);
    field->setFocus(Qt::OtherFocusReason);
}

// A range with its top not above its bottom, or a grid step of 0 or less, cannot be drawn: such
// settings are refused here, and the dialog stays open.
void Trozsah::tl_okClick()
{
    for (QLineEdit* field : {ui.ed_max, ui.ed_min, ui.ed_grid}) {
        if (!ParseInteger(field->text())) {
            ed_maxExit(field);
            return;
        }
    }
    if (*ParseInteger(ui.ed_max->text()) <= *ParseInteger(ui.ed_min->text())) {
        Refuse(QStringLiteral("Max musí být větší než Min"), ui.ed_max);
        return;
    }
    if (*ParseInteger(ui.ed_grid->text()) <= 0) {
        Refuse(QStringLiteral("Mřížka musí být větší než 0"), ui.ed_grid);
        return;
    }
    accept();
}

bool Trozsah::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            if (watched == ui.ed_max)
                ui.ed_min->setFocus(Qt::TabFocusReason);
            else if (watched == ui.ed_min)
                ui.ed_grid->setFocus(Qt::TabFocusReason);
            else if (watched == ui.ed_grid)
                ui.tl_ok->setFocus(Qt::TabFocusReason);
            else if (auto* button = qobject_cast<QPushButton*>(watched))
                button->click();
            return true;
        }
    }
    // The check runs when the user leaves a field, not when the dialog loses the active window
    // (to the check's own message, say) or closes.
    if (event->type() == QEvent::FocusOut && isVisible()) {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        auto* field = qobject_cast<QLineEdit*>(watched);
        if (field != nullptr && reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
            RunGuarded([this, field, reason] {
                if (!ed_maxExit(field) && reason == Qt::MouseFocusReason) {
                    pressTaken = true;
                    // Only the press being delivered now: one on a control without this filter
                    // must not leave the next click lost.
                    QTimer::singleShot(0, this, [this] { pressTaken = false; });
                }
            });
    }
    if (event->type() == QEvent::MouseButtonPress && pressTaken) {
        pressTaken = false;
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
