// Cue grouping through the frame sink (a fake reader, no networks), line
// joining, text distance and the SRT / WebVTT files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "subtitles.h"
#include "test_util.h"

namespace {

// A clip as the text each frame shows; the fake reader reads it back from the
// frame's first pixel, which holds the frame's index in the script. A text
// stands at a place of its own (its box), and reading at other boxes reads nothing.
struct script {
    std::vector<std::string> frame_text;
    std::vector<int64_t> reads;   // frames the sink gave a full read
    std::vector<int64_t> checks;  // frames it read at boxes
};

// Derives x from the text's hash, so equal texts share a place and different ones normally stand
// apart. Two texts whose hashes agree modulo 1000 would be readable at each other's box. Only x is
// compared.
zv_box box_of(const std::string &text) {
    return zv_box{(int)(std::hash<std::string>()(text) % 1000), 0, 1, 1, 1.0f};
}

const std::string &frame_text(script *s, const uint8_t *rgb, std::vector<int64_t> *log) {
    // The index is split over the first two bytes, low byte first: frame 300 is stored as 44 and
    // 1, and 44 + 256 gives 300 again.
    const int64_t frame = rgb[0] | (rgb[1] << 8);
    log->push_back(frame);
    return s->frame_text[(size_t)frame];
}

// The full read: finds the text wherever it stands and returns its box, or an empty text and no
// boxes. The frame is logged in reads.
int fake_read(void *user, const uint8_t *rgb, int, int, int, std::string *text,
              std::vector<zv_box> *boxes, char *, size_t) {
    script *s = static_cast<script *>(user);
    *text = frame_text(s, rgb, &s->reads);
    boxes->clear();
    if (!text->empty()) boxes->push_back(box_of(*text));
    return 0;
}

// Reads only at the boxes given and logs the frame in checks. If another text has replaced the one
// the boxes came from, the result is empty, so a check can show that a text has gone but not what
// took its place.
int fake_read_at(void *user, const uint8_t *rgb, int, int, int, const std::vector<zv_box> &boxes,
                 std::string *text, char *, size_t) {
    script *s = static_cast<script *>(user);
    const std::string &t = frame_text(s, rgb, &s->checks);
    const zv_box b = box_of(t);
    text->clear();
    for (const zv_box &c : boxes)
        if (!t.empty() && c.x == b.x) *text = t;
    return 0;
}

// Texts by frame: `spans` of (first, last, text), "" elsewhere.
struct span {
    // Both ends are included, and last must be below the frame count given to frames_of.
    int first, last;
    const char *text;
};
std::vector<std::string> frames_of(int n, std::initializer_list<span> spans) {
    std::vector<std::string> t((size_t)n);
    for (const span &s : spans)
        for (int f = s.first; f <= s.last; f++) t[(size_t)f] = s.text;
    return t;
}

// Pushes every frame (40 ms apart) through a sink and returns its cues.
std::vector<zv_timed_cue> run_sink(script &s, int step, bool checks = true) {
    const int w = 4, h = 6;
    zv_subtitle_sink sink;
    char err[256] = {0};
    // A null second reader leaves the sink with full reads only.
    const zv_line_reader reader{fake_read, checks ? fake_read_at : nullptr, &s};
    EXPECT_EQ(zv_sink_open(&sink, w, h, 2, 4, step, reader, err, sizeof err), 0) << err;
    // One buffer is overwritten for every push, so whatever the sink wants to read later it must
    // have copied during the push.
    std::vector<uint8_t> frame((size_t)w * 3 * h, 0);
    for (size_t f = 0; f < s.frame_text.size(); f++) {
        // Only the band (rows 2 and 3) is kept: the index goes there.
        frame[(size_t)w * 3 * 2] = (uint8_t)(f & 255);
        frame[(size_t)w * 3 * 2 + 1] = (uint8_t)(f >> 8);
        EXPECT_EQ(zv_sink_push(&sink, frame.data(), w * 3, (int64_t)f * 40, err, sizeof err), 0)
            << err;
    }
    std::vector<zv_timed_cue> cues;
    // The 40 is the length of the last frame in ms. A cue still showing on frame 32, the last of
    // 33, therefore ends at 33 * 40 = 1320.
    EXPECT_EQ(zv_sink_finish(&sink, 40, &cues, err, sizeof err), 0) << err;
    return cues;
}

struct grouping_case {
    const char *name;
    int frames;
    // A plain function pointer; the lambdas in the table convert to it because they capture
    // nothing.
    std::vector<std::string> (*texts)();
    std::vector<zv_cue> want;  // frame indices
};

const std::vector<grouping_case> &grouping_cases() {
    static const std::vector<grouping_case> cases = {
        {"identical text across frames", 100, [] { return frames_of(100, {{12, 47, "Hello there"}}); },
         {{12, 47, "Hello there"}}},
        {"cue from the first to the last frame", 33, [] { return frames_of(33, {{0, 32, "All along"}}); },
         {{0, 32, "All along"}}},
        {"one-frame slip to other text on a sample",
         100,
         [] {
             // Frame 25 is a sample at steps 1 and 5 but not at 12. Where it is read, the stray
             // text must neither split the cue nor become one of its own.
             auto t = frames_of(100, {{12, 47, "Hello there"}});
             t[25] = "Xq#v!";
             return t;
         },
         {{12, 47, "Hello there"}}},
        {"one-frame slip to nothing on a sample",
         100,
         [] {
             auto t = frames_of(100, {{12, 47, "Hello there"}});
             t[30] = "";
             return t;
         },
         {{12, 47, "Hello there"}}},
        {"small differences keep one cue with the most frequent text",
         60,
         [] {
             auto t = frames_of(60, {{5, 50, "Hello there"}});
             // One wrong character in 11 is a distance of 0.09, which counts as the same text. At
             // step 5 two of the ten samples in the cue carry the slip, so the correct spelling
             // wins by frequency.
             t[10] = t[30] = "Hel1o there";
             return t;
         },
         {{5, 50, "Hello there"}}},
        // A gap as long as the sampling step is always seen.
        {"same text twice with a gap", 100,
         [] { return frames_of(100, {{10, 29, "Again"}, {30 + ZV_MAX_SAMPLE_STEP, 70, "Again"}}); },
         {{10, 29, "Again"}, {30 + ZV_MAX_SAMPLE_STEP, 70, "Again"}}},
        {"two cues back to back", 80, [] { return frames_of(80, {{3, 38, "First one"}, {39, 77, "Second"}}); },
         {{3, 38, "First one"}, {39, 77, "Second"}}},
        {"a one-frame false read in a gap is no cue", 50,
         [] { return frames_of(50, {{20, 20, "grass"}}); }, {}},
        {"two lines", 40, [] { return frames_of(40, {{7, 31, "top line\nbottom line"}}); },
         {{7, 31, "top line\nbottom line"}}},
    };
    return cases;
}

TEST(CueGrouping, FramesExactWhateverTheSampling) {
    for (const grouping_case &c : grouping_cases()) {
        for (int step : {1, 5, 12})
        for (bool checks : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step) +
                         (checks ? ", checks at boxes" : ", full reads only"));
            // Built anew for each run, since the read logs grow as the sink works.
            script s{c.texts(), {}, {}};
            std::vector<zv_timed_cue> cues = run_sink(s, step, checks);
            ASSERT_EQ(cues.size(), c.want.size());
            for (size_t i = 0; i < cues.size(); i++) {
                EXPECT_EQ(cues[i].text, c.want[i].text);
                EXPECT_EQ(cues[i].start_ms, c.want[i].first * 40);
                // The want table holds the last frame showing the text, while a cue ends when that
                // frame does: 12 to 47 becomes 480 to 1920 ms.
                EXPECT_EQ(cues[i].end_ms, (c.want[i].last + 1) * 40);  // the last frame's end
            }
        }
    }
}

TEST(CueGrouping, ReadsFewFramesBetweenSamples) {
    // The five changes are at frames 12, 48, 90, 151 and 171. Only the one at 151 goes straight
    // from one text to another.
    const auto texts = frames_of(200, {{12, 47, "Hello there"}, {90, 150, "Bye"}, {151, 170, "Hi"}});
    for (bool checks : {false, true}) {
        script s{texts, {}, {}};
        run_sink(s, 10, checks);
        // 20 samples and the last frame, and log2(10) rounded up for each of the
        // five changes; a checked frame may be checked against both neighbours.
        EXPECT_LE(s.reads.size() + s.checks.size() / 2, 21u + 5u * 4u);
        // With checks, only the change between two cues may need full reads.
        if (checks) {
            // 21 full reads for the samples and the last frame, and up to 4 to search the ten
            // frames around the change from "Bye" to "Hi".
            EXPECT_LE(s.reads.size(), 21u + 4u);
        }
        // Sorted first because adjacent_find only sees neighbouring duplicates, and the search
        // between samples need not read frames in order. Repeated checks at boxes are allowed.
        std::sort(s.reads.begin(), s.reads.end());
        EXPECT_EQ(std::adjacent_find(s.reads.begin(), s.reads.end()), s.reads.end())
            << "a frame was read twice";
    }
}

TEST(CueGrouping, EmptyVideoAndBadBand) {
    zv_subtitle_sink sink;
    char err[256] = {0};
    // The null user pointer is never used, as no frame is pushed and so nothing is read.
    const zv_line_reader reader{fake_read, nullptr, nullptr};
    ASSERT_EQ(zv_sink_open(&sink, 8, 8, 0, 0, 5, reader, err, sizeof err), 0);
    // Starts with a stale cue to show that finish replaces the list instead of adding to it.
    std::vector<zv_timed_cue> cues{{1, 2, "x"}};
    EXPECT_EQ(zv_sink_finish(&sink, 40, &cues, err, sizeof err), 0);
    EXPECT_TRUE(cues.empty());
    // Rows 6 to 9 run past the height of 8, and 4 to 4 below is an empty band. Both are refused,
    // although 0 to 0 was accepted above.
    EXPECT_EQ(zv_sink_open(&sink, 8, 8, 6, 9, 5, reader, err, sizeof err), -1);
    EXPECT_EQ(zv_sink_open(&sink, 8, 8, 4, 4, 5, reader, err, sizeof err), -1);
}

TEST(CueGrouping, ReadFailureStopsThePush) {
    zv_subtitle_sink sink;
    char err[256] = {0};
    auto failing = [](void *, const uint8_t *, int, int, int, std::string *, std::vector<zv_box> *,
                      char *e, size_t n) {
        zv_format(e, n, "reader broke");
        return -1;
    };
    ASSERT_EQ(zv_sink_open(&sink, 8, 8, 0, 0, 5, zv_line_reader{failing, nullptr, nullptr}, err,
                           sizeof err), 0);
    std::vector<uint8_t> frame(8 * 8 * 3, 0);
    // The first frame is already read during its own push, so the failure shows at once, with the
    // reader's message passed on unchanged.
    EXPECT_EQ(zv_sink_push(&sink, frame.data(), 24, 0, err, sizeof err), -1);
    EXPECT_STREQ(err, "reader broke");
}

TEST(TextDistance, CodePointsAndWhitespace) {
    // The distance is the number of single-character edits divided by the length of the longer
    // text: kitten to sitting takes 3 edits over 7 characters. Runs of whitespace count as one
    // space, and those at the ends are ignored. Two empty texts give 0.
    struct {
        const char *a, *b;
        double want;
    } cases[] = {
        {"", "", 0.0},
        {"abc", "abc", 0.0},
        {" a  b\n", "a b", 0.0},
        {"我们", "我门", 0.5},  // one of two characters, not bytes
        {"abcd", "abed", 0.25},
        {"abc", "", 1.0},
        {"kitten", "sitting", 3.0 / 7.0},
    };
    for (const auto &c : cases) EXPECT_DOUBLE_EQ(zv_text_distance(c.a, c.b), c.want) << c.a << " | " << c.b;
    EXPECT_FALSE(zv_same_text("", "a"));
    EXPECT_TRUE(zv_same_text("Hello there", "Hel1o there"));
    // Short texts differ quickly: 3 edits over 4 characters is 0.75.
    EXPECT_FALSE(zv_same_text("Yes.", "No."));
}

// The step is a fifth of the frame rate, so 25 gives 5 and 60 gives 12. For 240 it would be 48 and
// is capped; 2 fps, and a rate of 0, give the minimum of 1.
TEST(SampleStep, AboutFiveReadsASecond) {
    EXPECT_EQ(zv_sample_step(25.0), 5);
    EXPECT_EQ(zv_sample_step(60.0), 12);
    EXPECT_EQ(zv_sample_step(240.0), (int)ZV_MAX_SAMPLE_STEP);
    EXPECT_EQ(zv_sample_step(2.0), 1);
    EXPECT_EQ(zv_sample_step(0.0), 1);
}

TEST(JoinLines, RowsLeftToRightLinesTopToBottom) {
    // The first two boxes cover rows 400 to 420 and 402 to 420, so they form one line although
    // their tops differ, ordered by x: 100 before 300. The third starts at 440 and opens a new
    // line.
    const zv_box boxes[] = {{300, 400, 100, 20, 1}, {100, 402, 150, 18, 1}, {120, 440, 200, 20, 1},
                            {10, 10, 50, 20, 1}};
    const char *texts[] = {"world", "hello", "second", "logo"};
    const bool keep[] = {true, true, true, false};
    EXPECT_EQ(zv_join_lines(boxes, texts, keep, 4), "hello world\nsecond");
    // A null keep array keeps every box, so the logo at the top comes first.
    EXPECT_EQ(zv_join_lines(boxes, texts, nullptr, 4), "logo\nhello world\nsecond");
    EXPECT_EQ(zv_join_lines(boxes, texts, keep, 0), "");
}

TEST(SubtitleFiles, SrtAndWebVtt) {
    // 3723004 ms is 1 h, 2 min, 3 s and 4 ms. Hours are padded to two digits but grow when needed,
    // as the 100 hours show.
    const std::vector<zv_timed_cue> cues = {
        {1000, 2500, "First <i>line</i> & more"},
        {3723004, 3725000, "我们明天见\nSee you tomorrow"},  // past one hour
        {360000000, 360001000, "Long"},                     // 100 hours
    };
    EXPECT_EQ(zv_format_subtitles(cues, ZV_SUB_SRT),
              "1\n00:00:01,000 --> 00:00:02,500\nFirst <i>line</i> & more\n\n"
              "2\n01:02:03,004 --> 01:02:05,000\n我们明天见\nSee you tomorrow\n\n"
              "3\n100:00:00,000 --> 100:00:01,000\nLong\n\n");
    // WebVTT cues carry no numbers, and &, < and > in the text are escaped, where SRT keeps them
    // as they are.
    EXPECT_EQ(zv_format_subtitles(cues, ZV_SUB_VTT),
              "WEBVTT\n\n"
              "00:00:01.000 --> 00:00:02.500\nFirst &lt;i&gt;line&lt;/i&gt; &amp; more\n\n"
              "01:02:03.004 --> 01:02:05.000\n我们明天见\nSee you tomorrow\n\n"
              "100:00:00.000 --> 100:00:01.000\nLong\n\n");
}

TEST(SubtitleFiles, WrittenByExtensionEmptyIsValid) {
    const std::string dir = zvt::temp_dir("subs");
    char err[256] = {0};
    const std::vector<zv_timed_cue> none;
    ASSERT_EQ(zv_write_subtitles((dir + "/a.srt").c_str(), none, err, sizeof err), 0) << err;
    // The upper-case extension must select WebVTT too. With no cues that still means a header,
    // while an SRT file is left with no bytes.
    ASSERT_EQ(zv_write_subtitles((dir + "/a.VTT").c_str(), none, err, sizeof err), 0) << err;
    EXPECT_EQ(zvt::read_file(dir + "/a.srt"), "");
    EXPECT_EQ(zvt::read_file(dir + "/a.VTT"), "WEBVTT\n\n");
    const std::vector<zv_timed_cue> one = {{0, 40, "x"}};
    ASSERT_EQ(zv_write_subtitles((dir + "/b.vtt").c_str(), one, err, sizeof err), 0) << err;
    EXPECT_EQ(zvt::read_file(dir + "/b.vtt"), "WEBVTT\n\n00:00:00.000 --> 00:00:00.040\nx\n\n");
    // The folder does not exist, so the file cannot be opened; the writer has to report that
    // rather than create the path.
    EXPECT_EQ(zv_write_subtitles((dir + "/no/such/dir.srt").c_str(), one, err, sizeof err), -1);
    EXPECT_NE(strstr(err, "cannot write"), nullptr) << err;
}

}  // namespace
