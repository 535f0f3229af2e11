// inpaint.cpp - placeholder until the subsystem lands
#include "zv_internal.h"
void zv_inpaint_frame(uint8_t *, int, int, const zv_detection *, int, int) {}
