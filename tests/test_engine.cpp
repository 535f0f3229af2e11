// Engine lifecycle, options and the error convention, through the exported
// functions. The first test runs before any zorvane_init in this process.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_util.h"
#include "zv_internal.h"

namespace {

// Drives init, options, cleanup and the job calls of the one process-wide engine, then reads S and
// errbuf directly to see what each call left behind. Most tests load small test networks from a
// folder built for them, and the fixture cleans the engine up after each test so that networks and
// options do not carry over. The last error message does carry over, because cleanup keeps it;
// tests that depend on it therefore plant their own text or provoke a fresh error first.
const std::string k_not_ready = "not initialized — call zorvane_init first";

// A failed ASSERT here returns from this helper only, so the calling test carries on and fails
// later at init.
void link_into(const std::string &dir, const std::string &target, const char *name) {
    ASSERT_EQ(symlink(target.c_str(), (dir + "/" + name).c_str()), 0);
}

// A model folder holding the named test networks (nullptr: that file is missing).
std::string model_dir(const char *det, const char *lama) {
    return zvt::model_dir(det ? det : "", lama ? lama : "");
}

// Returns a std::string, so comparisons go by content and the text outlives later engine calls.
std::string last_error() { return zorvane_last_error(); }

bool ready() { return zv_net_loaded(S.nets[ZV_ROLE_DETECT]) && zv_net_loaded(S.nets[ZV_ROLE_FILL]); }

// Every job refuses to run and names the reason.
void expect_jobs_refused() {
    EXPECT_EQ(zorvane_detect("x.png"), nullptr);
    EXPECT_EQ(last_error(), k_not_ready);
    // Readiness is checked before the arguments: even a null path gets the not-ready message here.
    EXPECT_EQ(zorvane_detect(nullptr), nullptr);
    EXPECT_EQ(last_error(), k_not_ready);
    EXPECT_EQ(zorvane_process_image("a.png", "b.png"), -1);
    EXPECT_EQ(last_error(), k_not_ready);
    EXPECT_EQ(zorvane_process_video("a.mp4", "b.mp4"), -1);
    EXPECT_EQ(last_error(), k_not_ready);
    EXPECT_EQ(zorvane_process_video_region("a.mp4", "b.mp4", 0, 100), -1);
    EXPECT_EQ(last_error(), k_not_ready);
}

class Engine : public ::testing::Test {
  protected:
    // Also runs when an ASSERT ends a test early, so the next test does not inherit a loaded
    // engine.
    void TearDown() override { zorvane_cleanup(); }
    void init_ok() {
        ASSERT_EQ(zorvane_init(model_dir("det_red.onnx", "lama_color.onnx").c_str()), 0)
            << last_error();
    }
};

TEST_F(Engine, BeforeAnyInitNothingRuns) {
    // Has to come before the refused jobs below, which replace this text with their own message.
    EXPECT_EQ(last_error(), "no error");
    EXPECT_EQ(zorvane_progress(), 0);
    EXPECT_EQ(zorvane_cancel(), 0);
    expect_jobs_refused();
}

TEST_F(Engine, InitLoadsBothNetworksWithDefaults) {
    // Plants a stale message, so the "no error" check below proves that a successful init clears
    // it.
    snprintf(errbuf, sizeof errbuf, "%s", "earlier failure");
    init_ok();
    EXPECT_TRUE(ready());
    EXPECT_EQ(last_error(), "no error");
    EXPECT_FLOAT_EQ(S.opt.threshold, ZV_DEFAULT_THRESHOLD);
    EXPECT_EQ(S.opt.inpaint_radius, ZV_DEFAULT_RADIUS);
    EXPECT_EQ(S.nets[ZV_ROLE_DETECT].input_count, 1);
    EXPECT_EQ(S.nets[ZV_ROLE_FILL].input_count, 2);
    EXPECT_STREQ(S.nets[ZV_ROLE_FILL].input_names[0], "image");
    EXPECT_STREQ(S.nets[ZV_ROLE_FILL].input_names[1], "mask");
}

TEST_F(Engine, ModelDirPathLengths) {
    // The detector's file name is the longer one: "%s/%s" fits 2047 bytes up to 2020.
    struct {
        // The comment above implies a file name of 26 characters: 2020 + 1 for the slash + 26 =
        // 2047 just fits, and 2021 makes 2048, one too many.
        size_t len;
        bool too_long;
    } cases[] = {{2020, false}, {2021, true}, {4000, true}};
    for (const auto &c : cases) {
        // Every round starts from a ready engine with a changed threshold, so the checks can tell
        // an engine left alone from one that was torn down and reset.
        init_ok();
        ASSERT_EQ(zorvane_set_option("threshold", "0.5"), 0);
        std::string dir(c.len, 'd');
        dir[0] = '/';
        EXPECT_EQ(zorvane_init(dir.c_str()), -1) << c.len;
        if (c.too_long) {
            EXPECT_EQ(last_error(), "model_dir path too long") << c.len;
            EXPECT_TRUE(ready()) << "a refused path leaves the engine as it was";
            EXPECT_FLOAT_EQ(S.opt.threshold, 0.5f);
            EXPECT_NE(S.nets[ZV_ROLE_DETECT].session, nullptr);
        } else {
            // rfind with position 0 is a starts-with test; the rest of the message is left open
            // because it comes from the failed session creation.
            EXPECT_EQ(last_error().rfind("load det model failed: CreateSession: ", 0), 0u)
                << last_error();
            EXPECT_FALSE(ready());
            EXPECT_FLOAT_EQ(S.opt.threshold, ZV_DEFAULT_THRESHOLD) << "options are reset once the paths pass";
        }
        zorvane_cleanup();
    }
}

// The null check has to come before anything is released, or a bad call would cost the host its
// working engine.
TEST_F(Engine, NullModelDirLeavesReadyEngineReady) {
    init_ok();
    EXPECT_EQ(zorvane_init(nullptr), -1);
    EXPECT_EQ(last_error(), "model_dir is NULL");
    EXPECT_TRUE(ready());
}

// The detector loads first, so the rows with a bad inpainter also check that an already loaded
// detector is given back. A failed init must end with no sessions, default options and every job
// refused.
TEST_F(Engine, LoadFailures) {
    struct {
        const char *det, *lama, *prefix;
        bool exact;  // the whole message
    } cases[] = {
        {nullptr, "lama_color.onnx", "load det model failed: CreateSession: ", false},
        {"det_red.onnx", nullptr, "load lama model failed: CreateSession: ", false},
        {"five_inputs.onnx", "lama_color.onnx",
         "load det model failed: network has 5 inputs and 1 outputs, at most 4 each", true},
        {"det_red.onnx", "five_outputs.onnx",
         "load lama model failed: network has 1 inputs and 5 outputs, at most 4 each", true},
    };
    for (const auto &c : cases) {
        // Moves the threshold first, so that finding the default after the failed init shows a
        // reset.
        zorvane_set_option("threshold", "0.7");
        EXPECT_EQ(zorvane_init(model_dir(c.det, c.lama).c_str()), -1);
        if (c.exact) {
            EXPECT_EQ(last_error(), c.prefix);
        } else {
            EXPECT_EQ(last_error().rfind(c.prefix, 0), 0u) << last_error();
        }
        EXPECT_FALSE(ready());
        EXPECT_EQ(S.nets[ZV_ROLE_DETECT].session, nullptr) << "the detector is released when the inpainter fails";
        EXPECT_EQ(S.nets[ZV_ROLE_FILL].session, nullptr);
        EXPECT_FLOAT_EQ(S.opt.threshold, ZV_DEFAULT_THRESHOLD);
        expect_jobs_refused();
    }
}

TEST_F(Engine, Options) {
    init_ok();
    // The rows pin the edges of the parsing. Leading space and a plus sign pass, but trailing
    // characters do not. The threshold range is open, refusing 0 and 1, while the radius range is
    // closed, taking 0 and 128. A number too big for 64 bits is refused, not wrapped into range,
    // and option names must match exactly, including case and trailing space.
    struct {
        const char *name, *value;
        int rc;
        const char *msg;  // message on refusal
    } cases[] = {
        {"device", "cpu", 0, nullptr},
        {"device", "cuda", 0, nullptr},
        {"device", "CPU", -1, "device must be cpu or cuda"},
        {"device", "", -1, "device must be cpu or cuda"},
        {"threshold", "0.5", 0, nullptr},
        {"threshold", " 0.5", 0, nullptr},
        {"threshold", "+0.25", 0, nullptr},
        {"threshold", "0", -1, "threshold must be in (0,1)"},
        {"threshold", "1", -1, "threshold must be in (0,1)"},
        {"threshold", "0.5x", -1, "threshold must be in (0,1)"},
        {"threshold", "0.5 ", -1, "threshold must be in (0,1)"},
        {"threshold", "nan", -1, "threshold must be in (0,1)"},
        {"threshold", "inf", -1, "threshold must be in (0,1)"},
        {"threshold", "-0.5", -1, "threshold must be in (0,1)"},
        {"threshold", "", -1, "threshold must be in (0,1)"},
        {"threshold", "abc", -1, "threshold must be in (0,1)"},
        {"inpaint_radius", "0", 0, nullptr},
        {"inpaint_radius", "128", 0, nullptr},
        {"inpaint_radius", " 7", 0, nullptr},
        {"inpaint_radius", "129", -1, "inpaint_radius must be 0..128"},
        {"inpaint_radius", "-1", -1, "inpaint_radius must be 0..128"},
        {"inpaint_radius", "5.0", -1, "inpaint_radius must be 0..128"},
        {"inpaint_radius", "99999999999999999999", -1, "inpaint_radius must be 0..128"},
        {"inpaint_radius", "x", -1, "inpaint_radius must be 0..128"},
        {"Threshold", "0.5", -1, "unknown option: Threshold"},
        {"threshold ", "0.5", -1, "unknown option: threshold "},
    };
    for (const auto &c : cases) {
        // Planted anew for each row, so a success that touched the message, or a refusal that
        // failed to set one, would show.
        snprintf(errbuf, sizeof errbuf, "%s", "sentinel");
        EXPECT_EQ(zorvane_set_option(c.name, c.value), c.rc) << c.name << "=" << c.value;
        EXPECT_EQ(last_error(), c.msg ? c.msg : "sentinel")
            << c.name << "=" << c.value << " (a successful call keeps the earlier message)";
    }

    struct {
        const char *value;
        float threshold;
    } values[] = {{"0.5", 0.5f}, {" 0.25", 0.25f}, {"0.999", 0.999f}};
    for (const auto &v : values) {
        ASSERT_EQ(zorvane_set_option("threshold", v.value), 0);
        EXPECT_FLOAT_EQ(S.opt.threshold, v.threshold);
    }
    ASSERT_EQ(zorvane_set_option("inpaint_radius", "17"), 0);
    EXPECT_EQ(S.opt.inpaint_radius, 17);
    // The same empty text is refused for threshold, whose range leaves out 0.
    ASSERT_EQ(zorvane_set_option("inpaint_radius", ""), 0);
    EXPECT_EQ(S.opt.inpaint_radius, 0) << "the empty text reads as 0";
    ASSERT_EQ(zorvane_set_option("threshold", "0.42"), 0);
    EXPECT_EQ(zorvane_set_option("threshold", "2"), -1);
    EXPECT_FLOAT_EQ(S.opt.threshold, 0.42f) << "a refused value changes nothing";

    EXPECT_EQ(zorvane_set_option(nullptr, "1"), -1);
    EXPECT_EQ(last_error(), "set_option: NULL arg");
    EXPECT_EQ(zorvane_set_option("threshold", nullptr), -1);
    EXPECT_EQ(last_error(), "set_option: NULL arg");
}

TEST_F(Engine, CleanupIsSafeAndReleasesEverything) {
    zorvane_cleanup();  // before any init in this fixture: harmless
    init_ok();
    // Set after init, because a successful init would clear it again.
    snprintf(errbuf, sizeof errbuf, "%s", "kept");
    zorvane_cleanup();
    // The second call finds nothing loaded and must still do no harm.
    zorvane_cleanup();
    EXPECT_EQ(last_error(), "kept") << "cleanup never clears the last error";
    EXPECT_FALSE(ready());
    EXPECT_EQ(S.opt.threshold, ZV_DEFAULT_THRESHOLD);
    EXPECT_EQ(S.opt.inpaint_radius, ZV_DEFAULT_RADIUS);
    EXPECT_EQ(S.nets[ZV_ROLE_DETECT].session, nullptr);
    EXPECT_EQ(S.nets[ZV_ROLE_FILL].env, nullptr);
    expect_jobs_refused();
    EXPECT_EQ(zorvane_cancel(), 0);
}

TEST_F(Engine, ErrorTextIsCutTo2047Bytes) {
    std::string longname(5000, 'k');
    EXPECT_EQ(zorvane_set_option(longname.c_str(), "1"), -1);
    // The prefix "unknown option: " takes 16 bytes, so 2031 of the 5000 letters remain.
    EXPECT_EQ(last_error().size(), 2047u);
    EXPECT_EQ(last_error().rfind("unknown option: kkk", 0), 0u);
}

size_t heap_in_use() {
    struct mallinfo2 mi = mallinfo2();
    // uordblks counts blocks inside the malloc arenas and hblkhd those mapped separately; large
    // buffers such as weights may land in either, so both are added.
    return mi.uordblks + mi.hblkhd;
}

TEST_F(Engine, InitOnReadyEngineReleasesEarlierNetworks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator hides malloc statistics";
#endif
    std::string dir = zvt::temp_dir("real");
    link_into(dir, std::string(ZV_MODELS_DIR) + "/" ZV_DETECT_FILE,
              ZV_DETECT_FILE);
    link_into(dir, std::string(ZV_TESTNETS_DIR) + "/lama_color.onnx", ZV_FILL_FILE);
    ASSERT_EQ(zorvane_init(dir.c_str()), 0) << last_error();
    // One full load and release comes before the measurement, so that memory the libraries set up
    // once and keep is not taken for a leak.
    zorvane_cleanup();
    ASSERT_EQ(zorvane_init(dir.c_str()), 0);
    size_t before = heap_in_use();
    ASSERT_EQ(zorvane_init(dir.c_str()), 0);
    // The growth of a single re-init is allowed for once. The comparison guards the unsigned
    // subtraction, which would wrap to a huge allowance if the heap had shrunk.
    size_t one_session = heap_in_use() > before ? heap_in_use() - before : 0;
    for (int i = 0; i < 8; i++) ASSERT_EQ(zorvane_init(dir.c_str()), 0);
    size_t after = heap_in_use();
    // The detector holds megabytes of weights; eight leaked sessions would show.
    EXPECT_LT(after, before + 4 * 1024 * 1024 + one_session)
        << "heap grew by " << (after - before) << " bytes over 9 re-inits";
    EXPECT_TRUE(ready());
}

}  // namespace
