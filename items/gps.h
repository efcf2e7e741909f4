/* gps.h -- the GPS engine as the test programs drive it, and the GPS item.
 *
 * The engine is the hardware module "gps". hwcheck opens it once at start-up
 * (gpsOpen, which first runs the glgps factory configuration) and leaves it
 * running; the item passes once a satellite report lists a satellite. The
 * engine's reports land in the variables below, which an item's worker
 * reads without a lock (single int and text buffers written by the engine's
 * threads).
 *
 * benchtest reuses the same engine procedures with its own differences:
 * gps_run_config(0) once from its preparation thread, gps_engine_open(0)
 * (no configuration step) when its item starts, gpsStop() and gpsClose()
 * when it ends, and gps_set_log_variant(GPS_LOG_BENCH) for its callback
 * logging (no satellite lines are kept then).
 */
#pragma once

/* Satellite count of the last satellite status report. */
extern volatile int gps_sv_count;
/* "start %d, snr = %02f" for the first three satellites of the last report. */
extern char gps_sv_lines[3][128];
/* The last NMEA sentence (at most 127 bytes). */
extern char gps_nmea_last[128];
/* Set by auto_test once it opened the engine; the item then reports at once. */
extern int gps_auto_opened;

/* Runs the factory configuration: removes the engine's old logs and output
 * (with clear_cg also the engine's /data/cg/ folder: hwcheck does, benchtest
 * does not), then "glgps -c /system/etc/gpsconfig.xml Factory_High_SNR" with
 * its output in /data/gps_outdirfile.txt. Returns the wait status of glgps
 * (-1 when it could not run). */
int gps_run_config(int clear_cg);

/* Loads the module, opens its device, initialises the engine with the
 * callback table and starts navigation; with run_config set, runs
 * gps_run_config(1) first (a negative status fails). 0 when the engine runs
 * or already ran, -1 on failure. */
int gps_engine_open(int run_config);
/* hwcheck's open: gps_engine_open(1). */
int gpsOpen(void);
/* Stops navigation (gps_sv_count = 0); 0, or -1 with no engine. */
int gpsStop(void);
/* Cleans up the interface and forgets it; the engine counts as closed. */
int gpsClose(void);
/* 1 once the engine was started and not closed. */
int gps_engine_enabled(void);

enum { GPS_LOG_HWCHECK = 0, GPS_LOG_BENCH = 1 };
/* How the callbacks log (and whether satellite lines are kept). */
void gps_set_log_variant(int variant);

/* The item (label "- GPS定位"): RESULT_PASS or RESULT_FAIL. */
int test_gps_start(void);
/* Item screen: state 1 pass, 0 fail, 2 scanning. */
void gps_show_result(int state);
