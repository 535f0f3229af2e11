// zv_rec_probe MODELS IMAGE... - one line per box of detection alone:
//   image  x y w h  detection-confidence  recognition-confidence  has-word-char  text
// The subtitle benchmark reads these lines to choose the confirmation threshold.
#include <cstdio>
#include <cstdlib>

#include "recognize.h"
#include "zv_internal.h"

// Runs detection and then recognition on each image in turn and prints every detected box,
// whatever its recognition confidence. The first image that fails to load or process ends the run
// with status 1, after earlier images' lines were already printed.
int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s MODELS IMAGE...\n", argv[0]);
        return 2;
    }
    if (zorvane_init(argv[1]) != 0) {
        fprintf(stderr, "%s\n", zorvane_last_error());
        return 1;
    }
    const zv_net &rec = S.nets[ZV_ROLE_RECOGNIZE];
    if (!zv_net_loaded(rec)) {
        fprintf(stderr, "no %s in %s\n", ZV_RECOGNIZE_FILE, argv[1]);
        return 1;
    }
    char err[512];
    // Indexed like det.boxes; detection keeps at most ZV_MAX_BOXES, so one array serves every
    // image.
    static zv_line_text texts[ZV_MAX_BOXES];
    for (int a = 2; a < argc; a++) {
        int w = 0, h = 0;
        heap_ptr<uint8_t> img(zv_load_image(argv[a], &w, &h, err, sizeof err));
        if (!img) return fprintf(stderr, "%s\n", err), 1;
        zv_detection det = {};
        // The inactive zv_rows searches the whole frame; the stride assumes packed RGB, so 640
        // pixels take 1920 bytes.
        if (zv_detect_run(S.nets[ZV_ROLE_DETECT], S.opt, img.get(), w, h, (size_t)w * 3, zv_rows{},
                          &det, err, sizeof err) != 0 ||
            zv_recognize_boxes(rec, S.rec_chars, img.get(), w, h, (size_t)w * 3, det.boxes,
                               det.count, texts, err, sizeof err) != 0)
            return fprintf(stderr, "%s\n", err), 1;
        for (int i = 0; i < det.count; i++) {
            const zv_box &b = det.boxes[i];
            // After a merge, b.conf is the highest confidence among the joined boxes.
            printf("%s\t%d %d %d %d\t%.3f\t%.3f\t%d\t%s\n", argv[a], b.x, b.y, b.w, b.h, b.conf,
                   texts[i].conf, zv_text_has_word_char(texts[i].utf8) ? 1 : 0, texts[i].utf8);
        }
        // Releases this image's probability map and boxes.
        zv_detection_free(&det);
    }
    zorvane_cleanup();
    return 0;
}
