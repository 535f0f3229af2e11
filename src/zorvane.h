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

   Frames already in memory (RGB24, rows of `stride` bytes) go through
   zorvane_detect_rgb, zorvane_clean_rgb and, for video frames in order, a
   stream (zorvane_stream_open / _push / _pop / _flush / _close).

   RESULTS AND ERRORS

     Functions return 0 on success, -1 on failure and -2 when a job was
     cancelled; functions returning a pointer return NULL on failure. The
     reason is in zorvane_last_error() ("no error" when there is none), kept
     per thread: read it on the thread that made the failed call. Texts
     returned by the library belong to it: do not free them, copy them if you
     keep them.

   THREADS

     The library serves one job at a time. A job (or zorvane_init,
     zorvane_cleanup, zorvane_set_option) called while another runs, from any
     thread, fails at once with a "busy" message and leaves the running job
     alone; an open stream counts as a running job until it is closed. While a
     job runs, any other thread may call zorvane_progress() and
     zorvane_cancel(). A job runs inside the caller's call: a video job
     decodes and encodes on threads of its own while the caller's thread
     cleans, and every thread a job starts is joined before the call
     returns, on success, failure and cancel alike.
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

/* Loads the networks from model_dir. Resets every option to its default.
   Returns 0, or -1 with the reason in zorvane_last_error(). */
ZORVANE_API int zorvane_init(const char *model_dir);

/* Releases the networks; every job fails until the next zorvane_init. */
ZORVANE_API void zorvane_cleanup(void);

/* Options, set after zorvane_init:
     "device"          "cpu" or "cuda" (accepted; inference stays on the CPU)
     "threshold"       text probability threshold, in (0, 1), default 0.3
     "inpaint_radius"  mask growth in pixels, 0..128, default 2 (frames of a video
                       file grow 2 more, for the codec's ringing around text)
     "temporal"        1: a video frame is cleaned from the frames around it
                       (default); 0: each frame on its own
     "detect_every"    with "temporal" 1: the detector runs on every n-th
                       frame, where the picture changes as a cue starts or
                       ends, and between those to find each cue's first and
                       last frame; 1..32, default 8; 1: every frame
     "pipeline"        1: a video job decodes, cleans and encodes different
                       frames at once (default); 0: one after the other on
                       the caller's thread (the same output, slower)
     "max_image_side"  largest width or height accepted, default 16384
     "max_image_pixels" largest width x height accepted, default 128000000
                       (both apply to videos' frames too)
   Video encoding (H.264):
     "crf"             constant quality, 0 (lossless) .. 51, default 18;
                       lower is better and larger
     "preset"          speed against size: ultrafast .. medium (default) .. placebo
     "tune"            none (default), film, animation, grain, stillimage,
                       psnr, ssim, fastdecode, zerolatency
     "video_bitrate"   0 (default: constant quality), bits per second
                       ("4000000", "4000k", "4M"), or "match": the input's
                       video bit rate
   Returns 0 when set, -1 when refused. */
ZORVANE_API int zorvane_set_option(const char *name, const char *value);

/* Percent done (0..100) of the running or the last video job or stream. Any thread. */
ZORVANE_API int zorvane_progress(void);

/* Asks the running video job or stream to stop; it then returns -2. Any thread.
   A cancel made before a job starts is forgotten. Always returns 0. */
ZORVANE_API int zorvane_cancel(void);

/* The last failure's message, or "no error". */
ZORVANE_API const char *zorvane_last_error(void);

/* Text boxes of an image file as a JSON array of {"x","y","w","h","conf"}
   objects. The text stays valid until the next successful zorvane_detect.
   NULL on failure. */
ZORVANE_API const char *zorvane_detect(const char *image_path);

/* What a file holds, judged by its content only (never by its name). */
enum { ZORVANE_FILE_NEITHER = 0, ZORVANE_FILE_IMAGE = 1, ZORVANE_FILE_VIDEO = 2 };
ZORVANE_API int zorvane_file_kind(const char *path);

/* Paints the text out of an image file (PNG, JPEG, GIF, WebP, BMP, TGA, PNM).
   The output format follows the output name's extension, in any case: ".png",
   ".jpg"/".jpeg" (quality 95), ".webp", ".gif", ".bmp", ".tga"; any other name
   is refused before work starts. Alpha, grey and 16-bit PNG layouts are kept
   where the format holds them; an animated GIF or WebP is cleaned frame by
   frame and must be written as .gif or .webp. A JPEG's EXIF orientation is
   applied: the output is upright and carries no orientation tag. The file is
   written aside and renamed into place when complete. */
ZORVANE_API int zorvane_process_image(const char *input_path, const char *output_path);

/* Cleans every frame of a video. The output name's extension picks the
   container: ".mp4", ".m4v" or ".mov" (MP4/MOV) or ".mkv" (Matroska); any
   other is refused before work starts. The picture is H.264 with the input's
   size, bit depth and chroma layout (8 or 10 bits; 4:2:0, 4:2:2 or 4:4:4,
   widened where an odd size needs it), colour tags, aspect, rotation and HDR
   metadata. Every other stream is kept in order with its language and
   title: audio copied where the container carries its codec, else encoded
   to AAC; text subtitles copied or converted (mov_text in MP4/MOV); cover
   pictures, attachments (Matroska) and chapters copied. What could not be
   kept is listed by zorvane_video_warnings(). 0, -1, or -2 when cancelled. */
ZORVANE_API int zorvane_process_video(const char *input_path, const char *output_path);

/* What the last video job on this thread converted or could not keep, one
   line each ("" when it kept everything as it was). */
ZORVANE_API const char *zorvane_video_warnings(void);

/* Like zorvane_process_video, but only text within the band of rows from
   y_start_pct to y_end_pct percent of the frame height is removed.
   Requires 0 <= y_start_pct < y_end_pct <= 100. A band too thin to hold a
   whole row cleans nothing. */
ZORVANE_API int zorvane_process_video_region(const char *input_path, const char *output_path,
                                             int y_start_pct, int y_end_pct);

/* ---- a long video in segments ---------------------------------------------

   A long video can be cleaned as several jobs, on several processes or
   machines, each over a range of times, and the segments joined end to end
   without re-encoding (a concatenation with stream copy); the input's audio
   is then muxed back in over the whole. Times are seconds of the video
   stream's own time stamps (presentation time, the first frame's time need
   not be 0). A frame belongs to the range whose start, rounded to the
   nearest time stamp, is at or before it: ranges that meet (one's end the
   next one's start) hold every frame once, with no gap. Start ranges at key
   frames (zorvane_video_keyframes) so that each job reads little before its
   start. */

/* Cleans the frames whose time t is in [start_s, end_s) into output_path
   (end_s < 0: to the end of the input), the first written at time 0 and the
   others after it as in the input. The frames just before and after the
   range are read and go through the temporal fill as context, but are not
   written; the context before starts at the last frame ahead of the range
   whose band shows no text (the detector alone looks for it, up to 30 s
   back), so a range cleans its frames as the whole input's run does. Only
   the picture is written: no audio or other stream. The band
   is as for zorvane_process_video_region ((0, 100): the whole frame).
   Requires 0 <= start_s < end_s or end_s < 0; a range that holds no frame
   of the input (one that starts after its last frame) fails. Progress,
   cancel and the output's temporary name as for zorvane_process_video.
   0, -1, or -2 when cancelled. */
ZORVANE_API int zorvane_process_video_range(const char *input_path, const char *output_path,
                                            double start_s, double end_s, int y_start_pct,
                                            int y_end_pct);

/* The times of the key frames of a video's picture stream, ascending, as a
   JSON array of seconds ("[0,2,4.04]"), read from the container without
   decoding. Needs no zorvane_init and runs beside a job. The text stays
   valid until the next zorvane_video_keyframes on this thread. NULL on
   failure. */
ZORVANE_API const char *zorvane_video_keyframes(const char *input_path);

/* ---- frames in memory ----------------------------------------------------

   Buffers are RGB24: `height` rows of `width` pixels, 3 bytes each, rows
   `stride` bytes apart (stride >= width * 3). Width and height must be
   positive and within the image limits ("max_image_side",
   "max_image_pixels"). A row band is given in pixel rows, first inclusive,
   end exclusive (0 <= band_y0 < band_y1 <= height); 0 and 0 is the whole
   frame. Nothing is read or written outside the rows described. */

/* Text boxes of an RGB buffer, as zorvane_detect gives them. NULL on failure. */
ZORVANE_API const char *zorvane_detect_rgb(const unsigned char *rgb, int width, int height,
                                           int stride);

/* Cleans src into dst (dst may be src, for in place), removing only text in
   the band. 0 or -1. */
ZORVANE_API int zorvane_clean_rgb(const unsigned char *src, int src_stride, unsigned char *dst,
                                  int dst_stride, int width, int height, int band_y0,
                                  int band_y1);

/* A stream of video frames of one size, cleaned in order. Push frames as
   they come; pop cleaned frames as they are ready: each pushed frame comes
   out once, in order, possibly a few pushes later. After the last push,
   flush, then pop until it returns 0, then close. total_frames (0 when
   unknown) lets zorvane_progress() report the share popped; zorvane_cancel()
   makes the next push return -2. */
typedef struct zorvane_stream zorvane_stream;

/* NULL on failure. The engine is the stream's until zorvane_stream_close. */
ZORVANE_API zorvane_stream *zorvane_stream_open(int width, int height, int band_y0, int band_y1,
                                                int total_frames);
/* Copies one frame in and cleans what can be cleaned. 0, -1, or -2 when cancelled. */
ZORVANE_API int zorvane_stream_push(zorvane_stream *s, const unsigned char *rgb, int stride);
/* Copies the next cleaned frame out: 1 when a frame was written, 0 when none
   is ready yet, -1 on failure. */
ZORVANE_API int zorvane_stream_pop(zorvane_stream *s, unsigned char *rgb, int stride);
/* No more pushes: every frame still held becomes ready. 0, -1 or -2. */
ZORVANE_API int zorvane_stream_flush(zorvane_stream *s);
/* Releases the stream and any frame not popped. NULL is ignored. */
ZORVANE_API void zorvane_stream_close(zorvane_stream *s);

/* ---- subtitles (the optional recognition network) ------------------------------

   When the model directory also holds "ch_PP-OCRv4_rec_infer.onnx" and its
   character list "ppocr_keys_v1.txt", zorvane_init loads them too (without
   them everything else works as before; with one of the two alone, init
   fails). The text of every detected box is then read, and:
     - a box is removed (and listed by zorvane_detect) only when its text has a
       letter, digit or CJK character and reads with a confidence of at least
       "confirm_threshold"; the option "confirm" ("1" default, "0") turns that off;
     - zorvane_detect's objects carry a sixth key after the five others,
       "text": the UTF-8 text read in the box;
     - the functions below write the subtitles as SRT (UTF-8, numbered,
       HH:MM:SS,mmm), or WebVTT when the output name ends in ".vtt". A video
       without subtitles gives an empty SRT file (a WebVTT header only).
   Without the recognition network these functions fail with
   "no recognition network loaded". Options "confirm" and "confirm_threshold"
   (in (0, 1), default 0.75) are set with zorvane_set_option.

   Cues: the lines of the frame (or of the band) are read about five times a
   second and the frames between two differing reads until the change is
   found, so a cue starts at its first frame's time and ends where its last
   frame ends; its lines are joined top to bottom with "\n". */

/* Writes the subtitles burned into a video to output_path. 0, -1, or -2 when
   cancelled (zorvane_progress and zorvane_cancel work as for a clean). */
ZORVANE_API int zorvane_extract_subtitles(const char *input_video, const char *output_path);

/* Like zorvane_extract_subtitles, reading only the band of rows from
   y_start_pct to y_end_pct percent of the frame height. */
ZORVANE_API int zorvane_extract_subtitles_region(const char *input_video, const char *output_path,
                                                 int y_start_pct, int y_end_pct);

/* zorvane_process_video_region that also writes the subtitles of the band to
   subtitles_path, in the same pass ((0, 100) is the whole frame). */
ZORVANE_API int zorvane_process_video_subtitles(const char *input_path, const char *output_path,
                                                const char *subtitles_path, int y_start_pct,
                                                int y_end_pct);

#ifdef __cplusplus
}
#endif

#endif /* ZORVANE_H */
