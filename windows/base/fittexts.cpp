#include "fittexts.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>

namespace
{

QSize TextSize(const QWidget& widget, const QString& text)
{
    return widget.fontMetrics().size(Qt::TextShowMnemonic, text);
}

// The size the control needs for its text; an empty size where it sizes itself some other way.
QSize Needed(const QWidget& widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) {
        if (label->wordWrap() || label->text().isEmpty() || label->textFormat() == Qt::RichText ||
            (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text())))
            return {};
        const QMargins frame = label->contentsMargins();
        const int inset = 2 * label->margin() + std::max(label->indent(), 0);
        return TextSize(*label, label->text()) +
               QSize(frame.left() + frame.right() + inset, frame.top() + frame.bottom() + inset);
    }
    if (const auto* button = qobject_cast<const QPushButton*>(&widget)) {
        if (button->text().isEmpty())
            return {};
        QStyleOptionButton option;
        option.initFrom(button);
        const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, &option, button);
        return TextSize(*button, button->text()) + QSize(2 * margin, 0);
    }
    if (qobject_cast<const QCheckBox*>(&widget) != nullptr ||
        qobject_cast<const QRadioButton*>(&widget) != nullptr) {
        const auto* button = static_cast<const QAbstractButton*>(&widget);
        if (button->text().isEmpty())
            return {};
        // The indicator, the space after it and the text; the height of the text alone.
        return QSize(button->sizeHint().width(), TextSize(*button, button->text()).height());
    }
    return {};
}

} // namespace

void FitTexts(QWidget* window)
{
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        const QSize needed = Needed(*widget);
        if (needed.isEmpty())
            continue;
        // A layout sets the sizes of the controls it holds; it keeps to their minimum.
        if (widget->parentWidget() != nullptr && widget->parentWidget()->layout() != nullptr)
            widget->setMinimumSize(widget->minimumSize().expandedTo(needed));
        const QSize size = widget->size().expandedTo(needed);
        if (size != widget->size())
            widget->resize(size);
    }
}
