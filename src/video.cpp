// video.cpp - placeholder until the subsystem lands
#include "zv_internal.h"
int zv_process_video_pct(const char *, const char *, frame_fn, void *) { zv_set_error("not built"); return -1; }
