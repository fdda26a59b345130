/*
 * Rounds a positive step up to 1, 2, 5 or 10 times its power of ten, e.g. 37 gives 50. A
 * non-positive step gives 1.
 */
#include "ui/chartscale.h"

#include <cmath>

double NiceStep(double raw)
{
    if (raw <= 0)
        return 1;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double norm = raw / magnitude;
    const double nice = norm <= 1 ? 1 : norm <= 2 ? 2 : norm <= 5 ? 5 : 10;
    return nice * magnitude;
}
