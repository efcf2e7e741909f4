/* magd_pdc_fuzz.cpp -- pdc.txt as magd reads it, and the matrix decoded from
 * whatever bytes it yields. */
#include <stdint.h>

#include "fuzz/fuzzroot.h"
#include "magd/params.h"
#include "magd/pdc.h"
#include "magd/prms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::put(magd::PDC_FILE, data, size);
    static magd::DaemonPrms p;
    magd::InitPrms(&p);
    if (magd::LoadPDC(&p) && p.pdc) {
        int16_t matrix[9];
        magd::PdcDecode(p.pdc, matrix);
    }
    return 0;
}
