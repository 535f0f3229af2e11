// model.cpp - the model runtime: a thin wrapper over ONNX Runtime's C API.
//
// zv_net_load loads one network file into a zv_net (with its own environment
// and the input/output names copied into fixed slots), zv_net_run runs it on
// float tensors that wrap the caller's memory. Failures are written into the
// caller's message buffer. Every runtime object is held by a unique_ptr whose
// deleter is the runtime's release function, so each path releases, in
// reverse order of creation, exactly what it obtained.
#include <sched.h>

#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include <onnxruntime_c_api.h>

#include "model.h"

namespace {

// The function table this library is written against; newer runtimes offer it too.
constexpr uint32_t k_api_version = 17;

// Thread settings of every network, measured with a full video job at 1080p
// (bench_video full ... INTRA SPIN) on 15 CPUs shared with other work and on
// 2: a video job runs the detector and the fill network at the same time,
// so each gets half the CPUs; more than 8 threads a run gained nothing.
// Spinning pool threads took CPU from the other stages: 15 spinning threads
// made the job 1.9 x slower on 15 CPUs and 4.6 x slower on 2 than sleeping ones.
constexpr int k_max_intra_threads = 8;
constexpr bool k_spin = false;
// ONNX Runtime's CPU arena keeps the largest run's tensors for good and grows
// in powers of two: a 4K video job's detector held a 128 MiB block from its
// first run on (330 MB of peak RSS in all); without it, malloc serves each
// run at the same speed (bench_video full at 4K, 4 runs).
constexpr bool k_cpu_arena = false;

const OrtApi *get_api() {
    const OrtApiBase *base = OrtGetApiBase();
    return base ? base->GetApi(k_api_version) : nullptr;
}

struct ort_release {
    const OrtApi *api;
    void operator()(OrtStatus *p) const { api->ReleaseStatus(p); }
    void operator()(OrtEnv *p) const { api->ReleaseEnv(p); }
    void operator()(OrtSessionOptions *p) const { api->ReleaseSessionOptions(p); }
    void operator()(OrtSession *p) const { api->ReleaseSession(p); }
    void operator()(OrtMemoryInfo *p) const { api->ReleaseMemoryInfo(p); }
    void operator()(OrtAllocator *p) const { api->ReleaseAllocator(p); }
    void operator()(OrtRunOptions *p) const { api->ReleaseRunOptions(p); }
    void operator()(OrtValue *p) const { api->ReleaseValue(p); }
    void operator()(OrtTensorTypeAndShapeInfo *p) const { api->ReleaseTensorTypeAndShapeInfo(p); }
};

template <typename T>
using ort_ptr = std::unique_ptr<T, ort_release>;

// A status returned by the runtime (null on success), released when it goes.
struct status {
    ort_ptr<OrtStatus> st;
    status(const OrtApi *api, OrtStatus *s) : st(s, ort_release{api}) {}
    bool failed() const { return st != nullptr; }
    const char *msg() const { return st.get_deleter().api->GetErrorMessage(st.get()); }
};

size_t element_size(ONNXTensorElementDataType t) {
    switch (t) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return 4;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return 8;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return 2;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return 1;
        default: return 0;  // strings and the like hold no plain numbers
    }
}

void no_api_message(char *err, size_t errsz) {
    zv_format(err, errsz, "ONNX Runtime offers no C API version %u (a runtime of 1.17 or newer is needed)",
              k_api_version);
}

}  // namespace

// ---- roles and release ------------------------------------------------------------

const zv_role_info zv_roles[ZV_ROLE_COUNT] = {
    {ZV_DETECT_FILE, "det", true},
    {ZV_FILL_FILE, "lama", true},
    {ZV_RECOGNIZE_FILE, "rec", false},
};

void zv_net_deleter::operator()(OrtEnv *p) const {
    if (const OrtApi *api = get_api()) api->ReleaseEnv(p);
}
void zv_net_deleter::operator()(OrtSession *p) const {
    if (const OrtApi *api = get_api()) api->ReleaseSession(p);
}

zv_net &zv_net::operator=(zv_net &&o) noexcept {
    if (this == &o) return *this;
    session.reset();  // the session first, then its environment
    env.reset();
    env = std::move(o.env);
    session = std::move(o.session);
    input_count = o.input_count;
    output_count = o.output_count;
    memcpy(input_names, o.input_names, sizeof input_names);
    memcpy(output_names, o.output_names, sizeof output_names);
    o.input_count = o.output_count = 0;
    memset(o.input_names, 0, sizeof o.input_names);
    memset(o.output_names, 0, sizeof o.output_names);
    return *this;
}

// ---- loading ----------------------------------------------------------------------

namespace {

// CPUs this process may run on (its affinity: a job pinned with taskset
// sees only those).
int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw ? (int)hw : 1;
}

int set_threads(const OrtApi *api, OrtSessionOptions *opts, const zv_net_threads &t, char *err,
                size_t errsz) {
    const zv_net_threads d = zv_net_default_threads();
    const int intra = t.intra_op > 0 ? t.intra_op : d.intra_op;
    const int spin = t.spin >= 0 ? t.spin : d.spin;
    if (status(api, api->SetIntraOpNumThreads(opts, intra)).failed() ||
        status(api, api->AddSessionConfigEntry(opts, "session.intra_op.allow_spinning", spin ? "1" : "0"))
            .failed()) {
        zv_format(err, errsz, "cannot set the network's threads");
        return -1;
    }
    return 0;
}

// Creates the environment and the session for one file.
int open_session(const OrtApi *api, const char *path, const zv_net_threads &threads, zv_net *net,
                 char *err, size_t errsz) {
    const ort_release rel{api};
    OrtEnv *env_raw = nullptr;
    {
        status st(api, api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "zorvane", &env_raw));
        if (st.failed()) {
            zv_format(err, errsz, "CreateEnv: %s", st.msg());
            return -1;
        }
    }
    net->env.reset(env_raw);

    OrtSessionOptions *opts_raw = nullptr;
    {
        status st(api, api->CreateSessionOptions(&opts_raw));
        if (st.failed()) {
            zv_format(err, errsz, "%s: %s", "CreateSessionOptions", st.msg());
            return -1;
        }
    }
    ort_ptr<OrtSessionOptions> opts(opts_raw, rel);
    if (set_threads(api, opts.get(), threads, err, errsz) != 0) return -1;
    if (!k_cpu_arena && status(api, api->DisableCpuMemArena(opts.get())).failed()) {
        zv_format(err, errsz, "cannot turn the CPU arena off");
        return -1;
    }

    OrtSession *session_raw = nullptr;
    status st(api, api->CreateSession(net->env.get(), path, opts.get(), &session_raw));
    if (st.failed()) {
        zv_format(err, errsz, "%s: %s", "CreateSession", st.msg());
        return -1;
    }
    net->session.reset(session_raw);
    return 0;
}

// Copies the input and output names into the network's fixed slots.
int copy_names(const OrtApi *api, zv_net *net, char *err, size_t errsz) {
    const ort_release rel{api};
    OrtSession *session = net->session.get();
    size_t n_in = 0, n_out = 0;
    if (status(api, api->SessionGetInputCount(session, &n_in)).failed() ||
        status(api, api->SessionGetOutputCount(session, &n_out)).failed()) {
        zv_format(err, errsz, "cannot read the network's inputs and outputs");
        return -1;
    }
    if (n_in > ZV_NET_MAX_IO || n_out > ZV_NET_MAX_IO) {
        zv_format(err, errsz, "network has %zu inputs and %zu outputs, at most %d each", n_in,
                  n_out, (int)ZV_NET_MAX_IO);
        return -1;
    }
    OrtMemoryInfo *mi_raw = nullptr;
    if (status(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mi_raw)).failed() ||
        !mi_raw) {
        zv_format(err, errsz, "CreateCpuMemoryInfo failed");
        return -1;
    }
    ort_ptr<OrtMemoryInfo> mem_info(mi_raw, rel);
    OrtAllocator *alloc_raw = nullptr;
    if (status(api, api->CreateAllocator(session, mem_info.get(), &alloc_raw)).failed() ||
        !alloc_raw) {
        zv_format(err, errsz, "CreateAllocator failed");
        return -1;
    }
    ort_ptr<OrtAllocator> alloc(alloc_raw, rel);

    net->input_count = (int32_t)n_in;
    net->output_count = (int32_t)n_out;
    for (int pass = 0; pass < 2; pass++) {
        const size_t n = pass ? n_out : n_in;
        for (size_t i = 0; i < n; i++) {
            char *name = nullptr;
            OrtStatus *s = pass ? api->SessionGetOutputName(session, i, alloc.get(), &name)
                                : api->SessionGetInputName(session, i, alloc.get(), &name);
            if (status(api, s).failed() || !name) {
                zv_format(err, errsz, "cannot read the name of %s %zu", pass ? "output" : "input", i);
                return -1;
            }
            char *slot = pass ? net->output_names[i] : net->input_names[i];
            strncpy(slot, name, ZV_NET_NAME_SIZE - 1);
            slot[ZV_NET_NAME_SIZE - 1] = 0;
            status(api, api->AllocatorFree(alloc.get(), name));
        }
    }
    return 0;
}

}  // namespace

zv_net_threads zv_net_default_threads() {
    zv_net_threads t;
    const int cpus = usable_cpus();
    const int half = cpus / 2 > 0 ? cpus / 2 : 1;
    t.intra_op = half < k_max_intra_threads ? half : k_max_intra_threads;
    t.spin = k_spin ? 1 : 0;
    return t;
}

int zv_net_load(const char *path, zv_net *out, char *err, size_t errsz) {
    return zv_net_load(path, out, zv_net_threads{}, err, errsz);
}

int zv_net_load(const char *path, zv_net *out, const zv_net_threads &threads, char *err, size_t errsz) {
    const OrtApi *api = get_api();
    if (!api) {
        no_api_message(err, errsz);
        return -1;
    }
    zv_net net;
    if (open_session(api, path, threads, &net, err, errsz) != 0) return -1;
    if (copy_names(api, &net, err, errsz) != 0) return -1;
    *out = std::move(net);
    return 0;
}

// ---- running ------------------------------------------------------------------------

namespace {

using value_ptr = ort_ptr<OrtValue>;

struct run_values {
    explicit run_values(const ort_release &rel)
        : in{value_ptr(nullptr, rel), value_ptr(nullptr, rel), value_ptr(nullptr, rel),
             value_ptr(nullptr, rel)},
          out{value_ptr(nullptr, rel), value_ptr(nullptr, rel), value_ptr(nullptr, rel),
              value_ptr(nullptr, rel)} {}
    value_ptr in[ZV_NET_MAX_IO];
    value_ptr out[ZV_NET_MAX_IO];
};

// Wraps the caller's input buffers as tensors (no copy).
int wrap_inputs(const OrtApi *api, const OrtMemoryInfo *mem_info, const float *const *inputs,
                const tensor_shape *in_shapes, int n_in, run_values *v, char *err, size_t errsz) {
    for (int i = 0; i < n_in; i++) {
        const int64_t *d = in_shapes[i].d;
        size_t bytes = (size_t)(d[0] * d[1] * d[2] * d[3]) * sizeof(float);
        OrtValue *t = nullptr;
        status st(api, api->CreateTensorWithDataAsOrtValue(mem_info, const_cast<float *>(inputs[i]),
                                                           bytes, d, 4,
                                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &t));
        if (st.failed()) {
            zv_format(err, errsz, "CreateTensor in[%d]: %s", i, st.msg());
            return -1;
        }
        v->in[i].reset(t);
    }
    return 0;
}

// The output's shape (rank 4 as it is, rank 1 as (1, 1, 1, n), other ranks keep
// the caller's preset) and the bytes the runtime's buffer really holds.
int output_shape(const OrtApi *api, OrtValue *value, tensor_shape *shape, size_t *available) {
    const ort_release rel{api};
    OrtTensorTypeAndShapeInfo *info_raw = nullptr;
    if (status(api, api->GetTensorTypeAndShape(value, &info_raw)).failed()) return -1;
    ort_ptr<OrtTensorTypeAndShapeInfo> info(info_raw, rel);
    size_t elements = 0;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    *available = 0;
    if (!status(api, api->GetTensorShapeElementCount(info.get(), &elements)).failed() &&
        !status(api, api->GetTensorElementType(info.get(), &type)).failed())
        *available = elements * element_size(type);
    size_t rank = 0;
    if (status(api, api->GetDimensionsCount(info.get(), &rank)).failed()) rank = 0;
    if (rank >= 4) {
        std::unique_ptr<int64_t[]> dims(new (std::nothrow) int64_t[rank]);
        if (dims && !status(api, api->GetDimensions(info.get(), dims.get(), rank)).failed())
            for (int k = 0; k < 4; k++) shape->d[k] = dims[k];
    } else if (rank == 1) {
        int64_t d0 = 0;
        if (!status(api, api->GetDimensions(info.get(), &d0, 1)).failed())
            *shape = tensor_shape{{1, 1, 1, d0}};
    }
    return 0;
}

// Copies output j into the caller's buffer after checking it fits both ways.
int copy_output(const OrtApi *api, OrtValue *value, int j, float *dst, tensor_shape *shape,
                size_t cap, char *err, size_t errsz) {
    void *data = nullptr;
    if (status(api, api->GetTensorMutableData(value, &data)).failed() || !data) {
        zv_format(err, errsz, "GetTensorMutableData out[%d] failed", j);
        return -1;
    }
    size_t available = 0;
    if (output_shape(api, value, shape, &available) != 0) {
        zv_format(err, errsz, "GetTensorTypeAndShape out[%d] failed", j);
        return -1;
    }
    const int64_t *d = shape->d;
    const int64_t count = d[0] * d[1] * d[2] * d[3];
    if (count == 0) {
        zv_format(err, errsz, "out[%d] empty", j);
        return -1;
    }
    if (count < 0 || (uint64_t)count > cap) {
        zv_format(err, errsz, "out[%d] has %lld elements, more than its buffer of %zu", j,
                  (long long)count, cap);
        return -1;
    }
    // A kept preset shape (rank 2 or 3) or a narrower element type can
    // claim more floats than the output holds: never read past it.
    if ((uint64_t)count * sizeof(float) > available) {
        zv_format(err, errsz, "out[%d] holds %zu bytes, fewer than the %lld floats of its shape", j,
                  available, (long long)count);
        return -1;
    }
    memcpy(dst, data, (size_t)count * sizeof(float));
    return 0;
}

}  // namespace

int zv_net_run(const zv_net &n, const float *const *inputs, const tensor_shape *in_shapes, int n_in,
               float *const *outputs, tensor_shape *out_shapes, const size_t *out_caps, int n_out,
               char *err, size_t errsz) {
    const OrtApi *api = get_api();
    if (!api) {
        no_api_message(err, errsz);
        return -1;
    }
    if (!n.session) {
        zv_format(err, errsz, "network not loaded");
        return -1;
    }
    if (n_in < 0 || n_out < 0 || n_in > n.input_count || n_out > n.output_count) {
        zv_format(err, errsz, "run asks for %d inputs and %d outputs; the network has %d and %d",
                  n_in, n_out, (int)n.input_count, (int)n.output_count);
        return -1;
    }
    const ort_release rel{api};
    OrtMemoryInfo *mi_raw = nullptr;
    OrtRunOptions *ro_raw = nullptr;
    if (status(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mi_raw)).failed() ||
        status(api, api->CreateRunOptions(&ro_raw)).failed()) {
        if (mi_raw) api->ReleaseMemoryInfo(mi_raw);
        zv_format(err, errsz, "cannot prepare the run");
        return -1;
    }
    ort_ptr<OrtMemoryInfo> mem_info(mi_raw, rel);
    ort_ptr<OrtRunOptions> run_opts(ro_raw, rel);
    // Declared after the memory info and run options so they are released first.
    run_values v(rel);
    if (wrap_inputs(api, mem_info.get(), inputs, in_shapes, n_in, &v, err, errsz) != 0) return -1;

    const char *in_names[ZV_NET_MAX_IO] = {}, *out_names[ZV_NET_MAX_IO] = {};
    OrtValue *in_raw[ZV_NET_MAX_IO] = {}, *out_raw[ZV_NET_MAX_IO] = {};
    for (int i = 0; i < n_in; i++) in_names[i] = n.input_names[i], in_raw[i] = v.in[i].get();
    for (int j = 0; j < n_out; j++) out_names[j] = n.output_names[j];
    status st(api, api->Run(n.session.get(), run_opts.get(), in_names, in_raw, (size_t)n_in,
                            out_names, (size_t)n_out, out_raw));
    for (int j = 0; j < n_out; j++) v.out[j].reset(out_raw[j]);
    if (st.failed()) {
        zv_format(err, errsz, "SessionRun: %s", st.msg());
        return -1;
    }
    for (int j = 0; j < n_out; j++)
        if (copy_output(api, v.out[j].get(), j, outputs[j], &out_shapes[j], out_caps[j], err,
                        errsz) != 0)
            return -1;
    return 0;
}
