/* doep_stub.cpp -- stand-in while the ellipsoid estimator is not built:
 * level 0 forever, compensation is the identity. */
#include <string.h>

#include "magd/estimators.h"

namespace magd {

void DOEP_Init(DoepState* st) { memset(st, 0, sizeof(*st)); }
int DOEP_Load(DoepState*, const float*) { return 0; }
void DOEP_Save(const DoepState*, float saved[DOEP_SAVED])
{
    for (int i = 0; i < DOEP_SAVED; i++)
        saved[i] = 0.0f;
}
int DOEP_Update(DoepState*, const int16_t (*)[3], int16_t* doe_level)
{
    *doe_level = 0;
    return 0;
}
void DOEP_Compensate(const DoepState*, const int16_t p[3], int16_t out[3])
{
    memmove(out, p, 3 * sizeof(int16_t));
}

}  // namespace magd
