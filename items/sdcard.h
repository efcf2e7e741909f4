/* sdcard.h -- the memory card: mount, detection, capacity and a write/read
 * check, shared by hwcheck's card item and benchtest's.
 *
 * The steps log nothing of their own where the two programs word their
 * messages differently: sdcard_rw returns which step failed and the caller
 * logs it.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SDCARD_PART1 "/dev/block/mmcblk1p1"
#define SDCARD_PART4 "/dev/block/mmcblk1p4"
#define SDCARD_MOUNT_POINT "/sdcard"
#define SDCARD_TEST_FILE "/sdcard/test.txt"

/* Mounts partition dev (vfat) on SDCARD_MOUNT_POINT; the outcome is not
 * examined (detection rests on opening the partition). */
void sdcard_mount(const char* dev);
/* Unmounts SDCARD_MOUNT_POINT. */
void sdcard_umount(void);
/* 1 when the partition's device opens read-write (it is closed again at
 * once), else 0. */
int sdcard_detect(const char* dev);
/* 1 when SDCARD_MOUNT_POINT is a mount (of the card) now: its device differs
 * from its parent's, or /proc/mounts lists it; else 0. An empty mount point
 * on the internal file system has blocks too, so statfs alone cannot tell. */
int sdcard_is_mounted(void);
/* Capacity of the mounted card in bytes (blocks x block size, 64 bits) into
 * *bytes; 0, or -1 when statfs fails. */
int sdcard_capacity(uint64_t* bytes);

/* Outcome of sdcard_rw. */
enum {
    SDCARD_RW_OK = 0,
    SDCARD_RW_CREATE = -1,   /* the file could not be created or opened */
    SDCARD_RW_WRITE = -2,    /* fewer bytes were written than given */
    SDCARD_RW_READ = -3,     /* what was read back differs (or could not be read) */
};
/* Creates (mode 0666) or opens file read-write, writes len bytes of data,
 * seeks back and reads them into back (len bytes, zeroed first; may be
 * null) and compares. The file is left in place. */
int sdcard_rw(const char* file, const void* data, size_t len, void* back);
