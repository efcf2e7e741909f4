/* estimators.h -- the estimator calls of the measurement pipeline: the
 * ellipsoid estimator DOEP, the offset estimator HSUC and the direction
 * calculation (implemented in magd/calib/). */
#pragma once

#include "magd/calib/direction.h"
#include "magd/calib/doep.h"
#include "magd/calib/hsuc.h"
#include "magd/calib/precise.h"
