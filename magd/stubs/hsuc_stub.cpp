/* hsuc_stub.cpp -- stand-in while the offset estimator is not built: it
 * accepts no centre, so the offset stays at its loaded value. */
#include "magd/estimators.h"

namespace magd {

void HSUC_Reset(HsucState* st)
{
    for (auto& v : st->fit_buf) v[0] = v[1] = v[2] = HEMPTY;
    for (auto& v : st->stage1) v[0] = v[1] = v[2] = HEMPTY;
    for (auto& v : st->stage2) v[0] = v[1] = v[2] = HEMPTY;
    for (auto& v : st->accepted) v[0] = v[1] = v[2] = HEMPTY;
    st->accepted_count = 0;
    st->grade = 0;
}

void HSUC_Init(HsucState* st, const int16_t*, int32_t)
{
    st->regime = 1;
    st->stage1_radius = 0;
    st->stage2_radius = 0;
    HSUC_Reset(st);
}

int HSUC_Update(HsucState*, const int16_t (*)[3], int, int16_t*, int32_t*) { return 0; }

}  // namespace magd
