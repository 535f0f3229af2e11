#!/usr/bin/python3
"""Writes test pictures and clips with a subtitle burned in.

Run with Debian's /usr/bin/python3. The source is one of the photographs that
python3-skimage ships; the subtitle is an .srt rendered by ffmpeg's
`subtitles=` filter with the DejaVu fonts, so the text looks like the real
thing (anti-aliased glyphs with an outline) rather than painted rectangles.

  make_fixtures.py image OUT.png [--clean CLEAN.png] [--photo astronaut]
                   [--size 1280x720] [--style white|yellow|large|two_lines|box|bold|
                   translucent|italic_top|cjk|shadow|wide|small]
                   [--text "..."]
  make_fixtures.py clip OUT.mp4 [--clean CLEAN.mp4] [--photo astronaut]
                   [--size 640x360] [--seconds 2] [--fps 10] [--audio]
                   [--style ...] [--text "..."]
  make_fixtures.py kind CASE OUT   (one of the file kinds below; `kinds` lists them)
  make_fixtures.py formats DIR [--size 48x32]

`image` scales the photo and burns one subtitle in near the bottom; `--clean`
also writes the same picture without it (every pixel away from the text is
identical in both). `clip` makes a still-photo H.264 (yuv420p) video with the
subtitle on for the whole duration, optionally with an AAC sine tone. Same
arguments give the same files. `formats` writes one small picture per
image layout the library reads (PNG grey/RGBA/16-bit/palette, JPEG with and
without an EXIF orientation, GIF and WebP stills and animations, BMP, TGA,
PNM), each named after its layout. Prints nothing on success; on failure prints a
message and exits non-zero. Files appear atomically (written aside, renamed),
so tests running side by side may share a cached fixture.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

PHOTO_DIR = "/usr/lib/python3/dist-packages/skimage/data"
FONT_DIR = "/usr/share/fonts/truetype/dejavu"

DEFAULT_TEXT = "The quick brown fox jumps over the lazy dog"
DEFAULT_TWO_LINES = "The quick brown fox jumps\nover the lazy dog again"

# ASS colours are &HAABBGGRR; AA 00 is opaque.
BASE_STYLE = {
    "FontName": "DejaVu Sans",
    "FontSize": "18",
    "PrimaryColour": "&H00FFFFFF",
    "OutlineColour": "&H00000000",
    "BackColour": "&H00000000",
    "BorderStyle": "1",
    "Outline": "2",
    "Shadow": "0",
    "Alignment": "2",
    "MarginV": "16",
}
STYLES = {
    "white": {},
    "yellow": {"PrimaryColour": "&H0000FFFF"},
    "large": {"FontSize": "24"},
    "two_lines": {},
    "box": {"BorderStyle": "3", "Outline": "4"},
    "bold": {"FontSize": "30", "Bold": "1", "Outline": "3"},
    # libass paints the box of BorderStyle 3 in OutlineColour; alpha 0x80 lets the photo through.
    "translucent": {"BorderStyle": "3", "Outline": "4", "OutlineColour": "&H80000000"},
    "italic_top": {"Italic": "1"},
    "cjk": {"FontName": "WenQuanYi Zen Hei", "Outline": "2"},
    "shadow": {"Outline": "0", "Shadow": "3", "BackColour": "&H40000000"},
    "wide": {"FontSize": "15"},
    "small": {"FontSize": "10", "Outline": "1"},
}
# Override tags some styles need in the text itself (the style line has no field for
# them): a blurred shadow and placement at the top.
STYLE_PREFIX = {"shadow": "{\\blur4}", "italic_top": "{\\an8}"}
DEFAULT_TEXTS = {
    "cjk": "\u4eca\u5929\u665a\u4e0a\u6211\u4eec\u5728\u5c71\u4e0a\u89c1\u9762\uff0c\u522b\u8fdf\u5230",
    "bold": "Run! They are right behind us!",
    "wide": "Nobody ever told me the road would be this long, so cold and so lonely",
}


class Failure(Exception):
    pass


def photo_path(name):
    if os.sep in name or os.path.exists(name):
        path = name
    else:
        path = None
        for ext in (".png", ".jpg"):
            cand = os.path.join(PHOTO_DIR, name + ext)
            if os.path.exists(cand):
                path = cand
                break
    if not path or not os.path.isfile(path):
        raise Failure(f"no such photo: {name} (looked in {PHOTO_DIR})")
    return path


def parse_size(text):
    try:
        w, h = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"bad size {text!r}, want WxH")
    if w < 2 or h < 2:
        raise argparse.ArgumentTypeError(f"bad size {text!r}, want sides >= 2")
    return w, h


def write_srt(path, text, seconds):
    end = max(1, int(seconds) + 1) * 1000 + 3600 * 1000
    hh, rest = divmod(end, 3600 * 1000)
    mm, rest = divmod(rest, 60 * 1000)
    ss, ms = divmod(rest, 1000)
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"1\n00:00:00,000 --> {hh:02d}:{mm:02d}:{ss:02d},{ms:03d}\n{text}\n\n")


def filter_chain(size, srt):
    """Scale, then burn the subtitle in RGB so the untouched pixels match the clean copy."""
    w, h = size
    chain = f"scale={w}:{h}:flags=bicubic,format=rgb24"
    if srt is None:
        return chain
    style = dict(BASE_STYLE)
    style.update(STYLES[srt[1]])
    force = ",".join(f"{k}={v}" for k, v in style.items())
    return (f"{chain},subtitles=filename={srt[0]}:fontsdir={FONT_DIR}"
            f":original_size={w}x{h}:force_style='{force}'")


def run_ffmpeg(args):
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"] + args
    try:
        res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    except FileNotFoundError:
        raise Failure("ffmpeg not found (install the ffmpeg package)")
    if res.returncode != 0:
        raise Failure(f"ffmpeg failed ({res.returncode}): {res.stderr.strip()}")


def aside(out):
    """A temporary name beside `out` with the same extension (ffmpeg picks the format by it)."""
    d, base = os.path.split(os.path.abspath(out))
    stem, ext = os.path.splitext(base)
    return os.path.join(d, f".{stem}.{os.getpid()}.tmp{ext}")


def produce(out, build_args):
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    tmp = aside(out)
    try:
        run_ffmpeg(build_args(tmp))
        if not os.path.isfile(tmp) or os.path.getsize(tmp) == 0:
            raise Failure(f"ffmpeg wrote nothing to {out}")
        os.replace(tmp, out)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def make_image(opts, srt):
    src = photo_path(opts.photo)
    # A still picture: the single frame at t = 0, where the subtitle is on.
    def args_for(vf):
        return lambda tmp: ["-i", src, "-vf", vf, "-frames:v", "1", "-update", "1",
                            "-fflags", "+bitexact", "-flags", "+bitexact", tmp]
    produce(opts.out, args_for(filter_chain(opts.size, (srt, opts.style))))
    if opts.clean:
        produce(opts.clean, args_for(filter_chain(opts.size, None)))


def make_clip(opts, srt):
    src = photo_path(opts.photo)
    frames = max(1, int(round(opts.seconds * opts.fps)))

    def args_for(vf):
        def build(tmp):
            a = ["-loop", "1", "-framerate", str(opts.fps), "-i", src]
            if opts.audio:
                a += ["-f", "lavfi", "-i",
                      f"sine=frequency=440:sample_rate=44100:duration={opts.seconds}"]
            # -t rather than -frames:v: a frame limit ends the whole output early, audio too.
            a += ["-vf", vf + ",format=yuv420p", "-t", f"{frames / opts.fps:.6f}",
                  "-r", str(opts.fps),
                  "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p",
                  "-threads", "1", "-g", str(max(1, int(opts.fps))),
                  "-map_metadata", "-1", "-fflags", "+bitexact",
                  "-flags:v", "+bitexact", "-map", "0:v:0"]
            if opts.audio:
                a += ["-map", "1:a:0", "-c:a", "aac", "-b:a", "96k", "-flags:a", "+bitexact"]
            a += ["-movflags", "+faststart", tmp]
            return a
        return build
    produce(opts.out, args_for(filter_chain(opts.size, (srt, opts.style))))
    if opts.clean:
        produce(opts.clean, args_for(filter_chain(opts.size, None)))


# Files of the kinds people's videos come in, one second at 10 fps over a
# test pattern with a flat patch (top left) far from any subtitle. Each is the
# ffmpeg arguments after the inputs; {v} is the picture input, {a}/{a2} tones.
def picture(w=320, h=180, extra=""):
    # testsrc2 rounds odd sizes down: an odd size is cropped out of an even one.
    ew, eh = w + w % 2, h + h % 2
    crop = f",format=yuv444p,crop={w}:{h}:0:0" if (w % 2 or h % 2) else ""
    return (f"testsrc2=s={ew}x{eh}:r=10{crop},drawbox=x=0:y=0:w={w // 3}:h={h // 3}"
            f":color=0xFB1020:t=fill{extra}")


TONE = "sine=frequency=440:sample_rate=48000:duration=1"
TONE2 = "sine=frequency=660:sample_rate=44100:duration=1"
X264 = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-threads", "1", "-g", "5"]
KINDS = {
    # works today: H.264 4:2:0 with AAC in MP4
    "h264_aac.mp4": ([picture()], [TONE], X264 + ["-pix_fmt", "yuv420p", "-c:a", "aac"]),
    # camera/editor files: MJPEG (full-range 4:2:2) with PCM in MOV and AVI, FLAC in MKV
    "mjpeg_pcm.mov": ([picture()], [TONE], ["-c:v", "mjpeg", "-pix_fmt", "yuvj422p", "-q:v", "3",
                                            "-c:a", "pcm_s16le"]),
    "mjpeg_pcm.avi": ([picture()], [TONE], ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "3",
                                            "-c:a", "pcm_s16le"]),
    "h264_flac.mkv": ([picture()], [TONE], X264 + ["-pix_fmt", "yuv420p", "-c:a", "flac"]),
    # odd sizes (lossless FFV1 carries them in 4:2:0)
    "odd_853x480.mkv": ([picture(853, 480)], [], ["-c:v", "ffv1", "-pix_fmt", "yuv420p"]),
    "odd_641x361.mkv": ([picture(641, 361)], [], ["-c:v", "ffv1", "-pix_fmt", "yuv420p"]),
    # a phone's portrait clip: display rotation
    "rotated.mp4": ([picture()], [TONE], X264 + ["-pix_fmt", "yuv420p", "-c:a", "aac"]),
    # colour tags: BT.709 HD, BT.2020 PQ 10-bit
    "bt709.mp4": ([picture(320, 180)], [], X264 + [
        "-pix_fmt", "yuv420p", "-color_primaries", "bt709", "-color_trc", "bt709",
        "-colorspace", "bt709", "-color_range", "tv"]),
    "hdr10.mkv": ([picture()], [], X264 + [
        "-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020", "-color_trc", "smpte2084",
        "-colorspace", "bt2020nc", "-color_range", "tv"]),
    # a 10-bit ramp of 40 levels, 8 pixels each: 8-bit steps would merge them in fours
    "ramp10.mkv": (["nullsrc=s=320x180:r=10,format=yuv420p10le,geq=lum=400+40*X/W:cb=512:cr=512"], [],
                   ["-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p10le"]),
    # bit depth and chroma layout
    "hdr10.mp4": ([picture()], [], X264 + [
        "-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020", "-color_trc", "smpte2084",
        "-colorspace", "bt2020nc", "-color_range", "tv"]),
    "yuv444.mp4": ([picture()], [], X264 + ["-pix_fmt", "yuv444p"]),
    "yuv422_10.mkv": ([picture()], [], X264 + ["-pix_fmt", "yuv422p10le"]),
    # anamorphic
    "sar43.mp4": ([picture(extra=",setsar=4/3")], [TONE], X264 + ["-pix_fmt", "yuv420p", "-c:a", "aac"]),
}


def make_kind(case, out):
    """One file of KINDS, or of the two many-track files made from a subtitle and chapters."""
    work = tempfile.mkdtemp(prefix="zv_kind_")
    try:
        if case in ("tracks.mp4", "tracks.mkv"):
            args = tracks_args(case, work)
        elif case in KINDS:
            pics, tones, enc = KINDS[case]
            args = []
            for i in pics + tones:
                args += ["-f", "lavfi", "-i", i]
            args += ["-t", "1"] + enc
        else:
            raise Failure(f"no such kind: {case} (see `make_fixtures.py kinds`)")
        produce(out, lambda tmp: args + ["-fflags", "+bitexact", tmp])
        if case == "rotated.mp4":
            rotate_first_track(out)
        if case == "hdr10.mp4":
            add_mastering_boxes(out)
    finally:
        shutil.rmtree(work, ignore_errors=True)


# A track header's display matrix (16.16 and 2.30 fixed point), upright and
# turned 90 degrees as phones write it.
UPRIGHT = bytes.fromhex("00010000" "00000000" "00000000" "00000000" "00010000" "00000000"
                        "00000000" "00000000" "40000000")
TURNED = bytes.fromhex("00000000" "00010000" "00000000" "FFFF0000" "00000000" "00000000"
                       "00000000" "00000000" "40000000")


def rotate_first_track(path):
    """Turns the first track's display matrix (the ffmpeg tool here cannot set one)."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    at = data.find(UPRIGHT, data.find(b"tkhd"))
    if data.find(b"tkhd") < 0 or at < 0:
        raise Failure(f"no track matrix in {path}")
    data[at:at + len(TURNED)] = TURNED
    with open(path, "wb") as f:
        f.write(data)


# HDR10 mastering display (BT.2020 primaries G, B, R and D65 white in 0.00002
# units, 1000 and 0.005 cd/m2 in 0.0001 units) and content light levels.
MDCV = struct.pack(">8H2I", 8500, 39850, 6550, 2300, 35400, 14600, 15635, 16450, 10000000, 50)
CLLI = struct.pack(">2H", 1000, 400)


def add_mastering_boxes(path):
    """Appends mdcv and clli boxes to the first track's sample entry (the
    ffmpeg tool here cannot write them); the index sits behind the data, so
    no chunk offset moves."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    chain, at, end = [], 0, len(data)
    for name, skip in ((b"moov", 0), (b"trak", 0), (b"mdia", 0), (b"minf", 0), (b"stbl", 0),
                       (b"stsd", 8), (b"avc1", 78)):
        while at < end:
            size, kind = struct.unpack(">I4s", data[at:at + 8])
            if kind == name:
                break
            at += size
        else:
            raise Failure(f"no {name.decode()} box in {path}")
        chain.append(at)
        at, end = at + 8 + skip, at + size
    extra = (struct.pack(">I4s", 8 + len(MDCV), b"mdcv") + MDCV +
             struct.pack(">I4s", 8 + len(CLLI), b"clli") + CLLI)
    if data.find(b"mdat") > chain[0]:
        raise Failure(f"{path}: the index is in front of the data")
    data[end:end] = extra
    for box in chain:
        size = struct.unpack(">I", data[box:box + 4])[0]
        data[box:box + 4] = struct.pack(">I", size + len(extra))
    with open(path, "wb") as f:
        f.write(data)


def tracks_args(case, work):
    """Two audio tracks with languages and titles, a soft subtitle, chapters, a
    cover picture (MP4) or an attachment (MKV), and container metadata."""
    srt = os.path.join(work, "soft.srt")
    with open(srt, "w", encoding="utf-8") as f:
        f.write("1\n00:00:00,100 --> 00:00:00,600\nHello there\n\n")
    meta = os.path.join(work, "chapters.txt")
    with open(meta, "w", encoding="utf-8") as f:
        f.write(";FFMETADATA1\ntitle=Fidelity\n"
                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=One\n"
                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Two\n")
    cover = os.path.join(work, "cover.png")
    run_ffmpeg(["-f", "lavfi", "-i", "color=c=blue:s=64x64", "-frames:v", "1", cover])
    mkv = case.endswith(".mkv")
    a = ["-f", "lavfi", "-i", picture(), "-f", "lavfi", "-i", TONE, "-f", "lavfi", "-i", TONE2,
         "-i", srt, "-f", "ffmetadata", "-i", meta]
    if not mkv:
        a += ["-i", cover]
    a += ["-t", "1", "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:s",
          "-map_metadata", "4", "-map_chapters", "4"]
    a += X264 + ["-pix_fmt", "yuv420p", "-c:a:0", "aac", "-c:a:1", "ac3",
                 "-metadata", "creation_time=2024-05-06T07:08:09.000000Z",
                 "-metadata:s:a:0", "language=eng", "-metadata:s:a:0", "title=Main",
                 "-metadata:s:a:1", "language=ger", "-metadata:s:a:1", "title=Commentary",
                 "-metadata:s:s:0", "language=fre", "-metadata:s:v:0", "language=und"]
    if mkv:
        a += ["-c:s", "srt", "-attach", meta, "-metadata:s:t", "mimetype=text/plain",
              "-metadata:s:t", "filename=notes.txt"]
    else:
        a += ["-map", "5", "-c:s", "mov_text", "-c:v:1", "png", "-disposition:v:1", "attached_pic"]
    return a
def photo_crop(size, name="astronaut"):
    from PIL import Image
    w, h = size
    img = Image.open(photo_path(name)).convert("RGB")
    return img.resize((w, h), Image.BICUBIC)


def exif_orientation(value):
    from PIL import Image
    exif = Image.Exif()
    exif[0x0112] = value
    return exif.tobytes()


def make_formats(opts):
    """Small files of every layout the image loader reads, written aside and renamed."""
    from PIL import Image
    import numpy as np
    os.makedirs(opts.out, exist_ok=True)
    rgb = photo_crop(opts.size)
    w, h = rgb.size
    ramp = np.tile(np.linspace(0, 255, w).astype(np.uint8), (h, 1))
    rgba = rgb.copy()
    rgba.putalpha(Image.fromarray(ramp))
    grey = rgb.convert("L")
    deep = np.tile(np.linspace(0, 65535, w).astype(np.uint16), (h, 1))
    frames = [photo_crop(opts.size, name) for name in ("astronaut", "coffee", "chelsea")]

    def save(name, img, **kw):
        path = os.path.join(opts.out, name)
        tmp = os.path.join(opts.out, f".{os.getpid()}.{name}")
        img.save(tmp, format=kw.pop("format", None), **kw)
        os.replace(tmp, path)

    save("rgb.png", rgb)
    save("rgba.png", rgba)
    save("grey.png", grey)
    save("grey_alpha.png", rgba.convert("LA"))
    save("palette.png", rgb.quantize(64))
    save("grey16.png", Image.fromarray(deep, mode="I;16"))
    save("rgb.jpg", rgb, quality=92)
    save("grey.jpg", grey, quality=92)
    save("progressive.jpg", rgb, quality=92, progressive=True)
    save("exif6.jpg", rgb, quality=92, exif=exif_orientation(6))
    save("exif3.jpg", rgb, quality=92, exif=exif_orientation(3))
    save("still.gif", rgb.quantize(128))
    save("anim.gif", frames[0].quantize(128), save_all=True,
         append_images=[f.quantize(128) for f in frames[1:]], duration=[100, 200, 300], loop=0)
    save("lossy.webp", rgb, quality=90)
    save("exif6.webp", rgb, lossless=True, exif=exif_orientation(6))
    save("lossless.webp", rgb, lossless=True)
    save("alpha.webp", rgba, lossless=True)
    save("anim.webp", frames[0], save_all=True, append_images=frames[1:],
         duration=[100, 200, 300], loop=0, lossless=True)
    save("rgb.bmp", rgb)
    save("rgb.tga", rgb)
    save("rle.tga", rgb, compression="tga_rle")
    save("grey.pgm", grey)
    save("rgb.ppm", rgb)


def main(argv):
    if argv and argv[0] == "kinds":
        print("\n".join(sorted(list(KINDS) + ["tracks.mp4", "tracks.mkv"])))
        return 0
    if argv and argv[0] == "kind":
        if len(argv) != 3:
            raise Failure("usage: make_fixtures.py kind CASE OUT")
        make_kind(argv[1], argv[2])
        return 0
    p = argparse.ArgumentParser(description="Test pictures and clips with a burned-in subtitle.")
    sub = p.add_subparsers(dest="kind", required=True)
    q = sub.add_parser("formats")
    q.add_argument("out")
    q.add_argument("--size", type=parse_size, default=parse_size("48x32"))
    for kind, size in (("image", "1280x720"), ("clip", "640x360")):
        q = sub.add_parser(kind)
        q.add_argument("out")
        q.add_argument("--clean")
        q.add_argument("--photo", default="astronaut")
        q.add_argument("--size", type=parse_size, default=parse_size(size))
        q.add_argument("--style", choices=sorted(STYLES), default="white")
        q.add_argument("--text")
        if kind == "clip":
            q.add_argument("--seconds", type=float, default=2.0)
            q.add_argument("--fps", type=int, default=10)
            q.add_argument("--audio", action="store_true")
    opts = p.parse_args(argv)
    if opts.kind == "formats":
        make_formats(opts)
        return 0
    if opts.kind == "clip" and (opts.seconds <= 0 or opts.fps <= 0):
        raise Failure("--seconds and --fps must be positive")
    if opts.kind == "clip" and (opts.size[0] % 2 or opts.size[1] % 2):
        raise Failure("clip sizes must be even (yuv420p)")

    text = opts.text
    if text is None:
        text = DEFAULT_TWO_LINES if opts.style == "two_lines" else DEFAULT_TEXTS.get(opts.style, DEFAULT_TEXT)
    elif opts.style == "two_lines" and "\n" not in text and "\\n" not in text:
        words = text.split()
        half = (len(words) + 1) // 2
        text = " ".join(words[:half]) + "\n" + " ".join(words[half:])
    text = STYLE_PREFIX.get(opts.style, "") + text.replace("\\n", "\n")

    work = tempfile.mkdtemp(prefix="zv_fixture_")
    try:
        srt = os.path.join(work, "sub.srt")
        write_srt(srt, text, getattr(opts, "seconds", 1))
        (make_image if opts.kind == "image" else make_clip)(opts, srt)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Failure as e:
        print(f"make_fixtures.py: {e}", file=sys.stderr)
        sys.exit(1)
