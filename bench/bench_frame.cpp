// bench_frame - the per-frame work around the two networks, against the
// detection network's own run, on a 1920 x 1080 frame with a one-line subtitle.
//
// The frame is a subtitled photograph made by tests/make_fixtures.py (kept in
// the working folder as bench_frame_1920x1080.png), or a synthetic frame with
// white text strokes when the script cannot run. The real detector finds the
// boxes once; each benchmark then times one stage on that frame's real data:
// detector input preparation, the detector network, post-processing of its map,
// region planning, crop masks, and the 512-grid work of every crop (resizes,
// tensor conversions, network mask, feathering, output conversion with the
// blend weight, one 4-channel pass back, blending).
// A cross-check runs the whole inpainting driver with an identity network
// (from tests/make_test_networks.py) and subtracts that network's run time.
// After the table the program prints
//   non-inference work / detection network run   (goal: under 0.10)
//
//   build-*/bench/bench_frame [--models=DIR] [google benchmark flags]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mask.h"
#include "zv_internal.h"

namespace {

// main replaces this from --models= before setup builds the detector path, so setup must run after
// the arguments are read.
std::string g_models = ZV_MODELS_DIR;
const int k_w = 1920, k_h = 1080;

// What the benchmarks share, filled once by setup and then read through g. ok becomes true only at
// setup's end; until then error says what stopped it, and the benchmarks that need the data skip
// themselves with that text.
struct context {
    bool ok = false;
    std::string error;
    std::string frame_source;
    std::vector<uint8_t> frame;
    // The detector's input size, which zv_network_size derives from the frame size; tensor holds 3
    // * wn * hn floats.
    int wn = 0, hn = 0;
    std::vector<float> tensor;  // prepared detector input
    zv_detection det{};         // real map and boxes
    std::vector<zv_crop> crops;
    std::vector<uint8_t> mask;                // the frame's removal mask
    zv_net det_net;
    zv_net identity;
    zv_options opt;
    // Kept apart from ok because only the two cross-check benchmarks need the identity network;
    // the main ratio can be printed without it.
    bool identity_ok = false;
    std::string nets_dir;
    // nets_dir stays empty until mkdtemp has succeeded, so the recursive removal only ever gets a
    // directory that this run created.
    ~context() {
        zv_detection_free(&det);
        if (!nets_dir.empty()) {
            std::string cmd = "rm -rf '" + nets_dir + "'";
            if (system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", nets_dir.c_str());
        }
    }
};
// Benchmark functions receive nothing but their state, so they reach the data through this
// pointer. It points at a local of main and has to be set before the benchmarks run.
context *g;

// Computed from the coordinates alone, so every run without the photograph measures the same
// picture.
std::vector<uint8_t> synthetic_frame() {
    std::vector<uint8_t> f((size_t)k_w * k_h * 3);
    for (int y = 0; y < k_h; y++)
        for (int x = 0; x < k_w; x++) {
            uint8_t *p = &f[((size_t)y * k_w + x) * 3];
            // The modulo keeps the background in mid tones, red 60 to 149, green 80 to 149, blue
            // 40 to 139, well below the strokes' 250. At x = 10, y = 5 the pixel is (145, 135,
            // 60).
            p[0] = (uint8_t)(60 + (x * 7 + y * 3) % 90);
            p[1] = (uint8_t)(80 + (x * 3 + y * 5) % 70);
            p[2] = (uint8_t)(40 + (x + y * 2) % 100);
        }
    // Letter-like white strokes with a black outline, one line near the bottom.
    for (int y = 940; y < 990; y++)
        for (int x = 500; x < 1420; x++) {
            // u is the column inside a 34-pixel letter cell and v the row inside the 50-pixel
            // line. The stroke test draws an E: an upright at u 0 to 5 and bars out to u 25 at v 0
            // to 5, 23 to 27 and 44 to 49. The 920 columns hold 27 full cells and two columns of
            // another.
            int u = (x - 500) % 34, v = y - 940;
            bool stroke = u < 6 || (u < 26 && (v < 6 || (v > 22 && v < 28) || v > 43));
            bool gap = u >= 28;
            if (gap) continue;
            uint8_t *p = &f[((size_t)y * k_w + x) * 3];
            if (stroke) p[0] = p[1] = p[2] = 250;
        }
    return f;
}

// The script runs only when the picture is not in the working folder yet. A failure here is not an
// error: the synthetic frame takes over, which is why the result is true in each case and setup
// does not look at it.
bool load_frame(context &c) {
    const char *path = "bench_frame_1920x1080.png";
    if (access(path, F_OK) != 0) {
        std::string cmd = std::string(ZV_PYTHON) + " " + ZV_SOURCE_DIR +
                          "/tests/make_fixtures.py image " + path + " --size 1920x1080";
        if (system(cmd.c_str()) != 0) std::fprintf(stderr, "fixture script failed: %s\n", cmd.c_str());
    }
    char err[512] = {0};
    int w = 0, h = 0;
    uint8_t *px = zv_load_image(path, &w, &h, err, sizeof err);
    // The benchmarks pass k_w, k_h and a stride of k_w * 3 for this buffer, so a picture of
    // another size would be read past its end or with the wrong rows.
    if (px && w == k_w && h == k_h) {
        c.frame.assign(px, px + (size_t)w * h * 3);
        c.frame_source = std::string("photo ") + path;
    } else {
        c.frame = synthetic_frame();
        c.frame_source = "synthetic frame";
    }
    free(px);
    return true;
}

// Each step feeds the next: network, frame, detection, mask, crops. A failure returns early with
// error set and ok still false, so no benchmark sees half-filled data.
void setup(context &c) {
    char err[512] = {0};
    const std::string det_path = g_models + "/ch_PP-OCRv4_det_infer.onnx";
    if (zv_net_load(det_path.c_str(), &c.det_net, err, sizeof err) != 0) {
        c.error = err;
        return;
    }
    load_frame(c);

    zv_network_size(k_w, k_h, &c.wn, &c.hn);
    c.tensor.resize((size_t)3 * c.wn * c.hn);
    // Prepared separately because zv_detect_run takes the frame itself; this tensor is the input
    // that BM_DetectNetwork feeds to the bare network.
    zv_detect_prepare(c.frame.data(), k_w, k_h, (size_t)k_w * 3, c.wn, c.hn, c.tensor.data());
    if (zv_detect_run(c.det_net, c.opt, c.frame.data(), k_w, k_h, (size_t)k_w * 3, zv_rows{}, &c.det, err,
                      sizeof err) != 0) {
        c.error = std::string("detect: ") + err;
        return;
    }
    c.mask.resize((size_t)k_w * k_h);
    if (zv_subtitle_mask(c.frame.data(), k_w, k_h, (size_t)k_w * 3, c.det, c.opt, zv_rows{},
                         c.mask.data(), err, sizeof err) != 0) {
        c.error = std::string("mask: ") + err;
        return;
    }
    zv_region regions[ZV_MAX_WORK_REGIONS];
    int n = zv_mask_regions(c.mask.data(), k_w, k_h, zv_region_pad(c.opt), regions);
    std::vector<zv_crop> tiles;
    for (int i = 0; i < n; i++) {
        zv_crop t[ZV_MAX_TILES];
        // Both ends of the inserted range point into t, so the order in which the arguments are
        // evaluated does not matter: the call has filled t before insert copies from it. A region
        // with no tile adds nothing.
        tiles.insert(tiles.end(), t, t + zv_crop_tiles(&regions[i], k_w, k_h, t, ZV_MAX_TILES));
    }
    c.crops = tiles;
    // Without crops the grid work would time an empty loop and make the ratio look better than it
    // is, so this counts as a failed setup.
    if (c.crops.empty()) {
        c.error = "no crop with text on the frame";
        return;
    }

    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zv_bench_nets_XXXXXX";
    if (mkdtemp(tmpl)) {
        c.nets_dir = tmpl;
        std::string cmd = std::string(ZV_PYTHON) + " " + ZV_SOURCE_DIR +
                          "/tests/make_test_networks.py " + c.nets_dir;
        std::string path = c.nets_dir + "/lama_identity.onnx";
        // The script must finish before its file can be loaded. If either fails, identity_ok stays
        // false and setup still succeeds.
        if (system(cmd.c_str()) == 0 &&
            zv_net_load(path.c_str(), &c.identity, err, sizeof err) == 0)
            c.identity_ok = true;
    }
    c.ok = true;
}

// A macro rather than a function, because the return has to leave the benchmark that uses it.
#define NEED_CONTEXT(state)                                   \
    if (!g->ok) {                                             \
        (state).SkipWithError(g->error.c_str());              \
        return;                                               \
    }

void BM_DetectPrepare(benchmark::State &state) {
    NEED_CONTEXT(state);
    // A buffer of its own, allocated before the timed loop, leaves g->tensor unchanged for
    // BM_DetectNetwork.
    std::vector<float> t(g->tensor.size());
    for (auto _ : state) {
        zv_detect_prepare(g->frame.data(), k_w, k_h, (size_t)k_w * 3, g->wn, g->hn, t.data());
        benchmark::DoNotOptimize(t.data());
    }
}

void BM_DetectNetwork(benchmark::State &state) {
    NEED_CONTEXT(state);
    std::vector<float> out((size_t)g->wn * g->hn);
    const float *ins[] = {g->tensor.data()};
    tensor_shape in_shape{{1, 3, g->hn, g->wn}};
    float *outs[] = {out.data()};
    size_t caps[] = {out.size()};
    for (auto _ : state) {
        // Made anew in each pass, so that every run starts from the same preset whatever the
        // previous one left in it.
        tensor_shape out_shape{{1, 1, 0, 0}};
        char err[512] = {0};
        if (zv_net_run(g->det_net, ins, &in_shape, 1, outs, &out_shape, caps, 1, err, sizeof err) != 0) {
            state.SkipWithError(err);
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_DetectBoxes(benchmark::State &state) {
    NEED_CONTEXT(state);
    const size_t n = (size_t)g->det.map_w * g->det.map_h;
    for (auto _ : state) {
        // The copy gives each pass a fresh map and keeps g->det.prob intact. Copying and releasing
        // happen with the clock stopped, so only zv_detect_boxes is measured. The copy is not
        // freed here directly; the only release is that of d.
        state.PauseTiming();
        float *map = static_cast<float *>(malloc(n * sizeof(float)));
        memcpy(map, g->det.prob, n * sizeof(float));
        zv_detection d{};
        state.ResumeTiming();
        char err[512] = {0};
        zv_detect_boxes(map, g->det.map_w, g->det.map_h, k_w, k_h, g->opt.threshold, zv_rows{}, &d, err,
                        sizeof err);
        benchmark::DoNotOptimize(d.count);
        state.PauseTiming();
        zv_detection_free(&d);
        state.ResumeTiming();
    }
}

// Planning the fill's crops from the frame's mask.
void BM_PlanRegions(benchmark::State &state) {
    NEED_CONTEXT(state);
    for (auto _ : state) {
        zv_region regions[ZV_MAX_WORK_REGIONS];
        int n = zv_mask_regions(g->mask.data(), k_w, k_h, zv_region_pad(g->opt), regions);
        // Zeroed so that DoNotOptimize gets a defined value even when the mask yields no region.
        zv_crop c{};
        for (int i = 0; i < n; i++) zv_crop_square(&regions[i], k_w, k_h, &c);
        benchmark::DoNotOptimize(c);
    }
}

// The frame's subtitle mask from the frame and its detection.
void BM_CropMasks(benchmark::State &state) {
    NEED_CONTEXT(state);
    std::vector<uint8_t> m(g->mask.size());
    char err[256] = {0};
    for (auto _ : state) {
        zv_subtitle_mask(g->frame.data(), k_w, k_h, (size_t)k_w * 3, g->det, g->opt, zv_rows{}, m.data(),
                         err, sizeof err);
        benchmark::DoNotOptimize(m.data());
    }
}

// The 512-grid work of every crop, on buffers obtained once.
void BM_CropGridWork(benchmark::State &state) {
    NEED_CONTEXT(state);
    const size_t np = (size_t)ZV_NET * ZV_NET;
    std::vector<uint8_t> grid_rgba(np * 4), grid_mask(np);
    std::vector<float> image_t(np * 3), mask_t(np), out_t(np * 3);
    std::vector<float> out_src(np * 3);
    // The values run from -20 to 279 (i = 0 gives -20, i = 1 gives -13, i = 43 wraps to -19), so
    // the conversion also meets numbers on both sides of the 0 to 255 byte range.
    for (size_t i = 0; i < out_src.size(); i++) out_src[i] = (float)((i * 7) % 300) - 20.0f;
    // Blending writes into the frame, so this works on a copy. The copy is not restored between
    // passes: later ones blend over earlier results, while g->frame stays as loaded.
    std::vector<uint8_t> frame = g->frame;
    const size_t stride = (size_t)k_w * 3;
    // Sized once for the largest crop, as the driver does per frame.
    size_t most = 0;
    for (const zv_crop &c : g->crops) most = std::max(most, (size_t)c.side * c.side);
    std::vector<uint8_t> crop_result(most * 4);
    for (auto _ : state)
        for (size_t i = 0; i < g->crops.size(); i++) {
            const zv_crop &c = g->crops[i];
            // The steps of zv_inpaint_crop around the network run, in its order.
            const uint8_t *px = frame.data() + (size_t)c.top * stride + (size_t)c.left * 3;
            // The mask has one byte per pixel and the frame three, hence the two strides. For a
            // crop at top 500, left 400 the mask offset is 500 * 1920 + 400 = 960400 and the frame
            // offset 500 * 5760 + 1200 = 2881200.
            const uint8_t *m = g->mask.data() + (size_t)c.top * k_w + c.left;
            zv_image_tensor(px, c.side, stride, image_t.data(), grid_rgba.data());
            zv_network_mask(m, c.side, (size_t)k_w, grid_mask.data());
            zv_mask_tensor(grid_mask.data(), mask_t.data());
            state.PauseTiming();
            out_t = out_src;  // stands for the run: the conversion patches its output
            state.ResumeTiming();
            // Feathering changes grid_mask in place. It has to come after zv_mask_tensor, which
            // takes the mask as the network is to see it, and before the steps below, which use
            // the softened values as blend weights.
            zv_feather(grid_mask.data());
            zv_region area;
            if (!zv_blend_area(grid_mask.data(), c.side, &area)) continue;
            // area is in crop pixels and grid is its counterpart on the network's grid. The
            // conversion works on the grid, while the resize's target and the blend work on the
            // crop.
            const zv_region grid = zv_grid_area(area, c.side);
            zv_output_to_rgba(out_t.data(), grid_mask.data(), grid_rgba.data(), &grid);
            // crop_result is reused from crop to crop and may hold older pixels outside area, so
            // the resize and the blend must be given the same area.
            zv_resample(grid_rgba.data(), ZV_NET, ZV_NET, (size_t)ZV_NET * 4, 4, crop_result.data(), c.side,
                        c.side, (size_t)c.side * 4, &area);
            zv_blend_crop(frame.data(), stride, &c, crop_result.data(), &area);
            benchmark::DoNotOptimize(frame.data());
        }
}

void BM_IdentityNetwork(benchmark::State &state) {
    NEED_CONTEXT(state);
    if (!g->identity_ok) {
        state.SkipWithError("identity network not available");
        return;
    }
    const size_t np = (size_t)ZV_NET * ZV_NET;
    std::vector<float> image_t(np * 3, 0.5f), mask_t(np, 0.0f), out_t(np * 3);
    const float *ins[] = {image_t.data(), mask_t.data()};
    tensor_shape in_shapes[] = {{{1, 3, ZV_NET, ZV_NET}}, {{1, 1, ZV_NET, ZV_NET}}};
    float *outs[] = {out_t.data()};
    size_t caps[] = {out_t.size()};
    for (auto _ : state) {
        // One run per crop, so that the time per pass can be subtracted from that of the whole
        // driver, which runs the network on the same frame's crops.
        for (size_t i = 0; i < g->crops.size(); i++) {
            tensor_shape out_shape{{1, 3, ZV_NET, ZV_NET}};
            char err[512] = {0};
            zv_net_run(g->identity, ins, in_shapes, 2, outs, &out_shape, caps, 1, err, sizeof err);
        }
        benchmark::DoNotOptimize(out_t.data());
    }
}

// The whole driver (planning, masks, allocations, copies, grid work) with the
// identity network standing in for the inpainting network.
void BM_InpaintFrameIdentity(benchmark::State &state) {
    NEED_CONTEXT(state);
    if (!g->identity_ok) {
        state.SkipWithError("identity network not available");
        return;
    }
    // The driver fills this copy in place. The mask is rebuilt in each pass from the untouched
    // g->frame, so the amount of masked work stays the same although the copy has already been
    // filled.
    std::vector<uint8_t> frame = g->frame, mask(g->mask.size());
    char err[256] = {0};
    for (auto _ : state) {
        zv_subtitle_mask(g->frame.data(), k_w, k_h, (size_t)k_w * 3, g->det, g->opt, zv_rows{},
                         mask.data(), err, sizeof err);
        zv_fill_masked(g->identity, g->opt, frame.data(), k_w, k_h, (size_t)k_w * 3, mask.data(), zv_rows{}, err,
                       sizeof err);
        benchmark::DoNotOptimize(frame.data());
    }
}

// main looks the means up by these function names; a renamed benchmark that is not renamed there
// too makes the ratio unavailable.
BENCHMARK(BM_DetectNetwork)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DetectPrepare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectBoxes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanRegions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CropMasks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CropGridWork)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdentityNetwork)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InpaintFrameIdentity)->Unit(benchmark::kMillisecond);

// Keeps the mean of each benchmark for main's summary and hands the runs on to the base class,
// which prints the usual table.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> mean_ms;
    void ReportRuns(const std::vector<Run> &runs) override {
        // The accumulated time is in seconds over all iterations, so 2 s over 100 iterations is
        // stored as 20 ms, whatever Unit the table uses. Failed runs and aggregates are left out;
        // with repetitions the last one stays.
        for (const Run &r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration && r.iterations > 0)
                mean_ms[r.run_name.function_name] = r.real_accumulated_time * 1e3 / double(r.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
    // NAN for a benchmark that has no result carries through the sums in main, so one missing term
    // marks the whole sum as missing.
    double get(const char *name) const {
        auto it = mean_ms.find(name);
        return it == mean_ms.end() ? NAN : it->second;
    }
};

}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        // Taken out of the list here, since ReportUnrecognizedArguments would reject a flag that
        // the benchmark library does not know.
        if (std::strncmp(argv[i], "--models=", 9) == 0)
            g_models = argv[i] + 9;
        else
            args.push_back(argv[i]);
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    // Created after the flags have been checked, so a wrong flag costs no model load. As a local
    // of main it outlives the benchmarks, and its destructor removes the temporary networks on
    // either return below.
    context ctx;
    g = &ctx;
    setup(ctx);
    if (ctx.ok) {
        std::printf("frame: %s; %d boxes, %zu crops (sides", ctx.frame_source.c_str(), ctx.det.count,
                    ctx.crops.size());
        for (const auto &c : ctx.crops) std::printf(" %d", c.side);
        std::printf(")\n");
    }
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    const double net = rep.get("BM_DetectNetwork");
    // Each term is the mean for one frame in milliseconds. The identity network and the whole
    // driver are left out, because they would count the same work again.
    const double work = rep.get("BM_DetectPrepare") + rep.get("BM_DetectBoxes") +
                        rep.get("BM_PlanRegions") + rep.get("BM_CropMasks") + rep.get("BM_CropGridWork");
    // Written as a negation so that it also catches NAN, for which every ordering comparison is
    // false. A --benchmark_filter that drops one of the terms ends here with status 1.
    if (!(net > 0) || std::isnan(work)) {
        std::printf("ratio: not available (a benchmark did not run)\n");
        return 1;
    }
    std::printf("non-inference work %.2f ms / detection network %.2f ms = %.3f (goal < 0.10)\n", work,
                net, work / net);
    // What remains is the driver's own cost: mask, planning, copies and grid work. It is NAN
    // without the identity network; then only the cross-check line is dropped and the status stays
    // 0.
    const double frame = rep.get("BM_InpaintFrameIdentity") - rep.get("BM_IdentityNetwork");
    if (!std::isnan(frame)) {
        // The driver benchmark starts from a finished detection, so input preparation and box
        // finding are added to cover the same stages as work.
        const double check = rep.get("BM_DetectPrepare") + rep.get("BM_DetectBoxes") + frame;
        std::printf("cross-check, whole inpainting driver minus identity network: %.2f ms / %.2f ms = %.3f\n",
                    check, net, check / net);
    }
    return 0;
}
