#include <stdio.h>
#include <string.h>
#include <zorvane.h>

int main(int argc, char **argv) {
    /* With a model folder: a full load through the installed runtime. */
    if (argc > 1 && zorvane_init(argv[1]) != 0) {
        fprintf(stderr, "%s\n", zorvane_last_error());
        return 1;
    }
    zorvane_cleanup();
    return strcmp(zorvane_last_error(), "no error") == 0 ? 0 : 1;
}
