#!/usr/bin/python3
"""Tests of the zorvane command-line tool, run through the real binary.

  test_cli.py --fixtures          writes the shared pictures and clips
  test_cli.py [unittest args]     runs tests (e.g. UsageTests)

Paths come from the environment that CTest sets: ZV_CLI (the tool),
ZV_DET_MODEL, ZV_TESTNETS_DIR, ZV_FIXTURE_SCRIPT, ZV_CLI_WORK (scratch and
fixtures), ZV_MODELS_DIR (the build tree's default model folder),
ZV_VERSION, ZV_BUILD_DIR (for the install test).

Jobs use a model folder of the real detector and the test inpainting network
that paints (10, 200, 30), so a cleaned area is easy to recognise.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import numpy as np

ENV = os.environ
CLI = ENV.get("ZV_CLI", "")
WORK = ENV.get("ZV_CLI_WORK", "")
FIX = os.path.join(WORK, "fixtures")
MODELS = os.path.join(WORK, "models")

SUB = os.path.join(FIX, "sub.png")          # 640x360, subtitle near the bottom
CLEAN = os.path.join(FIX, "clean.png")      # the same photo without it
CLIP = os.path.join(FIX, "clip.mp4")        # 320x180, 2 s at 5 fps, AAC audio
LONG = os.path.join(FIX, "long.mp4")        # 320x180, 30 s at 10 fps, for cancelling
PAINT = np.array([10, 200, 30], dtype=np.float64)


def make_fixtures():
    script = ENV["ZV_FIXTURE_SCRIPT"]
    jobs = [
        ["image", SUB, "--clean", CLEAN, "--size", "640x360"],
        ["clip", CLIP, "--size", "320x180", "--seconds", "2", "--fps", "5", "--audio",
         "--style", "large"],
        ["clip", LONG, "--size", "320x180", "--seconds", "30", "--fps", "10", "--style", "large"],
    ]
    for args in jobs:
        if not os.path.exists(args[1]):
            subprocess.run([sys.executable, script] + args, check=True)
    os.makedirs(MODELS, exist_ok=True)
    for name, target in (("ch_PP-OCRv4_det_infer.onnx", ENV["ZV_DET_MODEL"]),
                         ("lama_fp32.onnx", os.path.join(ENV["ZV_TESTNETS_DIR"], "lama_color.onnx"))):
        link = os.path.join(MODELS, name)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(target, link)


def run(*args, models=True, timeout=300):
    cmd = [CLI] + (["--models", MODELS] if models else []) + list(args)
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=timeout)


def rgb_frame(path, index=0):
    """One frame of a picture or a video as an (h, w, 3) array, decoded by ffmpeg."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "json", path],
                           stdout=subprocess.PIPE, check=True, text=True)
    s = json.loads(probe.stdout)["streams"][0]
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", f"select=eq(n\\,{index})",
                          "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         stdout=subprocess.PIPE, check=True).stdout
    return np.frombuffer(raw, dtype=np.uint8).reshape(s["height"], s["width"], 3)


def streams(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_type,codec_name:format=format_name", "-of", "json", path],
                         stdout=subprocess.PIPE, check=True, text=True).stdout
    info = json.loads(out)
    return info["format"]["format_name"], {s["codec_type"]: s["codec_name"] for s in info["streams"]}


def painted(frame, rows):
    """Mean distance of a band of rows from the test network's paint colour."""
    band = frame[rows[0]:rows[1]].astype(np.float64)
    return float(np.abs(band - PAINT).sum(axis=2).min(axis=1).mean())


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.id().rsplit(".", 1)[-1] + ".", dir=WORK)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def copy(self, src, name):
        dst = self.path(name)
        shutil.copyfile(src, dst)
        return dst


class UsageTests(Scratch):
    def test_bad_command_lines_exit_2_with_a_message(self):
        cases = [
            ([], "no command"),
            (["frobnicate"], "unknown command"),
            (["--bogus", "detect", SUB], "unknown option '--bogus'"),
            (["detect"], "at least one IMAGE"),
            (["clean", SUB], "INPUT and OUTPUT"),
            (["clean", SUB, CLEAN, CLIP], "-o DIR"),
            (["clean", "-o"], "-o needs"),
            (["--threshold"], "--threshold needs"),
            (["clean", "--band", "5", SUB, "x.png"], "--band"),
            (["clean", "--band", "60", "40", CLIP, "x.mp4"], "0 <= START < END <= 100"),
            (["clean", "--band", "0", "101", CLIP, "x.mp4"], "0 <= START < END <= 100"),
            (["detect", "--band", "0", "50", SUB], "--band is an option of clean"),
            (["clean", "--range", "2", "1", CLIP, "x.mp4"], "--range: need START < END"),
            (["clean", "--range", "-1", "end", CLIP, "x.mp4"], "must be seconds"),
            (["clean", "--range", "0", "1", CLIP, CLIP, "-o", "out"], "--range needs a clean of one INPUT"),
            (["--quiet=yes", "detect", SUB], "takes no value"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertIn("--help", r.stderr)
                self.assertEqual(r.stdout, "")

    def test_option_values_the_library_refuses_exit_2_with_its_message(self):
        # The message names the flag the user typed, not the library's key.
        cases = [
            (["--threshold", "1"], "--threshold '1': must be in (0,1)"),
            (["--threshold=abc"], "--threshold 'abc': must be in (0,1)"),
            (["--threshold", ""], "--threshold '': must be in (0,1)"),
            (["--radius", "129"], "--radius '129': must be 0..128"),
            (["--device", "CPU"], "--device 'CPU': must be cpu or cuda"),
            (["--crf", "52"], "--crf '52': must be 0..51"),
            (["--preset", "quick"], "--preset 'quick': must be one of ultrafast,"),
            (["--tune", "movie"], "--tune 'movie': must be one of none,"),
            (["--video-bitrate", "fast"], "--video-bitrate 'fast': must be match, 0"),
            (["--pipeline", "2"], "--pipeline '2': must be 0..1"),
        ]
        for opts, message in cases:
            with self.subTest(opts=opts):
                r = run(*opts, "detect", SUB)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")

    def test_accepted_option_values_reach_the_job(self):
        # The mask grows by the radius: more pixels take the paint colour.
        counts = []
        for radius in ("0", "12"):
            out = self.path(f"r{radius}.png")
            r = run("--quiet", "--threshold", "0.4", "--device", "cuda", "--radius", radius,
                    "clean", SUB, out)
            self.assertEqual(r.returncode, 0, r.stderr)
            counts.append(int((np.abs(rgb_frame(out) - PAINT).sum(axis=2) < 12).sum()))
        self.assertGreater(counts[0], 0)
        self.assertGreater(counts[1], counts[0] * 1.3)

    def test_help_shows_usage_and_defaults(self):
        r = run("--help", models=False)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, "")
        for text in ("detect IMAGE...", "clean INPUT OUTPUT", "-o DIR", "--band START END",
                     "default: 0.3", "default: 2", "default: cpu",
                     f"default: {ENV['ZV_MODELS_DIR']}", "130"):
            self.assertIn(text, r.stdout)

    def test_version_is_the_project_version(self):
        r = run("--version", models=False)
        self.assertEqual((r.returncode, r.stdout), (0, f"zorvane {ENV['ZV_VERSION']}\n"))

    def test_missing_networks_fail_with_the_library_message(self):
        r = run("--models", self.dir, "detect", SUB, models=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn(self.dir, r.stderr)
        self.assertIn("load det model failed: ", r.stderr)


class DetectTests(Scratch):
    def assert_subtitle_box(self, boxes):
        # The subtitle is one line centred near the bottom of the 640x360 picture.
        self.assertGreaterEqual(len(boxes), 1)
        b = max(boxes, key=lambda b: b["w"])
        self.assertEqual(set(b), {"x", "y", "w", "h", "conf"})
        self.assertGreater(b["y"] + b["h"] / 2, 360 * 0.8)
        self.assertLess(abs(b["x"] + b["w"] / 2 - 320), 40)
        self.assertGreater(b["w"], 200)

    def test_one_image_prints_the_array(self):
        r = run("detect", SUB)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.count("\n"), 1)
        self.assert_subtitle_box(json.loads(r.stdout))

    def test_several_images_print_one_object_per_line_with_escaped_names(self):
        odd = self.copy(SUB, 'quote " back\\slash tab\t é.png')
        r = run("detect", SUB, CLEAN, odd)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([d["file"] for d in lines], [SUB, CLEAN, odd])
        self.assert_subtitle_box(lines[0]["boxes"])
        self.assertEqual(lines[1]["boxes"], [])
        self.assertEqual(lines[2]["boxes"], lines[0]["boxes"])

    def test_json_with_one_image_prints_the_object(self):
        r = run("--json", "detect", SUB)
        self.assertEqual(r.returncode, 0, r.stderr)
        d = json.loads(r.stdout)
        self.assertEqual(d["file"], SUB)
        self.assert_subtitle_box(d["boxes"])

    def test_a_failing_file_is_reported_and_the_others_still_printed(self):
        missing = self.path("missing.png")
        r = run("detect", missing, SUB)
        self.assertEqual(r.returncode, 1)
        self.assertIn("image load failed", r.stderr)
        self.assertIn(missing, r.stderr)
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([d["file"] for d in lines], [SUB])


class CleanImageTests(Scratch):
    def test_clean_paints_the_subtitle_and_keeps_the_rest(self):
        out = self.path("out.png")
        r = run("clean", SUB, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("out.png", r.stderr)
        before, after = rgb_frame(SUB), rgb_frame(out)
        self.assertEqual(after.shape, before.shape)
        self.assertTrue(np.array_equal(after[:200], before[:200]))  # far from the text
        self.assertLess(painted(after, (326, 332)), 30)
        self.assertGreater(painted(before, (326, 332)), 100)

    def test_content_not_the_name_makes_it_an_image_and_json_reports_it(self):
        src = self.copy(SUB, "picture.mp4")
        out = self.path("out.bmp")
        r = run("--json", "--quiet", "clean", src, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        d = json.loads(r.stdout)
        self.assertEqual({k: d[k] for k in ("input", "output", "kind", "result", "message")},
                         {"input": src, "output": out, "kind": "image", "result": 0,
                          "message": "no error"})
        self.assertIsInstance(d["seconds"], float)
        self.assertGreaterEqual(d["seconds"], 0)
        self.assertEqual(file_bytes(out)[:2], b"BM")

    def test_unreadable_input_fails_with_status_1(self):
        bad = self.path("bad.png")
        with open(bad, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + b"\0" * 40)
        for src, message in ((self.path("none.png"), "No such file"), (bad, "")):
            with self.subTest(src=src):
                r = run("--json", "clean", src, self.path("out.png"))
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(self.path("out.png")))


    def test_neither_image_nor_video_is_named_so_and_the_batch_goes_on(self):
        notes = self.path("notes.png")
        with open(notes, "w") as f:
            f.write("some words, not a picture\n")
        outdir = self.path("out")
        r = run("--json", "clean", notes, SUB, "-o", outdir)
        self.assertEqual(r.returncode, 1)
        self.assertIn("not an image or video file: " + notes, r.stderr)
        results = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([(d["input"], d["result"]) for d in results], [(notes, -1), (SUB, 0)])
        self.assertFalse(os.path.exists(os.path.join(outdir, "notes.png")))

    def test_webp_is_an_image_and_unknown_output_names_are_refused(self):
        src = self.path("sub.webp")
        r = run("clean", SUB, src)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(file_bytes(src)[8:12], b"WEBP")
        r = run("--json", "clean", src, self.path("out.xyz"))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(json.loads(r.stdout)["kind"], "image")
        self.assertIn("unknown image output type", r.stderr)
        self.assertFalse(os.path.exists(self.path("out.xyz")))


class CleanVideoTests(Scratch):
    def test_clean_writes_h264_with_the_audio_in_the_named_container(self):
        src = self.copy(CLIP, "clip.png")  # a video whatever its name says
        for name, container in (("out.mkv", "matroska"), ("out.mp4", "mp4")):
            with self.subTest(name=name):
                out = self.path(name)
                r = run("--json", "clean", src, out)
                self.assertEqual(r.returncode, 0, r.stderr)
                d = json.loads(r.stdout)
                self.assertEqual((d["kind"], d["result"], d["message"]), ("video", 0, "no error"))
                fmt, codecs = streams(out)
                self.assertIn(container, fmt)
                self.assertEqual(codecs, {"video": "h264", "audio": "aac"})
                self.assertLess(painted(rgb_frame(out, 5), (165, 175)), 60)

    def test_other_video_names_are_refused_before_work(self):
        r = run("clean", CLIP, self.path("out.avi"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("unsupported video output name", r.stderr)
        self.assertEqual(os.listdir(self.dir), [])

    def test_encoder_options_reach_the_stream(self):
        out = self.path("out.mp4")
        r = run("--quiet", "--crf", "30", "--preset", "ultrafast", "--tune", "film", "clean", CLIP, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        data = file_bytes(out)  # x264 writes its settings into the stream
        self.assertIn(b"crf=30.0", data)
        self.assertIn(b"psy_rd=1.00:0.15", data)  # film's psychovisual setting
        self.assertNotIn(b"cabac=1", data)  # ultrafast turns CABAC off

    def test_what_the_output_cannot_keep_is_named_on_stderr(self):
        src = self.path("tracks.mkv")
        subprocess.run([sys.executable, ENV["ZV_FIXTURE_SCRIPT"], "kind", "tracks.mkv", src], check=True)
        out = self.path("out.mp4")
        r = run("--json", "--quiet", "clean", src, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["result"], 0)
        self.assertIn(f"zorvane: {src}: not kept: stream 4 (attachment", r.stderr)
        self.assertIn(f"zorvane: {src}: converted: stream 3 (subtitle, subrip, language fre) to mov_text",
                      r.stderr)

    def test_detect_on_a_video_says_it_takes_images(self):
        r = run("detect", CLIP)
        self.assertEqual(r.returncode, 1)
        self.assertIn("detect takes images, and this is a video", r.stderr)

    def test_band_limits_the_cleaning_to_its_rows(self):
        # The subtitle sits in the bottom tenth: a band over the top half leaves it.
        inside, outside = self.path("inside.mp4"), self.path("outside.mp4")
        r1 = run("--quiet", "clean", "--band", "80", "100", CLIP, inside)
        r2 = run("--quiet", "clean", "--band", "0", "50", CLIP, outside)
        self.assertEqual(r1.returncode, 0, r1.stderr)
        self.assertEqual(r2.returncode, 0, r2.stderr)
        self.assertEqual(streams(outside)[1]["video"], "h264")
        rows = (158, 168)  # inside the subtitle's mask at the default radius
        self.assertLess(painted(rgb_frame(inside, 3), rows), 60)
        self.assertGreater(painted(rgb_frame(outside, 3), rows), 100)

    def test_output_that_is_the_input_is_refused(self):
        src = self.copy(CLIP, "clip.mp4")
        before = file_bytes(src)
        r = run("clean", src, src)
        self.assertEqual(r.returncode, 1)
        self.assertIn("output file is the input file", r.stderr)
        self.assertEqual(file_bytes(src), before)


class BatchTests(Scratch):
    def test_batch_into_a_new_folder(self):
        vid = self.copy(CLIP, "movie.mov")
        img = self.copy(SUB, "still.PNG")
        odd = self.copy(SUB, "scan.gif.x")  # unknown extension: written as PNG
        outdir = self.path("out")
        r = run("--json", "clean", vid, img, odd, "-o", outdir)
        self.assertEqual(r.returncode, 0, r.stderr)
        results = [json.loads(line) for line in r.stdout.splitlines()]
        expect = [(vid, os.path.join(outdir, "movie.mov"), "video"),
                  (img, os.path.join(outdir, "still.png"), "image"),
                  (odd, os.path.join(outdir, "scan.gif.png"), "image")]
        self.assertEqual([(d["input"], d["output"], d["kind"]) for d in results], expect)
        self.assertEqual([d["result"] for d in results], [0, 0, 0])
        self.assertEqual(sorted(os.listdir(outdir)), ["movie.mov", "scan.gif.png", "still.png"])
        self.assertEqual(streams(expect[0][1])[1]["video"], "h264")
        self.assertEqual(file_bytes(expect[1][1])[:4], b"\x89PNG")
        self.assertEqual(file_bytes(expect[2][1])[:4], b"\x89PNG")

    def test_an_existing_folder_as_output_takes_the_input_name(self):
        src = self.copy(SUB, "a.png")
        os.mkdir(self.path("out"))
        r = run("--quiet", "clean", src, self.path("out"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isfile(self.path("out/a.png")))

    def test_refuses_outputs_that_are_inputs_or_collide_before_any_work(self):
        os.mkdir(self.path("x"))
        os.mkdir(self.path("y"))
        a = self.copy(SUB, "a.png")
        b = self.copy(SUB, "b.png")
        xa = self.copy(SUB, "x/a.png")
        ya = self.copy(SUB, "y/a.png")
        os.link(a, self.path("link.png"))
        cases = [
            # a file of the output folder is one of the inputs (images too)
            ([b, a, "-o", self.dir], "output file is the input file"),
            # another name of the same file
            ([a, self.path("link.png")], "output file is the input file"),
            # two inputs that map to one output
            ([xa, ya, "-o", self.path("out")], "both be written"),
        ]
        snapshot = {p: file_bytes(p) for p in (a, b, xa, ya)}
        for args, message in cases:
            with self.subTest(args=args):
                r = run("clean", *args)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)
                self.assertIn("nothing was cleaned", r.stderr)
                self.assertEqual(r.stdout, "")
        for p, data in snapshot.items():
            self.assertEqual(file_bytes(p), data, p)
        self.assertFalse(os.path.exists(self.path("out")))

    def test_a_failed_input_does_not_stop_the_others(self):
        bad = self.path("bad.mp4")
        with open(bad, "wb") as f:
            f.write(b"not a video at all")
        outdir = self.path("out")
        r = run("--json", "--quiet", "clean", bad, SUB, "-o", outdir)
        self.assertEqual(r.returncode, 1)
        results = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([d["result"] for d in results], [-1, 0])
        self.assertNotEqual(results[0]["message"], "no error")
        self.assertIn(results[0]["message"], r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(outdir, "sub.png")))

    def test_a_missing_input_is_reported_and_the_others_still_run(self):
        missing = self.path("gone.png")
        outdir = self.path("out")
        r = run("--json", "--quiet", "clean", missing, SUB, "-o", outdir)
        self.assertEqual(r.returncode, 1)
        results = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([(d["input"], d["result"]) for d in results], [(missing, -1), (SUB, 0)])
        self.assertIn("No such file or directory", results[0]["message"])
        self.assertIn(results[0]["message"], r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(outdir, "sub.png")))

    def test_an_output_folder_missing_or_not_writable_is_refused_before_work(self):
        locked = self.path("locked")
        os.mkdir(locked, 0o500)
        plain = self.copy(SUB, "plain.png")
        cases = [
            ([SUB, self.path("no/such/out.png")], "does not exist"),
            ([CLIP, os.path.join(plain, "out.mp4")], "is not a folder"),
        ]
        if os.geteuid() != 0:  # root writes anywhere
            cases += [([CLIP, os.path.join(locked, "out.mp4")], "cannot write into the output folder"),
                      ([SUB, "-o", locked], "cannot write into the output folder")]
        for args, message in cases:
            with self.subTest(args=args):
                r = run("--json", "clean", *args)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)
                self.assertIn("nothing was cleaned", r.stderr)
                self.assertEqual(r.stdout, "")
        self.assertEqual(os.listdir(locked), [])


class CancelTests(Scratch):
    def start(self, *args):
        p = subprocess.Popen([CLI, "--models", MODELS] + list(args), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        lines, progressed = [], threading.Event()

        def pump():
            for line in p.stderr:
                lines.append(line)
                if "%" in line and "ETA" in line:
                    progressed.set()
        t = threading.Thread(target=pump, daemon=True)
        t.start()
        return p, lines, progressed, t

    def interrupt(self, sig, *args):
        p, lines, progressed, t = self.start(*args)
        try:
            # Non-terminal progress lines come every tenth of the job; the
            # fixed delay covers a slow start.
            progressed.wait(20)
            p.send_signal(sig)
            p.wait(timeout=120)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        out = p.stdout.read()  # one short line at most: no pipe to drain meanwhile
        t.join(10)
        p.stdout.close()
        p.stderr.close()
        return p.returncode, out, "".join(lines), progressed.is_set()

    def test_sigint_cancels_a_running_video_job(self):
        out = self.path("out.mp4")
        t0 = time.monotonic()
        status, stdout, stderr, progressed = self.interrupt(signal.SIGINT, "--json", "clean",
                                                            LONG, out)
        self.assertEqual(status, 130, stderr)
        self.assertTrue(progressed, stderr)
        self.assertIn("cancelled", stderr)
        self.assertIn(f"the partial output file {out} is incomplete", stderr)
        d = json.loads(stdout)
        self.assertEqual((d["result"], d["message"]), (-2, "cancelled by zorvane_cancel()"))
        self.assertLess(time.monotonic() - t0, 100)

    def test_sigterm_stops_a_batch_before_the_next_input(self):
        outdir = self.path("out")
        status, stdout, stderr, _ = self.interrupt(signal.SIGTERM, "clean", LONG, SUB,
                                                   "-o", outdir)
        self.assertEqual(status, 130, stderr)
        self.assertIn("incomplete", stderr)
        self.assertFalse(os.path.exists(os.path.join(outdir, "sub.png")))


class InstallTests(Scratch):
    def test_installed_tool_finds_its_library_and_models_after_a_move(self):
        prefix = self.path("prefix")
        r = subprocess.run(["cmake", "--install", ENV["ZV_BUILD_DIR"], "--prefix", prefix],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        moved = self.path("moved")
        os.rename(prefix, moved)
        tool = os.path.join(moved, "bin", "zorvane")
        env = {k: v for k, v in ENV.items() if k != "LD_LIBRARY_PATH"}
        r = subprocess.run([tool, "--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"default: {moved}/share/zorvane/models", r.stdout)
        r = subprocess.run([tool, "--models", MODELS, "detect", SUB], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertGreaterEqual(len(json.loads(r.stdout)), 1)


if __name__ == "__main__":
    if sys.argv[1:] == ["--fixtures"]:
        make_fixtures()
    else:
        unittest.main()
