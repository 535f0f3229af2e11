/* Compiled as C99: the public header must stay plain C. Also a smoke test of
   the shared library before any network is loaded. */
#include <stdio.h>
#include <string.h>

#include "zorvane.h"

static int failures;
#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                              \
        }                                                            \
    } while (0)

int main(void) {
    CHECK(strcmp(zorvane_last_error(), "no error") == 0);
    CHECK(zorvane_progress() == 0);
    CHECK(zorvane_cancel() == 0);
    CHECK(zorvane_init(NULL) == -1);
    CHECK(strcmp(zorvane_last_error(), "model_dir is NULL") == 0);
    CHECK(zorvane_set_option("nope", "1") == -1);
    CHECK(strcmp(zorvane_last_error(), "unknown option: nope") == 0);
    zorvane_cleanup();
    return failures ? 1 : 0;
}
