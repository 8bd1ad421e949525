/*
 * Records each control's geometry when it is added and later computes its place from that record
 * and the window's growth. Controls are not owned and must still exist when Apply runs.
 */
#include "anchors.h"

#include <QWidget>

void Anchors::Add(QWidget* control, int anchors)
{
    entries.push_back({control, control->geometry(), anchors});
}

namespace
{
// Returns the new start and length along one axis for a growth of delta.
std::pair<int, int> Stretch(int start, int length, int delta, bool nearEdge, bool farEdge)
{
    if (nearEdge && farEdge)
        return {start, length + delta};
    if (farEdge)
        return {start + delta, length};
    return {start, length};
}
} // namespace

void Anchors::Apply(QSize size) const
{
    // Growth counts from the design size, not the last size, so repeated resizing adds up no
    // error. From 400 to 500 wide, a right-anchored control at 300 moves to 400.
    const int dx = size.width() - designSize.width();
    const int dy = size.height() - designSize.height();
    for (const Entry& e : entries) {
        const auto [x, w] =
            Stretch(e.design.x(), e.design.width(), dx, e.anchors & AnchorLeft, e.anchors & AnchorRight);
        const auto [y, h] =
            Stretch(e.design.y(), e.design.height(), dy, e.anchors & AnchorTop, e.anchors & AnchorBottom);
        e.control->setGeometry(x, y, std::max(w, 0), std::max(h, 0));
    }
}
