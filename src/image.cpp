// image.cpp - placeholder until the subsystem lands
#include "zv_internal.h"
uint8_t *zv_load_image(const char *, int *, int *, char *err, size_t errsz) { zv_format(err, errsz, "not built"); return nullptr; }
int zv_save_image(const char *, const uint8_t *, int, int, char *err, size_t errsz) { zv_format(err, errsz, "not built"); return -1; }
