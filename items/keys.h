/* keys.h -- the key list of the key items, shared by hwcheck (six keys) and
 * benchtest (the six and the camera key). */
#pragma once

struct key_record {
    int code;            /* Linux input key code */
    int done;            /* pressed during this run */
    const char* label;
};

/* Clears every done flag. */
void key_list_reset(key_record* list, int count);
/* Marks the record of code done; 1 when it was not done before (the press
 * counts), 0 for a repeat or a key not in the list. */
int key_list_press(key_record* list, int count, int code);
