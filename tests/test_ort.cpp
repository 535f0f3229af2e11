// The model runtime wrapper on small generated networks and the real detector.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zv_internal.h"

namespace {

std::string net(const char *name) { return std::string(ZV_TESTNETS_DIR) + "/" + name; }

struct loaded {
    zv_net m;
    explicit loaded(const std::string &path) {
        char msg[512] = {0};
        EXPECT_EQ(zv_net_load(path.c_str(), &m, msg, sizeof msg), 0) << msg;
    }
};

bool empty(const zv_net &m) {
    return !zv_net_loaded(m) && !m.env && m.input_count == 0 && m.output_count == 0 &&
           m.input_names[0][0] == 0;
}

TEST(OrtCreate, LoadFailures) {
    struct {
        const char *file;
        const char *prefix;
    } cases[] = {
        {"does_not_exist.onnx", "CreateSession: "},
        {"five_inputs.onnx", "network has 5 inputs and 1 outputs, at most 4 each"},
        {"five_outputs.onnx", "network has 1 inputs and 5 outputs, at most 4 each"},
    };
    for (const auto &c : cases) {
        zv_net m;
        char msg[512] = {0};
        EXPECT_EQ(zv_net_load(net(c.file).c_str(), &m, msg, sizeof msg), -1) << c.file;
        EXPECT_EQ(std::string(msg).rfind(c.prefix, 0), 0u) << msg;
        EXPECT_TRUE(empty(m)) << c.file;
    }
    // A failed load leaves a loaded network as it was.
    loaded kept(net("det_red.onnx"));
    char msg[512] = {0};
    EXPECT_EQ(zv_net_load(net("five_inputs.onnx").c_str(), &kept.m, msg, sizeof msg), -1);
    EXPECT_TRUE(zv_net_loaded(kept.m));
    EXPECT_EQ(kept.m.input_count, 1);
    // A text file is not a network either.
    zv_net m;
    EXPECT_EQ(zv_net_load(ZV_SOURCE_DIR "/CMakeLists.txt", &m, msg, sizeof msg), -1);
    EXPECT_EQ(std::string(msg).rfind("CreateSession: ", 0), 0u) << msg;
    // Without a buffer (or with size 0) nothing is written.
    EXPECT_EQ(zv_net_load(net("nope.onnx").c_str(), &m, nullptr, 0), -1);
    char small[4] = {'x', 0, 0, 0};
    EXPECT_EQ(zv_net_load(net("nope.onnx").c_str(), &m, small, 0), -1);
    EXPECT_EQ(small[0], 'x');
    // A short buffer receives a cut, terminated message.
    EXPECT_EQ(zv_net_load(net("nope.onnx").c_str(), &m, small, sizeof small), -1);
    EXPECT_STREQ(small, "Cre");
}

TEST(OrtCreate, NamesAndCounts) {
    loaded lama(net("lama_color.onnx"));
    EXPECT_EQ(lama.m.input_count, 2);
    EXPECT_EQ(lama.m.output_count, 1);
    EXPECT_STREQ(lama.m.input_names[0], "image");
    EXPECT_STREQ(lama.m.input_names[1], "mask");
    EXPECT_STREQ(lama.m.input_names[2], "");
    EXPECT_STREQ(lama.m.output_names[0], "output");
    EXPECT_NE(lama.m.env, nullptr);

    loaded longname(net("long_name.onnx"));
    EXPECT_EQ(std::string(longname.m.input_names[0]), std::string(255, 'n'));
}

TEST(OrtCreate, ReleaseByAssignmentAndMove) {
    loaded l(net("det_red.onnx"));
    zv_net moved = std::move(l.m);
    EXPECT_TRUE(zv_net_loaded(moved));
    EXPECT_FALSE(zv_net_loaded(l.m));
    moved = zv_net{};
    EXPECT_TRUE(empty(moved));
    moved = zv_net{};
    EXPECT_TRUE(empty(moved));
}

// Runs a detector-style network on an input of (1, 3, h, w) into a buffer of
// `cap` floats followed by sentinels, with the detector's preset shape.
struct det_run {
    int rc;
    tensor_shape shape;
    std::vector<float> out;
    std::string msg;
};

const float k_sentinel = -7.0f;

det_run run_det(const zv_net &m, int h, int w, size_t cap, float red01 = 0.25f) {
    std::vector<float> in(3 * (size_t)h * w, 0.0f);
    for (size_t i = 0; i < (size_t)h * w; i++) in[i] = (red01 - 0.5f) * 2.0f;
    det_run r;
    r.out.assign(cap + 16, k_sentinel);
    const float *ins[1] = {in.data()};
    tensor_shape in_shape = {{1, 3, h, w}};
    float *outs[1] = {r.out.data()};
    r.shape = tensor_shape{{1, 1, 0, 0}};
    size_t caps[1] = {cap};
    char msg[512] = {0};
    r.rc = zv_net_run(m, ins, &in_shape, 1, outs, &r.shape, caps, 1, msg, sizeof msg);
    r.msg = msg;
    return r;
}

size_t written(const det_run &r) {
    size_t n = 0;
    for (float v : r.out) n += v != k_sentinel;
    return n;
}

// A process pinned to few CPUs gets few threads a run, so two networks
// running at once do not oversubscribe it; no settings spin.
TEST(OrtCreate, DefaultThreadsFollowTheCpusThisThreadMayUse) {
    cpu_set_t old;
    ASSERT_EQ(sched_getaffinity(0, sizeof old, &old), 0);
    const int all = CPU_COUNT(&old);
    const zv_net_threads here = zv_net_default_threads();
    EXPECT_EQ(here.intra_op, std::max(1, std::min(all / 2, 8)));
    EXPECT_EQ(here.spin, 0);
    for (int want : {1, 2, 4}) {
        if (want > all) break;
        cpu_set_t few;
        CPU_ZERO(&few);
        for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < want; cpu++)
            if (CPU_ISSET(cpu, &old)) CPU_SET(cpu, &few), n++;
        ASSERT_EQ(sched_setaffinity(0, sizeof few, &few), 0);
        EXPECT_EQ(zv_net_default_threads().intra_op, std::max(1, want / 2)) << want;
        ASSERT_EQ(sched_setaffinity(0, sizeof old, &old), 0);
    }
    // Explicit settings load too.
    zv_net m;
    char msg[512] = {0};
    EXPECT_EQ(zv_net_load(net("lama_identity.onnx").c_str(), &m, zv_net_threads{2, 1}, msg, sizeof msg), 0)
        << msg;
    EXPECT_TRUE(zv_net_loaded(m));
}

TEST(OrtRun, OutputShapes) {
    struct {
        const char *file;
        int h, w;
        size_t cap;
        int rc;
        tensor_shape shape;  // returned shape
        size_t copied;
        const char *msg;
    } cases[] = {
        {"det_red.onnx", 640, 480, 640 * 480, 0, {{1, 1, 640, 480}}, 307200, ""},
        {"det_rank1.onnx", 2, 5, 10, 0, {{1, 1, 1, 10}}, 10, ""},
        {"det_rank3.onnx", 32, 32, 1024, -1, {{1, 1, 0, 0}}, 0, "out[0] empty"},
        // first four of (1, 1, 1, 32, 64): only 32 values are copied
        {"det_rank5.onnx", 32, 64, 2048, 0, {{1, 1, 1, 32}}, 32, ""},
        {"det_big.onnx", 32, 32, 1024, -1, {{1, 2, 32, 32}}, 0,
         "out[0] has 2048 elements, more than its buffer of 1024"},
        // bytes, not floats: copying the shape's count would read past the data
        {"det_u8.onnx", 32, 32, 1024, -1, {{1, 1, 32, 32}}, 0,
         "out[0] holds 1024 bytes, fewer than the 1024 floats of its shape"},
    };
    for (const auto &c : cases) {
        loaded l(net(c.file));
        det_run r = run_det(l.m, c.h, c.w, c.cap);
        EXPECT_EQ(r.rc, c.rc) << c.file << ": " << r.msg;
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(r.shape.d[k], c.shape.d[k]) << c.file << " dim " << k;
        }
        EXPECT_EQ(written(r), c.copied) << c.file;
        EXPECT_EQ(r.msg, c.msg) << c.file;
        for (size_t i = c.cap; i < r.out.size(); i++) {
            ASSERT_EQ(r.out[i], k_sentinel) << c.file << ": wrote past the buffer at " << i;
        }
        if (c.rc == 0) {
            EXPECT_NEAR(r.out[0], 0.25f, 1e-6f) << c.file;
        }
    }
}

// An inpainting-style call: image and mask in, one (1, 3, 512, 512) output
// preset, the output buffer filled with sentinels beforehand.
struct lama_call {
    std::vector<float> img = std::vector<float>(3 * 512 * 512, 0.5f);
    std::vector<float> out = std::vector<float>(3 * 512 * 512, k_sentinel);
    std::string msg;
    int run(const zv_net &m, int n_in, int n_out) {
        const float *ins[3] = {img.data(), img.data(), img.data()};
        tensor_shape shapes[3] = {{{1, 3, 512, 512}}, {{1, 1, 512, 512}}, {{1, 1, 512, 512}}};
        float *outs[2] = {out.data(), out.data()};
        tensor_shape out_shapes[2] = {{{1, 3, 512, 512}}, {{1, 3, 512, 512}}};
        size_t caps[2] = {out.size(), out.size()};
        char buf[512] = {0};
        int rc = zv_net_run(m, ins, shapes, n_in, outs, out_shapes, caps, n_out, buf, sizeof buf);
        msg = buf;
        return rc;
    }
};

TEST(OrtRun, InputCountChecks) {
    loaded lama(net("lama_color.onnx"));
    lama_call call;
    // Fewer inputs than the network needs reach the runtime, which refuses them.
    EXPECT_EQ(call.run(lama.m, 1, 1), -1);
    EXPECT_EQ(call.msg.rfind("SessionRun: ", 0), 0u) << call.msg;
    // More than the network declares fail before any tensor is made.
    EXPECT_EQ(call.run(lama.m, 3, 1), -1);
    EXPECT_EQ(call.msg, "run asks for 3 inputs and 1 outputs; the network has 2 and 1");
    EXPECT_EQ(call.run(lama.m, 2, 2), -1);
    EXPECT_EQ(call.msg, "run asks for 2 inputs and 2 outputs; the network has 2 and 1");
    // Both inputs: the painted colour comes back on the 0..255 scale.
    ASSERT_EQ(call.run(lama.m, 2, 1), 0) << call.msg;
    EXPECT_EQ(call.out[0], 10.0f);
    EXPECT_EQ(call.out[512 * 512], 200.0f);
    EXPECT_EQ(call.out[2 * 512 * 512 + 7], 30.0f);
}

// A rank-3 output keeps the caller's preset (1, 3, 512, 512), which claims four
// times the values the network returned: the run fails instead of over-reading.
TEST(OrtRun, PresetShapeLargerThanTheOutputFails) {
    loaded lama(net("lama_rank3_small.onnx"));
    lama_call call;
    EXPECT_EQ(call.run(lama.m, 2, 1), -1);
    EXPECT_EQ(call.msg, "out[0] holds 786432 bytes, fewer than the 786432 floats of its shape");
    EXPECT_EQ(call.out[0], k_sentinel);
}

TEST(OrtRun, RealDetectorGivesAFullSizeMap) {
    loaded det(std::string(ZV_MODELS_DIR) + "/" ZV_DETECT_FILE);
    ASSERT_EQ(det.m.input_count, 1);
    det_run r = run_det(det.m, 544, 960, 544 * 960, 0.5f);
    ASSERT_EQ(r.rc, 0) << r.msg;
    EXPECT_EQ(r.shape.d[0], 1);
    EXPECT_EQ(r.shape.d[1], 1);
    EXPECT_EQ(r.shape.d[2], 544);
    EXPECT_EQ(r.shape.d[3], 960);
    EXPECT_EQ(written(r), 544u * 960u);
    for (size_t i = 0; i < 544u * 960u; i += 997) {
        EXPECT_GE(r.out[i], 0.0f);
        EXPECT_LE(r.out[i], 1.0f);
    }
}

}  // namespace
