// bench_fill - run time of the inpainting network against the detector's.
//
// Both networks are loaded from the model folder (default: the build's models/,
// or --models=DIR) and run through the library's model runtime, one after the
// other in the same process: the detector on a (1, 3, 544, 960) input, the
// inpainting network on its fixed (1, 3, 512, 512) image and mask. After the
// usual table the program prints the ratio of the mean run times; the goal for
// the project's own fill network is at most 0.15.
//
//   build-*/bench/bench_fill [--models=DIR] [google benchmark flags]
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "zv_internal.h"

namespace {

std::string g_models = ZV_MODELS_DIR;

struct loaded {
    ort_model m{};
    bool ok = false;
    char err[512] = {0};
    explicit loaded(const std::string &path) {
        ok = ort_session_create(path.c_str(), &m, err, sizeof err) == 0;
    }
    ~loaded() {
        if (ok) ort_session_destroy(&m);
    }
    loaded(const loaded &) = delete;
    loaded &operator=(const loaded &) = delete;
};

void BM_Detector960x544(benchmark::State &state) {
    loaded det(g_models + "/ch_PP-OCRv4_det_infer.onnx");
    if (!det.ok) {
        state.SkipWithError(det.err);
        return;
    }
    const int w = 960, h = 544;
    std::vector<float> in(size_t(3) * w * h);
    for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(float(i % 997) * 0.01f);
    std::vector<float> out(size_t(4) * w * h);  // room for a few planes
    const float *ins[] = {in.data()};
    tensor_shape in_shape{{1, 3, h, w}};
    float *outs[] = {out.data()};
    size_t caps[] = {out.size()};
    for (auto _ : state) {
        tensor_shape out_shape{{1, 1, h, w}};
        char err[512] = {0};
        if (ort_session_run(&det.m, ins, &in_shape, 1, outs, &out_shape, caps, 1, err,
                            sizeof err) != 0) {
            state.SkipWithError(err);
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Fill512(benchmark::State &state) {
    loaded fill(g_models + "/lama_fp32.onnx");
    if (!fill.ok) {
        state.SkipWithError(fill.err);
        return;
    }
    const int n = ZV_NET;
    std::vector<float> image(size_t(3) * n * n), mask(size_t(n) * n, 0.0f), out(size_t(3) * n * n);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                image[(size_t(c) * n + y) * n + x] = float((x + y + 40 * c) % 256) / 255.0f;
    // two lines of subtitle-like strokes
    for (int y = 0; y < n; ++y)
        for (int x = 40; x < n - 40; ++x)
            if (((y >= 300 && y < 330) || (y >= 350 && y < 380)) && (x / 6) % 3 != 0)
                mask[size_t(y) * n + x] = 1.0f;
    const float *ins[] = {image.data(), mask.data()};
    tensor_shape in_shapes[] = {{{1, 3, n, n}}, {{1, 1, n, n}}};
    float *outs[] = {out.data()};
    size_t caps[] = {out.size()};
    for (auto _ : state) {
        tensor_shape out_shape{{1, 3, n, n}};
        char err[512] = {0};
        if (ort_session_run(&fill.m, ins, in_shapes, 2, outs, &out_shape, caps, 1, err,
                            sizeof err) != 0) {
            state.SkipWithError(err);
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK(BM_Detector960x544)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Fill512)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the mean real time per run of each benchmark for the ratio.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> mean_ms;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration && r.iterations > 0)
                mean_ms[r.run_name.function_name] =
                    r.real_accumulated_time * 1e3 / double(r.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--models=", 9) == 0)
            g_models = argv[i] + 9;
        else
            args.push_back(argv[i]);
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    auto det = rep.mean_ms.find("BM_Detector960x544");
    auto fill = rep.mean_ms.find("BM_Fill512");
    if (det == rep.mean_ms.end() || fill == rep.mean_ms.end() || det->second <= 0) {
        std::printf("ratio: not available (a benchmark did not run)\n");
        return 1;
    }
    std::printf("fill %.2f ms / detector %.2f ms = %.3f (goal <= 0.15)\n", fill->second,
                det->second, fill->second / det->second);
    return 0;
}
