/* magd_params_fuzz.cpp -- magd's parameter file loader on any bytes; what it
 * keeps is saved and loaded again, and must load cleanly. */
#include <stdint.h>
#include <stdlib.h>

#include "fuzz/fuzzroot.h"
#include "magd/params.h"
#include "magd/prms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::put(magd::PARAM_FILE, data, size);
    static magd::DaemonPrms p;
    magd::InitPrms(&p);
    if (!magd::LoadParameters(&p)) magd::ResetFormParameters(&p);
    if (!magd::SaveParameters(&p)) abort();
    static magd::DaemonPrms q;
    magd::InitPrms(&q);
    if (!magd::LoadParameters(&q)) abort();   /* what was written reads back */
    return 0;
}
