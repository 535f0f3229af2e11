// Small video clips made with the ffmpeg tool at test time, and ffprobe-based
// looks at what the pipeline wrote. Clips are cached in the working directory
// (the build's tests folder) and appear atomically, so test processes running
// side by side can share them.
#ifndef ZV_TEST_VIDEO_CLIPS_H
#define ZV_TEST_VIDEO_CLIPS_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

namespace vclip {

inline bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), (std::streamsize)data.size());
}

// Standard output of a shell command.
inline std::string capture(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Cached in the build tree, wherever the test program is started from.
inline std::string clip_dir() {
    std::string d = ZV_BUILD_DIR "/tests/video_clips";
    mkdir(d.c_str(), 0755);
    return d;
}

// `args` are everything of the ffmpeg command line but the output name; the
// name's extension picks the container unless args force one.
inline std::string clip(const std::string &name, const std::string &args) {
    std::string path = clip_dir() + "/" + name;
    if (exists(path)) return path;
    std::string tmp = clip_dir() + "/tmp" + std::to_string(getpid()) + "-" + name;
    std::string cmd = "ffmpeg -nostdin -v error -y " + args + " '" + tmp + "' && mv -f '" + tmp +
                      "' '" + path + "'";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return path;
}

// A clip derived from another by a byte-level edit (truncation, damage).
template <class Edit>
std::string derived(const std::string &name, const std::string &from, Edit edit) {
    std::string path = clip_dir() + "/" + name;
    if (exists(path)) return path;
    std::string data = read_file(from);
    edit(data);
    std::string tmp = clip_dir() + "/tmp" + std::to_string(getpid()) + "-" + name;
    write_file(tmp, data);
    rename(tmp.c_str(), path.c_str());
    return path;
}

inline const char *lavfi_video(int w = 320, int h = 180) {
    static thread_local char buf[128];
    snprintf(buf, sizeof buf, "-f lavfi -i testsrc2=s=%dx%d:r=10", w, h);
    return buf;
}

// ---- clips used by several tests ----

// 2 s at 10 fps, no B-frames: 20 frames with pts 0..19 (time base 1/10240).
inline std::string plain_clip() {
    return clip("plain.mp4", std::string(lavfi_video()) + " -t 2 -c:v libx264 -bf 0 -pix_fmt yuv420p");
}

inline std::string audio_clip() {
    return clip("audio.mp4", std::string(lavfi_video()) +
                                 " -f lavfi -i sine=f=440:r=44100 -t 2 -c:v libx264 -bf 0"
                                 " -pix_fmt yuv420p -c:a aac -b:a 64k -shortest");
}

// Long enough to be cancelled mid-way by another thread.
inline std::string long_clip() {
    return clip("long.mp4", std::string(lavfi_video()) + " -t 8 -c:v libx264 -bf 0 -pix_fmt yuv420p");
}

// ---- looks at files ----

typedef std::map<std::string, std::string> fields;

// One record per stream, with index, codec_type, codec_name, channels,
// extradata_size, avg_frame_rate, sample_aspect_ratio and duration.
inline std::vector<fields> streams(const std::string &path) {
    std::string out = capture("ffprobe -v error -show_entries "
                              "stream=index,codec_type,codec_name,channels,extradata_size,"
                              "avg_frame_rate,sample_aspect_ratio,duration "
                              "-of compact=p=0 '" + path + "' 2>/dev/null");
    std::vector<fields> v;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        fields f;
        std::istringstream items(line);
        std::string kv;
        while (std::getline(items, kv, '|')) {
            size_t eq = kv.find('=');
            if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        v.push_back(f);
    }
    return v;
}

// Packets of one stream ("v:0", "a:0", "1"...); -1 when ffprobe cannot read the file.
inline int packets(const std::string &path, const std::string &sel) {
    std::string out = capture("ffprobe -v error -select_streams " + sel +
                              " -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
                              path + "' 2>/dev/null");
    return out.empty() ? -1 : atoi(out.c_str());
}

// Frames the decoder delivers for the first video stream; -1 when unreadable.
inline int decoded_frames(const std::string &path) {
    std::string out = capture("ffprobe -v error -select_streams v:0 -count_frames "
                              "-show_entries stream=nb_read_frames -of csv=p=0 '" +
                              path + "' 2>/dev/null");
    return out.empty() ? -1 : atoi(out.c_str());
}

// Every frame of the first video stream as RGB24, back to back.
inline std::string decode_rgb(const std::string &path) {
    return capture("ffmpeg -nostdin -v error -i '" + path +
                   "' -map 0:v:0 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
}

// The MP4 index is written with the trailer; without it there is no "moov" box.
// Names in a folder other than . and .., sorted: what a job left there.
inline std::vector<std::string> dir_names(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline bool has_trailer(const std::string &path) {
    return read_file(path).find("moov") != std::string::npos;
}

// Scratch folders live until the test program ends.
using zvt::temp_dir;

}  // namespace vclip

#endif  // ZV_TEST_VIDEO_CLIPS_H
