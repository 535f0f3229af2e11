// The recognition network through the C interface: optional at init, text in
// the detection JSON, and subtitles read from a short clip with known cues.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "subtitles.h"
#include "test_util.h"
#include "video_clips.h"
#include "zorvane.h"

namespace {

const std::string k_models = ZV_MODELS_DIR;

// Both files have to be readable. A network without its character list makes init fail, so a
// folder holding only one of the two counts as having no recognizer and the tests are skipped.
bool have_recognizer() {
    return access((k_models + "/" + ZV_RECOGNIZE_FILE).c_str(), R_OK) == 0 &&
           access((k_models + "/" + ZV_RECOGNIZE_KEYS_FILE).c_str(), R_OK) == 0;
}

// A model folder holding the named files of the real one.
std::string folder_with(const std::vector<std::string> &files) {
    const std::string d = zvt::temp_dir("recmodels");
    // The real files are linked, not copied, and a file left out of the list is simply absent from
    // the folder. EXPECT is used because ASSERT needs a function returning void.
    for (const std::string &f : files)
        EXPECT_EQ(symlink((k_models + "/" + f).c_str(), (d + "/" + f).c_str()), 0) << f;
    return d;
}

// 3 s at 10 fps over a slowly panned photo, two cues with a gap.
const char *const k_srt =
    "1\n00:00:00,300 --> 00:00:01,200\nWhere were you last night?\n\n"
    "2\n00:00:01,800 --> 00:00:02,700\nI was at home.\n\n";

std::string subtitled_clip() {
    const std::string srt = vclip::clip_dir() + "/recognize_cues.srt";
    // An existing cue file is kept as it is, so an edit to k_srt has no effect until the old file
    // is removed or the name changes.
    if (!vclip::exists(srt)) vclip::write_file(srt, k_srt);
    // At 10 fps a frame lasts 100 ms, so the cue times fall on frame boundaries: frames 3 to 11
    // and 18 to 26 of 30. The crop moves 2 pixels a frame and reaches x = 58 on the last one,
    // within the 60 pixels that a 700 wide picture leaves around a 640 wide crop.
    return vclip::clip(
        "recognize_cues.mp4",
        "-loop 1 -framerate 10 -i /usr/lib/python3/dist-packages/skimage/data/coffee.png -vf "
        "\"scale=700:-2,crop=640:360:x='t*20':y=0,format=rgb24,subtitles=filename=" + srt +
            ":force_style='FontName=DejaVu Sans,FontSize=24,Outline=2'\" -t 3 -r 10 "
            "-c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p");
}

// Frame n of a clip as a PNG.
bool grab_frame(const std::string &clip, int n, const std::string &png) {
    // The select filter counts frames from 0. The inner single quotes keep the comma in eq(n,N)
    // from ending the filter.
    const std::string cmd = "ffmpeg -nostdin -v error -y -i " + clip + " -vf \"select='eq(n," +
                            std::to_string(n) + ")'\" -frames:v 1 " + png;
    return system(cmd.c_str()) == 0;
}

// Times are in seconds.
struct cue {
    double start, end;
    std::string text;
};

// Searches for the arrow of each time line, so SRT cue numbers and the WebVTT header are passed
// over without being parsed. Times must use a comma before the milliseconds; at the first time
// line that does not parse, the cues read so far are returned.
std::vector<cue> read_srt(const std::string &text) {
    std::vector<cue> out;
    size_t pos = 0;
    while ((pos = text.find(" --> ", pos)) != std::string::npos) {
        int h1, m1, s1, ms1, h2, m2, s2, ms2;
        // Steps back from the arrow to the start of its line, or to the start of the text if no
        // newline comes before it.
        const size_t line = text.rfind('\n', pos) == std::string::npos ? 0 : text.rfind('\n', pos) + 1;
        if (sscanf(text.c_str() + line, "%d:%d:%d,%d --> %d:%d:%d,%d", &h1, &m1, &s1, &ms1, &h2,
                   &m2, &s2, &ms2) != 8)
            break;
        const size_t body = text.find('\n', pos) + 1;
        // The text runs up to the blank line and may span several lines. Without a blank line, end
        // is npos: the rest of the file becomes the text and the next search ends the loop.
        const size_t end = text.find("\n\n", body);
        out.push_back(cue{h1 * 3600 + m1 * 60 + s1 + ms1 / 1000.0, h2 * 3600 + m2 * 60 + s2 + ms2 / 1000.0,
                          text.substr(body, end - body)});
        pos = end;
    }
    return out;
}

// Compares cues with the two in k_srt. A failed count check returns from this helper only; the
// calling test goes on.
void expect_truth(const std::string &srt_text) {
    const std::vector<cue> want = {{0.3, 1.2, "Where were you last night?"}, {1.8, 2.7, "I was at home."}};
    const std::vector<cue> got = read_srt(srt_text);
    // Has to stop here on a mismatch, since the loop indexes want by the size of got.
    ASSERT_EQ(got.size(), want.size()) << srt_text;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_NEAR(got[i].start, want[i].start, 0.101) << got[i].text;  // within a frame
        EXPECT_NEAR(got[i].end, want[i].end, 0.101) << got[i].text;
        EXPECT_LE(zv_text_distance(got[i].text, want[i].text), 0.1) << got[i].text;
    }
}

class Recognizer : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still runs, so cleanup is
        // also called without an init before it.
        if (!have_recognizer()) GTEST_SKIP() << "no recognition network in " << k_models;
    }
    void TearDown() override { zorvane_cleanup(); }
};

TEST_F(Recognizer, MissingNetworkLeavesTheRestWorking) {
    const std::string clip = subtitled_clip();
    ASSERT_EQ(zorvane_init(folder_with({ZV_DETECT_FILE, ZV_FILL_FILE}).c_str()), 0)
        << zorvane_last_error();
    const std::string dir = zvt::temp_dir("recout");
    EXPECT_EQ(zorvane_extract_subtitles(clip.c_str(), (dir + "/a.srt").c_str()), -1);
    EXPECT_NE(strstr(zorvane_last_error(), "no recognition network loaded"), nullptr)
        << zorvane_last_error();
    EXPECT_EQ(zorvane_process_video_subtitles(clip.c_str(), (dir + "/a.mp4").c_str(),
                                              (dir + "/a.srt").c_str(), 0, 100),
              -1);
    EXPECT_NE(strstr(zorvane_last_error(), "no recognition network loaded"), nullptr);
    // The refused calls must not leave a subtitle file behind.
    EXPECT_FALSE(vclip::exists(dir + "/a.srt"));
    // Detection and cleaning as before: boxes without text.
    const std::string frame = dir + "/f.png";
    // Frame 5 is at 0.5 s, inside the first cue, so the detector has a line to find.
    ASSERT_TRUE(grab_frame(clip, 5, frame));
    const char *json = zorvane_detect(frame.c_str());
    ASSERT_NE(json, nullptr) << zorvane_last_error();
    EXPECT_NE(strstr(json, "\"conf\""), nullptr) << json;
    EXPECT_EQ(strstr(json, "\"text\""), nullptr) << json;
    EXPECT_EQ(zorvane_process_image(frame.c_str(), (dir + "/clean.png").c_str()), 0)
        << zorvane_last_error();
}

TEST_F(Recognizer, NetworkWithoutItsCharacterListFailsInit) {
    // The one file left out is the character list, and the error has to name it.
    EXPECT_EQ(zorvane_init(folder_with({ZV_DETECT_FILE, ZV_FILL_FILE, ZV_RECOGNIZE_FILE}).c_str()), -1);
    EXPECT_NE(strstr(zorvane_last_error(), ZV_RECOGNIZE_KEYS_FILE), nullptr) << zorvane_last_error();
}

TEST_F(Recognizer, ClipCuesExactToAFrameOnePassOrTwo) {
    const std::string clip = subtitled_clip();
    ASSERT_EQ(zorvane_init(k_models.c_str()), 0) << zorvane_last_error();
    const std::string dir = zvt::temp_dir("recout");

    ASSERT_EQ(zorvane_extract_subtitles(clip.c_str(), (dir + "/a.srt").c_str()), 0)
        << zorvane_last_error();
    expect_truth(zvt::read_file(dir + "/a.srt"));

    // The band of the bottom third reads the same; WebVTT by the name.
    ASSERT_EQ(zorvane_extract_subtitles_region(clip.c_str(), (dir + "/b.vtt").c_str(), 66, 100), 0)
        << zorvane_last_error();
    std::string vtt = zvt::read_file(dir + "/b.vtt");
    EXPECT_EQ(vtt.compare(0, 8, "WEBVTT\n\n"), 0) << vtt;
    // Searching the whole file works only because neither cue text contains a comma.
    EXPECT_EQ(vtt.find(','), std::string::npos) << "WebVTT times use '.'";
    // Turns the WebVTT times into the form read_srt parses. Only a '.' between two digits is
    // changed, so 00:00:01.200 becomes 00:00:01,200 while the full stop of "home." stays.
    for (char &c : vtt)
        if (c == '.' && &c > &vtt[0] && isdigit((unsigned char)(&c)[-1]) && isdigit((unsigned char)(&c)[1])) c = ',';
    expect_truth(vtt);

    // A band without the subtitles: an empty but valid file.
    ASSERT_EQ(zorvane_extract_subtitles_region(clip.c_str(), (dir + "/c.srt").c_str(), 0, 30), 0)
        << zorvane_last_error();
    EXPECT_EQ(zvt::read_file(dir + "/c.srt"), "");

    // The clean writes the same subtitles in the same pass.
    ASSERT_EQ(zorvane_process_video_subtitles(clip.c_str(), (dir + "/d.mp4").c_str(),
                                              (dir + "/d.srt").c_str(), 0, 100),
              0)
        << zorvane_last_error();
    EXPECT_TRUE(vclip::exists(dir + "/d.mp4"));
    // Compared byte for byte, so times and texts must both agree with the extraction-only run.
    EXPECT_EQ(zvt::read_file(dir + "/d.srt"), zvt::read_file(dir + "/a.srt"));
}

TEST_F(Recognizer, DetectCarriesTextAndConfirmationDropsNonText) {
    const std::string clip = subtitled_clip();
    ASSERT_EQ(zorvane_init(k_models.c_str()), 0) << zorvane_last_error();
    const std::string dir = zvt::temp_dir("recout");
    const std::string frame = dir + "/f.png";
    ASSERT_TRUE(grab_frame(clip, 5, frame));
    const char *boxes = zorvane_detect(frame.c_str());
    ASSERT_NE(boxes, nullptr) << zorvane_last_error();
    const std::string json = boxes;
    // The five keys first, then the text.
    EXPECT_NE(json.find("\"conf\":"), std::string::npos) << json;
    // The leading comma in the search shows that the text key follows another key of its object.
    const size_t text = json.find(",\"text\":\"");
    ASSERT_NE(text, std::string::npos) << json;
    EXPECT_LT(json.find("\"conf\":"), text);
    EXPECT_NE(json.find("last night"), std::string::npos) << json;

    // A patterned wallpaper: detection alone takes some of it for text, and
    // the confirmation drops those boxes.
    const std::string pattern = dir + "/p.png";
    ASSERT_EQ(system(("ffmpeg -nostdin -v error -y -i /usr/share/backgrounds/gnome/truchet-d.webp "
                      "-vf scale=1280:720 -frames:v 1 " + pattern).c_str()), 0);
    ASSERT_EQ(zorvane_set_option("confirm", "0"), 0);
    // Copied into a string before the next detect call, so the comparison does not depend on how
    // long the returned pointer stays valid.
    const std::string all = zorvane_detect(pattern.c_str());
    ASSERT_EQ(zorvane_set_option("confirm", "1"), 0);
    const std::string kept = zorvane_detect(pattern.c_str());
    // Without a false box to begin with, the size comparison below would prove nothing.
    EXPECT_NE(all, "[]") << "the photo no longer fools the detector; pick another";
    // Compares the length of the JSON, not a count of boxes: some boxes must go, but not
    // necessarily all of them.
    EXPECT_LT(kept.size(), all.size()) << kept;
    // Values that are not accepted must be reported as -1: a word for the switch, and a threshold
    // above 1.
    EXPECT_EQ(zorvane_set_option("confirm", "yes"), -1);
    EXPECT_EQ(zorvane_set_option("confirm_threshold", "1.5"), -1);
}

}  // namespace
