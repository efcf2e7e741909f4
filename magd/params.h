/* params.h -- the calibration parameter file and the factory compensation file.
 *
 * "/data/misc/magd_set.txt": 55 "KEY = VALUE" lines in a fixed order, read
 * each time the sensor is enabled and rewritten when it is disabled.
 * "/system/vendor/etc/pdc.txt": a skipped first line and 27 "HPRMS%d = N"
 * lines, read once at start-up.
 */
#pragma once

#include <stdio.h>

#include "magd/prms.h"

namespace magd {

constexpr const char* PARAM_FILE = "/data/misc/magd_set.txt";
constexpr const char* PDC_FILE = "/system/vendor/etc/pdc.txt";
constexpr int PARAM_LINES = 55;

/* One line each; 1 on success, 0 on failure (logged). */
int LoadInt(FILE* fp, const char* key, int* out);
int LoadDouble(FILE* fp, const char* key, double* out);
int SaveInt(FILE* fp, const char* key, int value);
int SaveDouble(FILE* fp, const char* key, double value);

/* The handset files (paths resolved through the platform seam). 1 or 0. */
int LoadParameters(DaemonPrms* prms);
int SaveParameters(DaemonPrms* prms);
int LoadPDC(DaemonPrms* prms);

/* The same on a host path. */
int LoadParametersFile(const char* host_path, DaemonPrms* prms);
int SaveParametersFile(const char* host_path, DaemonPrms* prms);
int LoadPDCFile(const char* host_path, DaemonPrms* prms);

}  // namespace magd
