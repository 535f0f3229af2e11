// bench_fill - run time of the inpainting network against the detector's.
//
// Both networks are loaded from the model folder (default: the build's models/,
// or --models=DIR) and run through the library's model runtime: the detector on
// a (1, 3, 544, 960) input, the inpainting network on its fixed (1, 3, 512, 512)
// image and mask. BM_Detector and BM_Fill time each alone; BM_Paired runs one
// of each per iteration, back to back, so that both see the same load on a
// shared machine, and reports the median of the per-iteration ratios. That
// ratio is printed at the end; the goal for the project's own fill network is
// at most 0.15.
//
// With --reference=FILE, BM_Reference runs that fill network and ours one after
// the other per iteration (same inputs) and prints the median ratio of their
// run times: how much a change to the generator costs, under the same load.
//
//   build-*/bench/bench_fill [--models=DIR] [--reference=FILE] [google benchmark flags]
//   build-*/bench/bench_fill [--models=DIR] --fill IN MASK.png OUT
//
// --fill runs no benchmark: it fills the pixels of IN that MASK marks (grey
// above 127) as the library fills a frame's removal mask, and writes OUT, so
// that bench/quality can judge the fill apart from the mask.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image.h"
#include "inpaint.h"
#include "zv_internal.h"

namespace {

std::string g_models = ZV_MODELS_DIR;
std::string g_reference;
double g_ratio = -1.0, g_ref_ratio = -1.0;

struct loaded {
    zv_net m;
    bool ok = false;
    char err[512] = {0};
    explicit loaded(const std::string &path) {
        ok = zv_net_load(path.c_str(), &m, err, sizeof err) == 0;
    }
};

// One network with its input and output buffers, run on demand.
struct job {
    loaded net;
    std::vector<std::vector<float>> in;
    std::vector<tensor_shape> in_shapes;
    std::vector<float> out;
    tensor_shape out_preset;
    char err[512] = {0};

    job(const std::string &file, std::vector<std::vector<float>> inputs,
        std::vector<tensor_shape> shapes, size_t out_floats, tensor_shape preset)
        : net(file.find('/') == std::string::npos ? g_models + "/" + file : file), in(std::move(inputs)), in_shapes(std::move(shapes)),
          out(out_floats), out_preset(preset) {}

    bool run() {
        std::vector<const float *> ins;
        for (const auto &v : in) ins.push_back(v.data());
        float *outs[] = {out.data()};
        tensor_shape shape = out_preset;
        size_t caps[] = {out.size()};
        return zv_net_run(net.m, ins.data(), in_shapes.data(), int(ins.size()), outs, &shape,
                               caps, 1, err, sizeof err) == 0;
    }
};

job make_detector() {
    const int w = 960, h = 544;
    std::vector<float> in(size_t(3) * w * h);
    for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(float(i % 997) * 0.01f);
    return job("ch_PP-OCRv4_det_infer.onnx", {in}, {{{1, 3, h, w}}}, size_t(4) * w * h,
               {{1, 1, h, w}});
}

job make_fill(const std::string &file = ZV_FILL_FILE) {
    const int n = ZV_NET;
    std::vector<float> image(size_t(3) * n * n), mask(size_t(n) * n, 0.0f);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                image[(size_t(c) * n + y) * n + x] = float((x + y + 40 * c) % 256) / 255.0f;
    // two lines of subtitle-like strokes; the graph's cost does not depend on them
    for (int y = 0; y < n; ++y)
        for (int x = 40; x < n - 40; ++x)
            if (((y >= 300 && y < 330) || (y >= 350 && y < 380)) && (x / 6) % 3 != 0)
                mask[size_t(y) * n + x] = 1.0f;
    return job(file, {image, mask}, {{{1, 3, n, n}}, {{1, 1, n, n}}},
               size_t(3) * n * n, {{1, 3, n, n}});
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void time_alone(benchmark::State &state, job j) {
    if (!j.net.ok) {
        state.SkipWithError(j.net.err);
        return;
    }
    for (auto _ : state) {
        if (!j.run()) {
            state.SkipWithError(j.err);
            return;
        }
        benchmark::DoNotOptimize(j.out.data());
    }
}

void BM_Detector(benchmark::State &state) { time_alone(state, make_detector()); }
void BM_Fill(benchmark::State &state) { time_alone(state, make_fill()); }

void BM_Paired(benchmark::State &state) {
    job det = make_detector(), fill = make_fill();
    for (job *j : {&det, &fill})
        if (!j->net.ok) {
            state.SkipWithError(j->net.err);
            return;
        }
    using clock = std::chrono::steady_clock;
    std::vector<double> ratios, det_ms, fill_ms;
    for (auto _ : state) {
        const auto t0 = clock::now();
        const bool ok_det = det.run();
        const auto t1 = clock::now();
        const bool ok_fill = fill.run();
        const auto t2 = clock::now();
        if (!ok_det || !ok_fill) {
            state.SkipWithError(ok_det ? fill.err : det.err);
            return;
        }
        const double d = std::chrono::duration<double, std::milli>(t1 - t0).count();
        const double f = std::chrono::duration<double, std::milli>(t2 - t1).count();
        det_ms.push_back(d);
        fill_ms.push_back(f);
        ratios.push_back(f / d);
    }
    state.counters["det_ms"] = median(det_ms);
    state.counters["fill_ms"] = median(fill_ms);
    state.counters["ratio"] = g_ratio = median(ratios);
}

// Ours against the reference network, back to back per iteration.
void BM_Reference(benchmark::State &state) {
    if (g_reference.empty()) {
        state.SkipWithError("no --reference=FILE");
        return;
    }
    job ours = make_fill(), ref = make_fill(g_reference);
    for (job *j : {&ours, &ref})
        if (!j->net.ok) {
            state.SkipWithError(j->net.err);
            return;
        }
    using clock = std::chrono::steady_clock;
    std::vector<double> ratios, ours_ms, ref_ms;
    for (auto _ : state) {
        const auto t0 = clock::now();
        const bool ok_ours = ours.run();
        const auto t1 = clock::now();
        const bool ok_ref = ref.run();
        const auto t2 = clock::now();
        if (!ok_ours || !ok_ref) {
            state.SkipWithError(ok_ours ? ref.err : ours.err);
            return;
        }
        ours_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        ref_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        ratios.push_back(ours_ms.back() / ref_ms.back());
    }
    state.counters["ours_ms"] = median(ours_ms);
    state.counters["ref_ms"] = median(ref_ms);
    state.counters["ratio"] = g_ref_ratio = median(ratios);
}

BENCHMARK(BM_Detector)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Fill)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Paired)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Reference)->Unit(benchmark::kMillisecond)->MinTime(3.0);

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
using pixels = std::unique_ptr<uint8_t, free_deleter>;

// The library's fill of `in` over the pixels `mask_path` marks, written to `out`.
int fill_image(const char *in, const char *mask_path, const char *out) {
    char err[512] = {0};
    auto fail = [&](const char *what) {
        std::fprintf(stderr, "bench_fill --fill: %s: %s\n", what, err);
        return 1;
    };
    loaded net(g_models + "/" ZV_FILL_FILE);
    if (!net.ok) return std::snprintf(err, sizeof err, "%s", net.err), fail("network");
    int w = 0, h = 0, mw = 0, mh = 0;
    pixels rgb(zv_load_image(in, &w, &h, err, sizeof err));
    if (!rgb) return fail(in);
    pixels grey(zv_load_image(mask_path, &mw, &mh, err, sizeof err));
    if (!grey) return fail(mask_path);
    if (mw != w || mh != h) return std::snprintf(err, sizeof err, "size differs"), fail(mask_path);
    std::vector<uint8_t> mask(size_t(w) * h);
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = grey.get()[3 * i] > 127;
    const zv_options opt;
    if (zv_fill_masked(net.m, opt, rgb.get(), w, h, size_t(w) * 3, mask.data(), zv_rows{}, err,
                       sizeof err) != 0)
        return fail("fill");
    if (zv_save_image(out, rgb.get(), w, h, err, sizeof err) != 0) return fail(out);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--models=", 9) == 0)
            g_models = argv[i] + 9;
        else if (std::strncmp(argv[i], "--reference=", 12) == 0)
            g_reference = argv[i] + 12;
        else
            args.push_back(argv[i]);
    }
    if (args.size() == 5 && std::strcmp(args[1], "--fill") == 0)
        return fill_image(args[2], args[3], args[4]);
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_ref_ratio >= 0)
        std::printf("fill / reference fill run time, median of paired runs: %.3f (%s)\n", g_ref_ratio,
                    g_reference.c_str());
    if (g_ratio < 0) {
        std::printf("ratio: not measured (BM_Paired did not run)\n");
        return 0;
    }
    std::printf("fill / detector run time, median of paired runs: %.3f (goal <= 0.15)\n", g_ratio);
    return 0;
}
