/* prms.cpp -- start values of the daemon's parameter record. */
#include "magd/prms.h"

#include <string.h>

namespace magd {

// Builds the record's start state, and separately zeroes the saved calibration of each form.
void InitPrms(DaemonPrms* prms)
{
    // Also nulls doe, pdc and precise, so attach the estimator state only after this call.
    memset(prms, 0, sizeof(*prms));
    for (int i = 0; i < 3; i++) {
        prms->hscale[i] = HSCALE_REF;
        prms->dir_ref[i] = 0;
    }
    prms->hnave = HNAVE_DEFAULT;
    prms->hnum = 1;
    prms->hflucv_th = HFLUCV_TH_DEFAULT;
}

void ResetFormParameters(DaemonPrms* prms)
{
    // Current values such as ho and hbase stay unchanged here; LoadFormState copies the saved ones
    // over.
    for (int f = 0; f < NUM_FORMS; f++) {
        prms->hdst_form[f] = 0;
        for (int i = 0; i < 3; i++) {
            prms->ho_form[f][i] = 0;
            prms->href_form[f][i] = 0;
            prms->hbase_form[f][i] = 0;
        }
        for (int i = 0; i < DOEP_SAVED; i++)
            prms->doe_form[f][i] = 0.0f;
    }
}

}  // namespace magd
