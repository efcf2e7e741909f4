/* direction_stub.cpp -- stand-in while the direction calculation is not
 * built: the direction outputs stay zero. */
#include "magd/estimators.h"

namespace magd {

int CalcDirection(DaemonPrms*) { return 0; }

}  // namespace magd
