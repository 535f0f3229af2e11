// Untrusted image files and failing disks: damaged and oversized files are
// refused with a clear message and nothing at the output path; sizes are
// checked against the limits before allocation; a write that fails at any
// point leaves the output as it was and no temporary file; content sniffing.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include "det_helpers.h"
#include "image_codec.h"

namespace {

using zvt::read_file;
using zvt::write_file;

// Takes ints because values such as 0xff do not fit a signed char in a braced list. Appending one
// by one keeps zero bytes, which would end a string built from a C literal.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back((char)b);
    return s;
}

// A GIF of 35 bytes whose screen claims 23000 x 23000 pixels.
std::string huge_gif() {
    // The sizes are little-endian: 0xd8 + 0x59 * 256 = 216 + 22784 = 23000. Decoded to RGB that
    // would be about 1.6 GB from 35 bytes, so the refusal has to come from the declared size and
    // not from the amount of data.
    std::string g = "GIF89a";
    g += bytes({0xd8, 0x59, 0xd8, 0x59, 0x80, 0, 0});           // 23000 x 23000, 2-colour table
    g += bytes({0, 0, 0, 255, 255, 255});                        // the table
    g += bytes({',', 0, 0, 0, 0, 0xd8, 0x59, 0xd8, 0x59, 0});    // one frame, as large
    g += bytes({2, 2, 0x44, 0x01, 0, ';'});                      // LZW data, end
    return g;
}

// The size is set first because zv_image_alloc is given only the frame count and reads the rest
// from the image. EXPECT is used since ASSERT needs a function that returns void.
zv_image pattern(int w, int h) {
    zv_image im;
    im.width = w;
    im.height = h;
    EXPECT_EQ(zv_image_alloc(&im, 1, false, nullptr, 0), 0);
    for (size_t i = 0; i < im.frame_pixels() * 3; i++) im.rgb.get()[i] = (uint8_t)((i * 7919u) >> 3);
    return im;
}

// encoded() leaves its file in dir_ as well as returning the bytes, and some tests call it just
// for that file. strays() counts whatever else is in the folder, so a test using it must clear
// away its earlier files first.
class Hostile : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = zvt::temp_dir("hostile"); }
    void TearDown() override { zvt::remove_tree(dir_); }
    std::string path(const std::string &n) const { return dir_ + "/" + n; }
    std::string encoded(const char *name, const zv_image &im) {
        EXPECT_EQ(zv_save_image(path(name).c_str(), im, err, sizeof err), 0) << err;
        return read_file(path(name));
    }
    // Files in the folder other than `keep`.
    int strays(const std::string &keep) const {
        int n = 0;
        for (const auto &e : std::filesystem::directory_iterator(dir_))
            if (e.path().filename() != keep) n++;
        return n;
    }
    std::string dir_;
    char err[512] = {0};
};

TEST_F(Hostile, DamagedAndOversizedFilesAreRefusedWithTheirReason) {
    const std::string png = encoded("ok.png", pattern(64, 48));
    const std::string jpg = encoded("ok.jpg", pattern(64, 48));
    // The reasons are fragments, since a decoder's own wording may follow the prefix. "header.png"
    // keeps the 8-byte signature and the 25-byte IHDR chunk, then stops inside the next chunk's
    // header. "cut.webp" announces 32 bytes after its size field but ends at 16 in all.
    const struct {
        const char *name;
        std::string data;
        const char *reason;
    } cases[] = {
        {"dht.jpg", bytes({0xff, 0xd8, 0xff, 0xc4, 0x00, 0x13, 0x00, 0xff, 0xff}), "jpeg: "},
        {"huge.gif", huge_gif(), "image is 23000 x 23000 pixels, over the limit of 16384 a side"},
        {"cut.png", png.substr(0, png.size() / 2), "png: "},
        {"header.png", png.substr(0, 40), "png: "},
        {"cut.jpg", jpg.substr(0, jpg.size() * 2 / 3), "jpeg: Premature end of JPEG file"},
        {"empty.png", "", "not an image file"},
        {"psd.png", "8BPS" + std::string(40, '\1'), "PSD images are not supported"},
        {"hdr.png", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8 +X 8\n", "Radiance HDR images are not supported"},
        {"cut.webp", std::string("RIFF\x20\0\0\0WEBPVP8 ", 16), "webp: "},
        {"text.png", "hello, I am not a picture\n", "not an image file"},
    };
    // Guards the helper itself: a byte added or lost would turn the case into another kind of
    // damage.
    ASSERT_EQ(huge_gif().size(), 35u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path(c.name), c.data);
        // A new image per case, so the check that rgb is empty speaks of this load and not of an
        // earlier one.
        zv_image im;
        ASSERT_EQ(zv_load_image(path(c.name).c_str(), zv_image_limits{}, &im, err, sizeof err), -1);
        const std::string msg = err;
        // rfind with position 0 tests for a prefix, so the message has to start with the path and
        // not merely contain it.
        EXPECT_EQ(msg.rfind("image load failed: " + path(c.name) + " (", 0), 0u) << msg;
        EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
        EXPECT_FALSE(im.rgb);
    }
}

TEST_F(Hostile, DeclaredSizesAreCheckedAgainstTheLimits) {
    encoded("wide.png", pattern(64, 32));
    encoded("wide.bmp", pattern(64, 32));
    encoded("wide.webp", pattern(64, 32));
    encoded("wide.jpg", pattern(64, 32));
    // The picture is 64 x 32 = 2048 pixels. Limits equal to its size pass, while one less on
    // either the side (63) or the pixel count (2047) refuses it. The last row leaves ample room on
    // both.
    const struct {
        int64_t side, pixels;
        bool ok;
    } limits[] = {{64, 2048, true}, {63, 2048, false}, {64, 2047, false}, {16384, 128000000, true}};
    for (const char *name : {"wide.png", "wide.bmp", "wide.webp", "wide.jpg"})
        for (const auto &l : limits) {
            SCOPED_TRACE(std::string(name) + " side " + std::to_string(l.side) + " pixels " +
                         std::to_string(l.pixels));
            zv_image_limits lim;
            lim.max_side = l.side;
            lim.max_pixels = l.pixels;
            zv_image im;
            const int rc = zv_load_image(path(name).c_str(), lim, &im, err, sizeof err);
            EXPECT_EQ(rc, l.ok ? 0 : -1) << err;
            if (!l.ok) {
                // The message quotes both limits, whichever of them was exceeded.
                EXPECT_NE(std::string(err).find("image is 64 x 32 pixels, over the limit of " +
                                                std::to_string(l.side) + " a side and " +
                                                std::to_string(l.pixels) + " pixels"),
                          std::string::npos)
                    << err;
            }
        }
}

TEST_F(Hostile, AnimationsCountEveryFrameAgainstTheLimit) {
    zv_image a;
    a.width = 20;
    a.height = 10;
    ASSERT_EQ(zv_image_alloc(&a, 4, false, err, sizeof err), 0);
    // Distinct frames: an encoder may merge equal ones.
    for (int f = 0; f < 4; f++) memset(a.frame_rgb(f), 40 + 50 * f, a.frame_pixels() * 3);
    // A delay for each of the four frames, allocated to the frame count given to zv_image_alloc.
    a.delay_ms = heap_alloc<int32_t>(4);
    for (int f = 0; f < 4; f++) a.delay_ms.get()[f] = 50;
    for (const char *name : {"a.gif", "a.webp"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(zv_save_image(path(name).c_str(), a, err, sizeof err), 0) << err;
        zv_image_limits lim;
        // Four frames of 20 x 10 make 800 pixels. A single frame of 200 is far below the limit, so
        // 799 can fail only if the frames are added up.
        lim.max_total_pixels = 799;
        zv_image im;
        EXPECT_EQ(zv_load_image(path(name).c_str(), lim, &im, err, sizeof err), -1);
        EXPECT_NE(std::string(err).find("animation is 4 frames of 20 x 10 pixels, over the limit of 799"),
                  std::string::npos)
            << err;
        lim.max_total_pixels = 800;
        // Loads into the same object the refused load was given, so a failure must leave the image
        // fit for another try.
        EXPECT_EQ(zv_load_image(path(name).c_str(), lim, &im, err, sizeof err), 0) << err;
        EXPECT_EQ(im.frames, 4);
    }
}

// What sniffing says, whatever the file is called.
TEST_F(Hostile, SniffingLooksAtTheContentOnly) {
    const std::string clip = path("clip.png");
    // "-f mp4" is needed because ffmpeg would otherwise choose the container from the .png name.
    // At 5 frames a second, 0.4 seconds gives 2 frames. The test needs ffmpeg on the PATH.
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=32x24:rate=5:duration=0.4 "
                            "-c:v libx264 -preset ultrafast -f mp4 '" + clip + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // The names contradict the contents on purpose. A PSD counts as an image although the loader
    // refuses it, so sniffing tells the kind of file and not whether it can be loaded. Subtitles,
    // plain text and an empty file are neither kind.
    const struct {
        const char *name;
        std::string data;
        zv_kind kind;
    } cases[] = {
        {"a.mp4", encoded("p.png", pattern(8, 8)), ZV_KIND_IMAGE},
        {"b.mkv", encoded("w.webp", pattern(8, 8)), ZV_KIND_IMAGE},
        {"c.avi", encoded("g.gif", pattern(8, 8)), ZV_KIND_IMAGE},
        {"d.mov", encoded("t.tga", pattern(8, 8)), ZV_KIND_IMAGE},
        {"e.mp4", encoded("b.bmp", pattern(8, 8)), ZV_KIND_IMAGE},
        {"f.mp4", encoded("j.jpg", pattern(8, 8)), ZV_KIND_IMAGE},
        {"g.mp4", "P6\n2 2\n255\n" + std::string(12, '\x7f'), ZV_KIND_IMAGE},
        {"h.mp4", "8BPS" + std::string(40, '\1'), ZV_KIND_IMAGE},
        {"x.png", read_file(clip), ZV_KIND_VIDEO},
        {"y.png", "just some words, not a picture\n", ZV_KIND_UNKNOWN},
        {"z.png", "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n", ZV_KIND_UNKNOWN},
        {"e.png", "", ZV_KIND_UNKNOWN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path(c.name), c.data);
        EXPECT_EQ(zv_sniff(path(c.name).c_str()), c.kind);
    }
    // A path that cannot be read as a file gives the unknown kind; sniffing has no separate error
    // result.
    EXPECT_EQ(zv_sniff(path("missing").c_str()), ZV_KIND_UNKNOWN);
    EXPECT_EQ(zv_sniff(dir_.c_str()), ZV_KIND_UNKNOWN);
}

// Runs the save in a child whose files may grow to `limit` bytes, SIGXFSZ
// ignored so that write() fails with EFBIG; returns the child's message.
std::string save_limited(const std::string &out, const zv_image &im, rlim_t limit, int *rc) {
    // Works in a child because a lowered hard limit cannot be raised again by an ordinary process,
    // and would hamper the tests that follow. If pipe() fails, *rc keeps the caller's value.
    int fds[2];
    if (pipe(fds) != 0) return "pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The default action of SIGXFSZ ends the process, which would hide how the save handles
        // the error.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        char msg[512] = {0};
        const int r = zv_save_image(out.c_str(), im, msg, sizeof msg);
        // The limit applies to regular files and not to pipes, so the message gets through even
        // with a limit of 0.
        if (write(fds[1], msg, strlen(msg)) < 0) _exit(3);
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be flushed twice. The status is 0 for a save that worked, 1 for
        // one that failed and 3 if the message could not be sent.
        _exit(r == 0 ? 0 : 1);
    }
    // Must precede the read loop: while the parent holds a write end itself, read() never reports
    // the end of the data.
    close(fds[1]);
    std::string msg;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained. A child ended by a signal has no exit status and
    // yields -1, which differs from the 1 of an ordinary failed save.
    waitpid(pid, &status, 0);
    *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return msg;
}

TEST_F(Hostile, AFailedWriteLeavesTheOutputAsItWas) {
    const zv_image im = pattern(96, 64);
    for (const char *name : {"out.png", "out.jpg", "out.webp", "out.gif", "out.bmp"}) {
        const size_t full = encoded(name, im).size();
        // Covers a failure at the first byte, just after it, midway, and with one byte missing.
        // The last catches a writer that ignores an error from its final flush.
        for (rlim_t limit : {(rlim_t)0, (rlim_t)1, (rlim_t)(full / 2), (rlim_t)(full - 1)}) {
            SCOPED_TRACE(std::string(name) + " limit " + std::to_string(limit));
            // Restored for each limit, so a round cannot pass or fail because of what the previous
            // one left.
            write_file(path(name), "what was there before");
            int rc = -1;
            const std::string msg = save_limited(path(name), im, limit, &rc);
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(msg, "save failed: " + path(name) + " (File too large)");
            EXPECT_EQ(read_file(path(name)), "what was there before");
            EXPECT_EQ(strays(name), 0) << "a temporary file was left";
        }
        int rc = -1;
        // With exactly the needed size allowed the save must work, which shows that the failures
        // above came from the limit and that no larger file is written on the way.
        save_limited(path(name), im, (rlim_t)full, &rc);
        EXPECT_EQ(rc, 0) << name << ": the exact size fits";
        EXPECT_EQ(read_file(path(name)).size(), full);
        // The next format counts stray files in the same folder, and this output would be one of
        // them.
        std::filesystem::remove(path(name));
    }
}

TEST_F(Hostile, AnOutputThatCannotBeReplacedKeepsItsPlace) {
    const zv_image im = pattern(8, 8);
    // A file cannot be renamed over a directory, so the save fails at its last step, after the
    // data has been written. The temporary file must be gone even then.
    ASSERT_EQ(mkdir(path("taken.png").c_str(), 0755), 0);
    EXPECT_EQ(zv_save_image(path("taken.png").c_str(), im, err, sizeof err), -1);
    EXPECT_EQ(std::string(err), "save failed: " + path("taken.png") + " (Is a directory)");
    EXPECT_EQ(strays("taken.png"), 0);
}

// Written aside and renamed, the file still gets the mode any new file gets.
TEST_F(Hostile, TheWrittenFileFollowsTheUmask) {
    const zv_image im = pattern(8, 8);
    for (mode_t mask : {(mode_t)022, (mode_t)077}) {
        // The mask belongs to the whole process, so it is put back right after the save.
        const mode_t old = umask(mask);
        ASSERT_EQ(zv_save_image(path("m.png").c_str(), im, err, sizeof err), 0) << err;
        umask(old);
        struct stat st;
        ASSERT_EQ(stat(path("m.png").c_str(), &st), 0);
        // Mask 022 gives 0644 and 077 gives 0600. A temporary file made with mkstemp starts as
        // 0600, so the first case would reveal a mode that was never adjusted.
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
        // Removed so that the second mask also applies to a new file and not to a replaced one.
        std::filesystem::remove(path("m.png"));
    }
}

// Through the C API: a refused input leaves no output, and the output name
// is checked before the input is even read.
class HostileJob : public zvt::engine_fixture {};

TEST_F(HostileJob, RefusedFilesLeaveNothingAtTheOutput) {
    // Without a loaded engine the job would stop at "not initialized" and never reach the image
    // file.
    load("det_red.onnx", "lama_color.onnx");
    const std::string dir = zvt::temp_dir("hostile_job");
    // One output path serves all cases, so a file left by any of them would be noticed.
    const std::string out = dir + "/out.png";
    const struct {
        const char *name;
        std::string data;
    } cases[] = {
        {"dht.jpg", bytes({0xff, 0xd8, 0xff, 0xc4, 0x00, 0x13, 0x00, 0xff, 0xff})},
        {"huge.gif", huge_gif()},
        {"notes.png", "some text\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir + "/" + c.name, c.data);
        EXPECT_EQ(zorvane_process_image((dir + "/" + c.name).c_str(), out.c_str()), -1);
        EXPECT_EQ(std::string(zorvane_last_error()).rfind("image load failed: " + dir + "/" + c.name, 0), 0u)
            << zorvane_last_error();
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
    // Both paths are bad here: the input does not exist and the output type is unknown. The error
    // has to name the output, which proves the order of the checks.
    EXPECT_EQ(zorvane_process_image((dir + "/missing.png").c_str(), (dir + "/out.xyz").c_str()), -1);
    EXPECT_EQ(std::string(zorvane_last_error()).rfind("unknown image output type: " + dir + "/out.xyz", 0), 0u)
        << zorvane_last_error();
    zvt::remove_tree(dir);
}

}  // namespace
