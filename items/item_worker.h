/* item_worker.h -- the worker-thread helpers the item screens share. */
#pragma once

#include <pthread.h>

#include <atomic>

/* Ends a worker that has seen its pass condition: pushes RESULT_PASS and
 * repeats the push every period_ms until the item clears running. A softkey
 * wait drops results pushed before it began, so a pass seen during the item's
 * opening pause would otherwise be lost and the item would wait for the
 * operator although the hardware passed. */
void item_signal_pass(const std::atomic<int>& running, int period_ms);
/* The same for any result (a worker that failed by itself). */
void item_signal_result(const std::atomic<int>& running, int result, int period_ms);

/* Starts fn as the item's worker; false (logged with the item's name) when
 * the thread cannot be created. */
bool item_start_worker(pthread_t* thread, void* (*fn)(void*), const char* item);
