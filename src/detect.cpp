// detect.cpp - placeholder until the subsystem lands
#include "zv_internal.h"
int zv_detect_run(const uint8_t *, int, int, zv_detection *, char *err, size_t errsz) { zv_format(err, errsz, "not built"); return -1; }
void zv_detection_free(zv_detection *d) { *d = zv_detection{}; }
