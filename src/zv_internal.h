// zv_internal.h - every internal header at once, for the tests, the
// benchmarks and the tools that reach below the C interface. The library's
// own files include only the headers of the layers they call.
#ifndef ZV_INTERNAL_H
#define ZV_INTERNAL_H

#include "base.h"
#include "detect.h"
#include "engine.h"
#include "frame.h"
#include "image.h"
#include "inpaint.h"
#include "model.h"
#include "video.h"
#include "zorvane.h"

#endif  // ZV_INTERNAL_H
