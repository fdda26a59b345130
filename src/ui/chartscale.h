#pragma once

// Scales of the chart axes.

// 1, 2 or 5 times a power of ten, at least `raw`: the step between the
// labelled lines of an axis.
double NiceStep(double raw);
