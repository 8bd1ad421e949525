#pragma once

// Controls laid out for one font show their texts whole in another: a label, check box, radio
// button or push button whose text needs more room than its designed size grows to fit, keeping
// its top left corner, as a label that sizes itself to its caption does. In a layout it grows its
// minimum size instead.

class QWidget;

void FitTexts(QWidget* window);
