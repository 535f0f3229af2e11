// engine.h - the engine state behind the C interface. Only zorvane.cpp reads
// or writes it; the tests look at it to check what the interface did.
#ifndef ZV_ENGINE_H
#define ZV_ENGINE_H

#include <atomic>
#include <cstdint>

#include "base.h"
#include "model.h"
#include "recognize.h"

struct zv_engine {
    zv_net nets[ZV_ROLE_COUNT];
    zv_charset rec_chars;  // loaded with the recognition network
    zv_options opt;
    std::atomic<int32_t> progress{0};          // written by the running job, read by any thread
    std::atomic<int32_t> cancel_requested{0};  // written by any thread, read by the running job
    std::atomic<bool> busy{false};             // a job (or init, cleanup, an option) is under way
};

extern zv_engine S;

// The last failure's message of the calling thread.
extern thread_local char errbuf[2048];

#endif  // ZV_ENGINE_H
