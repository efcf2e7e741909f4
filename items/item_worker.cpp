/* item_worker.cpp -- the worker-thread helpers the item screens share. */
#include "items/item_worker.h"

#include "core/corelog.h"
#include "core/testcore.h"
#include "screen/ui.h"

void item_signal_result(const std::atomic<int>& running, int result, int period_ms) {
    ui_push_result_key(result);
    while (running.load()) {
        hw::sleep_ms(period_ms);
        if (running.load()) ui_push_result_key(result);
    }
}

void item_signal_pass(const std::atomic<int>& running, int period_ms) {
    item_signal_result(running, RESULT_PASS, period_ms);
}

bool item_start_worker(pthread_t* thread, void* (*fn)(void*), const char* item) {
    if (pthread_create(thread, nullptr, fn, nullptr) == 0) return true;
    CORE_LOG("[%s]: cannot start the worker thread\n\n", item);
    return false;
}
