/* zorvane.h - remove burned-in text (subtitles) from images and videos.

   A C interface over a C++ implementation. Networks run on the CPU through
   ONNX Runtime; videos are decoded with FFmpeg and re-encoded as H.264 in MP4.

   USAGE

     if (zorvane_init("/usr/share/zorvane/models") != 0) {   // loads both networks
         fprintf(stderr, "%s\n", zorvane_last_error());
         return 1;
     }
     zorvane_set_option("threshold", "0.4");                  // optional, after init

     const char *json = zorvane_detect("frame.png");          // [{"x":..,"y":..,"w":..,"h":..,"conf":..}]
     zorvane_process_image("in.jpg", "out.png");              // format follows the extension
     zorvane_process_video_region("in.mkv", "out.mp4", 80, 100);  // bottom 20 % only

     zorvane_cleanup();

   The model directory holds "ch_PP-OCRv4_det_infer.onnx" (text detection) and
   "lama_fp32.onnx" (inpainting).

   RESULTS AND ERRORS

     Functions return 0 on success, -1 on failure and -2 when a video job was
     cancelled; zorvane_detect returns NULL on failure. The reason is in
     zorvane_last_error() ("no error" when there is none). Texts returned by the
     library belong to it: do not free them, copy them if you keep them.

   THREADS

     The library serves one job at a time: do not run two jobs at once, nor a
     job together with zorvane_init, zorvane_cleanup or zorvane_set_option.
     While a video job runs, any other thread may call zorvane_progress() and
     zorvane_cancel(). The library starts no threads of its own.
*/
#ifndef ZORVANE_H
#define ZORVANE_H

#if defined(__GNUC__)
#define ZORVANE_API __attribute__((visibility("default")))
#else
#define ZORVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Loads both networks from model_dir. Resets every option to its default.
   Returns 0, or -1 with the reason in zorvane_last_error(). */
ZORVANE_API int zorvane_init(const char *model_dir);

/* Releases the networks; every job fails until the next zorvane_init. */
ZORVANE_API void zorvane_cleanup(void);

/* Options, set after zorvane_init:
     "device"          "cpu" or "cuda" (accepted; inference stays on the CPU)
     "threshold"       text probability threshold, in (0, 1), default 0.3
     "inpaint_radius"  mask growth in pixels, 0..128, default 5
   Returns 0 when set, -1 when refused. */
ZORVANE_API int zorvane_set_option(const char *name, const char *value);

/* Percent done (0..100) of the running or the last video job. Any thread. */
ZORVANE_API int zorvane_progress(void);

/* Asks the running video job to stop; it then returns -2. Any thread.
   A cancel made before a job starts is forgotten. Always returns 0. */
ZORVANE_API int zorvane_cancel(void);

/* The last failure's message, or "no error". */
ZORVANE_API const char *zorvane_last_error(void);

/* Text boxes of an image file as a JSON array of {"x","y","w","h","conf"}
   objects. The text stays valid until the next successful zorvane_detect.
   NULL on failure. */
ZORVANE_API const char *zorvane_detect(const char *image_path);

/* Paints the text out of an image file. The output format follows the output
   name's extension: ".png", ".bmp", ".tga", anything else JPEG (quality 95). */
ZORVANE_API int zorvane_process_image(const char *input_path, const char *output_path);

/* Cleans every frame of a video into an MP4 file (H.264, first audio stream
   copied), whatever the output name's extension. 0, -1, or -2 when cancelled. */
ZORVANE_API int zorvane_process_video(const char *input_path, const char *output_path);

/* Like zorvane_process_video, but only text within the band of rows from
   y_start_pct to y_end_pct percent of the frame height is removed.
   Requires 0 <= y_start_pct < y_end_pct <= 100. */
ZORVANE_API int zorvane_process_video_region(const char *input_path, const char *output_path,
                                             int y_start_pct, int y_end_pct);

#ifdef __cplusplus
}
#endif

#endif /* ZORVANE_H */
