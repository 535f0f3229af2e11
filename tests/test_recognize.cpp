// Recognition without the network: the character list, greedy CTC decoding,
// crop sizes and the confirmation rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recognize.h"
#include "test_util.h"

namespace {

// Writes the bytes to a temporary key file and loads it. A caller that expects a refusal must pass
// rc and judge it there; without rc a failed load counts as a test failure, though the charset is
// still returned.
zv_charset charset_from(const std::string &bytes, int *rc = nullptr) {
    const std::string path = zvt::temp_dir("keys") + "/keys.txt";
    zvt::write_file(path, bytes);
    zv_charset cs = {};
    char err[256] = {0};
    const int r = zv_charset_load(path.c_str(), &cs, err, sizeof err);
    if (rc) *rc = r;
    else EXPECT_EQ(r, 0) << err;
    return cs;
}

TEST(CharacterList, BlankFirstSpaceLast) {
    struct {
        const char *bytes;
        std::vector<std::string> chars;  // classes 1..K
    } cases[] = {
        {"a\nb\nc\n", {"a", "b", "c"}},
        {"a\nb\nc", {"a", "b", "c"}},        // no newline after the last line
        {"a\r\n我\r\n", {"a", "我"}},         // CRLF lines, UTF-8
    };
    for (const auto &c : cases) {
        zv_charset cs = charset_from(c.bytes);
        // Two classes come on top of the lines read: the blank at 0 and a space at the end.
        // "a\nb\nc" gives 5 classes, with the letters at 1 to 3 and the space at 4.
        ASSERT_EQ(cs.classes, (int)c.chars.size() + 2) << c.bytes;
        EXPECT_STREQ(zv_charset_char(cs, 0), "");
        for (size_t i = 0; i < c.chars.size(); i++)
            EXPECT_EQ(zv_charset_char(cs, (int)i + 1), c.chars[i]);
        EXPECT_STREQ(zv_charset_char(cs, cs.classes - 1), " ");
        // An index one past the end or below zero yields an empty string, the same answer as for
        // the blank.
        EXPECT_STREQ(zv_charset_char(cs, cs.classes), "");
        EXPECT_STREQ(zv_charset_char(cs, -1), "");
    }
}

// An empty line is refused rather than skipped, since skipping it would shift every later
// character to the wrong class.
TEST(CharacterList, EmptyLineOrFileRefused) {
    for (const char *bytes : {"a\n\nb\n", "", "\n"}) {
        int rc = 0;
        charset_from(bytes, &rc);
        EXPECT_EQ(rc, -1) << '"' << bytes << '"';
    }
    zv_charset cs = {};
    char err[256] = {0};
    EXPECT_EQ(zv_charset_load("/nonexistent/keys.txt", &cs, err, sizeof err), -1);
    EXPECT_NE(strstr(err, "/nonexistent/keys.txt"), nullptr) << err;
}

// 6625 classes are 6623 listed characters plus blank and space, so 6623 is the last character from
// the file and must be neither a space nor empty.
TEST(CharacterList, TheNetworksListHas6625Classes) {
    const std::string path = std::string(ZV_MODELS_DIR) + "/" + ZV_RECOGNIZE_KEYS_FILE;
    if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << path << " (run scripts/bootstrap.sh)";
    zv_charset cs = {};
    char err[256] = {0};
    ASSERT_EQ(zv_charset_load(path.c_str(), &cs, err, sizeof err), 0) << err;
    EXPECT_EQ(cs.classes, 6625);
    EXPECT_STREQ(zv_charset_char(cs, 0), "");
    EXPECT_STREQ(zv_charset_char(cs, 1), "'");
    EXPECT_STREQ(zv_charset_char(cs, 6624), " ");
    EXPECT_STRNE(zv_charset_char(cs, 6623), " ");
    EXPECT_STRNE(zv_charset_char(cs, 6623), "");
}

// Classes: 0 blank, 1 'a', 2 'b', 3 '我', 4 space. Each step names its most
// probable class and that class's probability; the rest share what is left.
struct step {
    int best;
    float p;
};

TEST(CtcDecode, GreedyCollapseAndBlanks) {
    zv_charset cs = charset_from("a\nb\n我\n");
    ASSERT_EQ(cs.classes, 5);
    // The confidence is the mean over the steps that emit a character; blanks and repeats are left
    // out. "ab" gets (0.9 + 0.7) / 2 = 0.8. Spaces trimmed from the text still count: (0.5 + 0.9 +
    // 0.7) / 3 = 0.7.
    struct {
        std::vector<step> steps;
        const char *text;
        float conf;
    } cases[] = {
        {{}, "", 0.0f},
        {{{0, 0.9f}, {0, 0.8f}}, "", 0.0f},
        {{{1, 0.9f}, {1, 0.5f}, {2, 0.7f}}, "ab", 0.8f},       // repeat collapsed: first step counts
        {{{1, 0.9f}, {0, 0.9f}, {1, 0.5f}}, "aa", 0.7f},       // a blank separates repeats
        {{{3, 0.6f}, {4, 0.8f}, {2, 1.0f}, {0, 0.9f}}, "我 b", 0.8f},
        {{{4, 0.5f}, {1, 0.9f}, {4, 0.7f}}, "a", 0.7f},  // spaces at the ends trimmed
        {{{0, 0.9f}, {2, 0.4f}, {2, 0.9f}, {0, 0.9f}, {0, 0.3f}}, "b", 0.4f},
    };
    for (const auto &c : cases) {
        std::vector<float> probs;
        for (const step &s : c.steps)
            for (int k = 0; k < cs.classes; k++)
                probs.push_back(k == s.best ? s.p : (1.0f - s.p) / (cs.classes - 1) * 0.99f);
        zv_line_text t;
        // Filled with junk so that the decoder has to set both the text's terminator and the
        // confidence itself, even in the first case, which has no steps.
        memset(&t, 0x55, sizeof t);
        zv_ctc_decode(probs.data(), (int)c.steps.size(), cs.classes, cs, &t);
        EXPECT_STREQ(t.utf8, c.text);
        EXPECT_NEAR(t.conf, c.conf, 1e-6) << c.text;
    }
}

TEST(CtcDecode, LongTextIsCutNotOverrun) {
    zv_charset cs = charset_from("我\n");  // 3 bytes a character
    // Every second step is a blank, without which the repeats would collapse into one character.
    // That leaves ZV_MAX_TEXT characters of 3 bytes each.
    const int steps = 2 * ZV_MAX_TEXT;
    std::vector<float> probs;
    for (int t = 0; t < steps; t++) {  // 我, blank, 我, blank, ...
        const int best = t % 2 ? 0 : 1;
        for (int k = 0; k < cs.classes; k++) probs.push_back(k == best ? 0.9f : 0.01f);
    }
    zv_line_text t;
    zv_ctc_decode(probs.data(), steps, cs.classes, cs, &t);
    const size_t n = strlen(t.utf8);
    EXPECT_LT(n, sizeof t.utf8);
    EXPECT_EQ(n % 3, 0u) << "a character was cut in half";
    // The text must also be filled as far as whole characters go: with a 128-byte buffer, 126
    // bytes and the NUL.
    EXPECT_GT(n, sizeof t.utf8 - 4);
}

// Widths are scaled to a height of 48, so 200x24 gives 400, then brought to a multiple of 8
// between 8 and ZV_REC_MAX_WIDTH. A zero side gives the minimum.
TEST(RecognitionInput, WidthKeepsAspectInStepsOfEight) {
    struct {
        int w, h, want;
    } cases[] = {
        {100, 48, 104}, {96, 48, 96}, {200, 24, 400}, {1, 48, 8}, {10, 100, 8},
        {10000, 20, ZV_REC_MAX_WIDTH}, {0, 10, 8}, {10, 0, 8},
    };
    for (const auto &c : cases) EXPECT_EQ(zv_rec_width(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(RecognitionInput, CropGrowsAndStaysInTheFrame) {
    const zv_box inner = zv_rec_crop_box(zv_box{100, 100, 200, 20, 0.9f}, 640, 360);
    EXPECT_LT(inner.x, 100);
    EXPECT_LT(inner.y, 100);
    EXPECT_GT(inner.x + inner.w, 300);
    EXPECT_GT(inner.y + inner.h, 120);
    // This box already spans the full width and ends at the bottom row (340 + 20 = 360), so growth
    // on those sides must be clipped.
    const zv_box edge = zv_rec_crop_box(zv_box{0, 340, 640, 20, 0.9f}, 640, 360);
    EXPECT_EQ(edge.x, 0);
    EXPECT_EQ(edge.w, 640);
    EXPECT_EQ(edge.y + edge.h, 360);
}

// Either condition alone is not enough. Digits, accented, full-width and Chinese characters count
// as word characters; punctuation does not, even at 0.99.
TEST(Confirmation, NeedsConfidenceAndAWordCharacter) {
    struct {
        const char *text;
        float conf;
        bool kept;
    } cases[] = {
        {"Hello", 0.9f, true},   {"Hello", 0.2f, false}, {"我们", 0.9f, true},
        {"12", 0.9f, true},      {"...!?", 0.99f, false}, {"", 0.99f, false},
        {"— ~ |", 0.99f, false}, {"Äpfel", 0.9f, true},  {"ＡＢ", 0.9f, true},
    };
    for (const auto &c : cases) {
        zv_line_text t = {};
        snprintf(t.utf8, sizeof t.utf8, "%s", c.text);
        t.conf = c.conf;
        EXPECT_EQ(zv_text_confirmed(t, ZV_DEFAULT_CONFIRM), c.kept) << c.text << " " << c.conf;
    }
}

}  // namespace

namespace {

TEST(JsonText, EscapedAndBounded) {
    char buf[64];
    struct {
        const char *text, *want;
    } cases[] = {
        {"plain 我们", ",\"text\":\"plain 我们\""},
        {"say \"hi\" \\ now", ",\"text\":\"say \\\"hi\\\" \\\\ now\""},
        {"a\nb\x01", ",\"text\":\"a\\u000ab\\u0001\""},
        {"", ",\"text\":\"\""},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(zv_json_text(buf, sizeof buf, c.text), (int)strlen(c.want)) << c.text;
        EXPECT_STREQ(buf, c.want);
    }
    memset(buf, 'x', sizeof buf);
    // The full result is 9 bytes of prefix, 10 of text and a closing quote. Too small a buffer
    // returns -1, not a cut length.
    EXPECT_EQ(zv_json_text(buf, 12, "0123456789"), -1);
    EXPECT_EQ(zv_json_text(buf, 20, "0123456789"), -1);  // 20 bytes and the NUL: no room
    EXPECT_EQ(zv_json_text(buf, 21, "0123456789"), 20);
}

}  // namespace
