#pragma once

// Rows top to bottom (both included) of one pixel column: how the trace is written into the image.
struct ColumnRun {
    int x = 0;
    int top = 0;
    int bottom = 0;
};
