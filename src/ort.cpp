// ort.cpp - the model runtime: a thin wrapper over ONNX Runtime's C API.
//
// ort_session_create loads one network file into an ort_model (with its own
// environment and the input/output names copied into fixed slots),
// ort_session_run runs it on float tensors that wrap the caller's memory, and
// ort_session_destroy releases it. Failures are written into the caller's
// message buffer. Every runtime object is held by a unique_ptr whose deleter is
// the runtime's release function, so each path releases, in reverse order of
// creation, exactly what it obtained.
#include <cstring>
#include <memory>
#include <new>

#include <onnxruntime_c_api.h>

#include "zv_internal.h"

namespace {

// The function table this library is written against; newer runtimes offer it too.
constexpr uint32_t k_api_version = 17;

// Asks for the table on each call and keeps no copy. GetApi returns null when the runtime is too
// old to offer k_api_version, so callers test the result before using it.
const OrtApi *get_api() {
    const OrtApiBase *base = OrtGetApiBase();
    return base ? base->GetApi(k_api_version) : nullptr;
}

// One overload per runtime type lets unique_ptr pick the matching release function at compile
// time. The functions are reachable only through the table, so the deleter carries its pointer and
// every ort_ptr is built with one that has it set. A null ort_ptr never calls its deleter.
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
    // Takes over s, so a temporary such as status(api, call).failed() tests the result and frees
    // it within the same expression.
    status(const OrtApi *api, OrtStatus *s) : st(s, ort_release{api}) {}
    bool failed() const { return st != nullptr; }
    // Call only after failed() returned true. The text belongs to the status, so it has to be
    // formatted into the caller's buffer before this object goes.
    const char *msg() const { return st.get_deleter().api->GetErrorMessage(st.get()); }
};

// Gives bytes per element so ort_session_run can tell how much an output holds. An unlisted type
// gives 0, which makes the output count as holding nothing and be refused there. For example, 100
// FLOAT16 elements are 200 bytes, too few for the 400 that 100 floats need.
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

// Without the function table there is no status to take a text from, so this message is made here.
void no_api_message(char *err, size_t errsz) {
    zv_format(err, errsz, "ONNX Runtime offers no C API version %u (a runtime of 1.17 or newer is needed)",
              k_api_version);
}

}  // namespace

// Builds everything in locals and fills *m only at the end. A failure at any step leaves *m
// zeroed, which ort_session_destroy accepts.
int ort_session_create(const char *path, ort_model *m, char *err, size_t errsz) {
    const OrtApi *api = get_api();
    memset(m, 0, sizeof *m);
    if (!api) {
        no_api_message(err, errsz);
        return -1;
    }
    const ort_release rel{api};

    // The C API hands objects back through a plain pointer, so each is received raw and wrapped
    // once the call has succeeded.
    OrtEnv *env_raw = nullptr;
    {
        status st(api, api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "zorvane", &env_raw));
        if (st.failed()) {
            zv_format(err, errsz, "CreateEnv: %s", st.msg());
            return -1;
        }
    }
    ort_ptr<OrtEnv> env(env_raw, rel);

    OrtSessionOptions *opts_raw = nullptr;
    {
        status st(api, api->CreateSessionOptions(&opts_raw));
        if (st.failed()) {
            zv_format(err, errsz, "%s: %s", "CreateSessionOptions", st.msg());
            return -1;
        }
    }
    ort_ptr<OrtSessionOptions> opts(opts_raw, rel);

    OrtSession *session_raw = nullptr;
    {
        // The session uses env for its whole life. Since env is declared earlier, an error return
        // below destroys the session first.
        status st(api, api->CreateSession(env.get(), path, opts.get(), &session_raw));
        if (st.failed()) {
            zv_format(err, errsz, "%s: %s", "CreateSession", st.msg());
            return -1;
        }
    }
    ort_ptr<OrtSession> session(session_raw, rel);
    opts.reset();  // the session no longer needs them

    size_t n_in = 0, n_out = 0;
    // The counts are compared only after both queries succeeded. The limit of 4 protects the name
    // slots filled below and the four-entry arrays in ort_session_run.
    if (status(api, api->SessionGetInputCount(session.get(), &n_in)).failed() ||
        status(api, api->SessionGetOutputCount(session.get(), &n_out)).failed() || n_in > 4 ||
        n_out > 4)
        return -1;

    OrtMemoryInfo *mi_raw = nullptr;
    if (status(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mi_raw)).failed() ||
        !mi_raw)
        return -1;
    ort_ptr<OrtMemoryInfo> mem_info(mi_raw, rel);
    // The names read below are allocated through this allocator, so it must outlive the loop that
    // frees them.
    OrtAllocator *alloc_raw = nullptr;
    if (status(api, api->CreateAllocator(session.get(), mem_info.get(), &alloc_raw)).failed() ||
        !alloc_raw)
        return -1;
    ort_ptr<OrtAllocator> alloc(alloc_raw, rel);

    ort_model tmp;
    memset(&tmp, 0, sizeof tmp);
    tmp.input_count = (int32_t)n_in;
    tmp.output_count = (int32_t)n_out;
    // Pass 0 copies the input names and pass 1 the output names.
    for (int pass = 0; pass < 2; pass++) {
        size_t n = pass ? n_out : n_in;
        for (size_t i = 0; i < n; i++) {
            char *name = nullptr;
            OrtStatus *s = pass ? api->SessionGetOutputName(session.get(), i, alloc.get(), &name)
                                : api->SessionGetInputName(session.get(), i, alloc.get(), &name);
            if (status(api, s).failed() || !name) return -1;
            char *slot = pass ? tmp.output_names[i] : tmp.input_names[i];
            // strncpy adds no terminator when the name has 255 or more characters, so the last
            // byte is set by hand and a longer name is cut to 255.
            strncpy(slot, name, 255);
            slot[255] = 0;
            // Freeing returns a status too, and wrapping it releases it. The result is ignored
            // because the name has already been copied.
            status(api, api->AllocatorFree(alloc.get(), name));
        }
    }
    // The allocator was made from the session and the memory info, so it goes first, while both
    // still exist.
    alloc.reset();
    mem_info.reset();

    *m = tmp;
    // Ownership moves only now that nothing can fail any more. It has to follow the copy of tmp,
    // whose null handles would otherwise overwrite these two.
    m->session = session.release();
    m->env = env.release();
    return 0;
}

// Releases the session before the environment it runs in. The final memset clears both handles, so
// a second call releases nothing.
void ort_session_destroy(ort_model *m) {
    const OrtApi *api = get_api();
    if (api) {
        if (m->session) api->ReleaseSession(m->session);
        if (m->env) api->ReleaseEnv(m->env);
    }
    memset(m, 0, sizeof *m);
}

// Wraps the inputs in place, lets the runtime allocate the outputs, then checks each one and
// copies it into the caller's buffer. out_shapes must be preset on entry, because the preset
// stands for any output whose shape is not taken from the runtime. On failure, earlier outputs and
// shapes may already have been written.
int ort_session_run(ort_model *m, const float *const *inputs, const tensor_shape *in_shapes,
                    int n_in, float *const *outputs, tensor_shape *out_shapes,
                    const size_t *out_caps, int n_out, char *err, size_t errsz) {
    const OrtApi *api = get_api();
    if (!api) {
        no_api_message(err, errsz);
        return -1;
    }
    // Fewer inputs or outputs than the model has may be passed, never more. As the model has at
    // most 4 of each, this also bounds the local arrays. Negative counts are refused before they
    // are cast to size_t.
    if (!m->session || n_in < 0 || n_out < 0 || n_in > m->input_count || n_out > m->output_count)
        return -1;
    const ort_release rel{api};

    OrtMemoryInfo *mi_raw = nullptr;
    if (status(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mi_raw)).failed())
        return -1;
    ort_ptr<OrtMemoryInfo> mem_info(mi_raw, rel);
    OrtRunOptions *ro_raw = nullptr;
    if (status(api, api->CreateRunOptions(&ro_raw)).failed()) return -1;
    ort_ptr<OrtRunOptions> run_opts(ro_raw, rel);

    // Declared after the memory info and run options so they are released first.
    ort_ptr<OrtValue> in_vals[4] = {ort_ptr<OrtValue>(nullptr, rel), ort_ptr<OrtValue>(nullptr, rel),
                                    ort_ptr<OrtValue>(nullptr, rel), ort_ptr<OrtValue>(nullptr, rel)};
    const char *in_names[4] = {};
    OrtValue *in_raw[4] = {};
    for (int i = 0; i < n_in; i++) {
        const int64_t *d = in_shapes[i].d;
        // The size is in bytes, not elements: a shape of 1 x 3 x 48 x 320 is 46080 floats, so
        // 184320 bytes.
        size_t bytes = (size_t)(d[0] * d[1] * d[2] * d[3]) * sizeof(float);
        OrtValue *v = nullptr;
        // The tensor points at the caller's floats without copying them, so inputs[i] must stay
        // valid until the run is over. The const_cast is there because the API takes a non-const
        // pointer.
        status st(api, api->CreateTensorWithDataAsOrtValue(
                           mem_info.get(), const_cast<float *>(inputs[i]), bytes, d, 4,
                           ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v));
        if (st.failed()) {
            zv_format(err, errsz, "CreateTensor in[%d]: %s", i, st.msg());
            return -1;
        }
        // in_vals owns the tensor, while in_raw repeats the pointer because Run wants a plain
        // array.
        in_vals[i].reset(v);
        in_raw[i] = v;
        in_names[i] = m->input_names[i];
    }

    const char *out_names[4] = {};
    // Null entries tell Run to allocate the output tensors itself.
    OrtValue *out_raw[4] = {};
    for (int j = 0; j < n_out; j++) out_names[j] = m->output_names[j];
    {
        status st(api, api->Run(m->session, run_opts.get(), in_names, in_raw, (size_t)n_in,
                                out_names, (size_t)n_out, out_raw));
        if (st.failed()) {
            // The outputs have no owner yet at this point, so whatever a failed run left behind is
            // released by hand.
            for (int j = 0; j < n_out; j++)
                if (out_raw[j]) api->ReleaseValue(out_raw[j]);
            zv_format(err, errsz, "SessionRun: %s", st.msg());
            return -1;
        }
    }
    // Unused entries are still null, so all four can be wrapped whatever n_out is.
    ort_ptr<OrtValue> out_vals[4] = {ort_ptr<OrtValue>(out_raw[0], rel), ort_ptr<OrtValue>(out_raw[1], rel),
                                     ort_ptr<OrtValue>(out_raw[2], rel), ort_ptr<OrtValue>(out_raw[3], rel)};

    for (int j = 0; j < n_out; j++) {
        // data points into the runtime's tensor and is valid only while out_vals[j] lives.
        void *data = nullptr;
        if (status(api, api->GetTensorMutableData(out_vals[j].get(), &data)).failed() || !data) {
            zv_format(err, errsz, "GetTensorMutableData out[%d] failed", j);
            return -1;
        }
        OrtTensorTypeAndShapeInfo *info_raw = nullptr;
        if (status(api, api->GetTensorTypeAndShape(out_vals[j].get(), &info_raw)).failed()) {
            zv_format(err, errsz, "GetTensorTypeAndShape out[%d] failed", j);
            return -1;
        }
        size_t available = 0;  // bytes the runtime's output really holds
        {
            ort_ptr<OrtTensorTypeAndShapeInfo> info(info_raw, rel);
            size_t elements = 0;
            ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
            // If either query fails, available stays 0 and the size check below refuses the
            // output.
            if (!status(api, api->GetTensorShapeElementCount(info.get(), &elements)).failed() &&
                !status(api, api->GetTensorElementType(info.get(), &type)).failed())
                available = elements * element_size(type);
            size_t rank = 0;
            if (status(api, api->GetDimensionsCount(info.get(), &rank)).failed()) rank = 0;
            // GetDimensions fills the whole rank, so the array is sized by it, though only the
            // first four dimensions are kept. If the allocation or the query fails, the preset
            // shape remains and must pass the same checks.
            if (rank >= 4) {
                std::unique_ptr<int64_t[]> dims(new (std::nothrow) int64_t[rank]);
                if (dims && !status(api, api->GetDimensions(info.get(), dims.get(), rank)).failed())
                    for (int k = 0; k < 4; k++) out_shapes[j].d[k] = dims[k];
            } else if (rank == 1) {
                // A flat output becomes the last dimension: 10 elements give the shape 1, 1, 1,
                // 10.
                int64_t d0 = 0;
                if (!status(api, api->GetDimensions(info.get(), &d0, 1)).failed())
                    out_shapes[j] = tensor_shape{{1, 1, 1, d0}};
            }
        }
        const int64_t *d = out_shapes[j].d;
        int64_t count = d[0] * d[1] * d[2] * d[3];
        if (count == 0) {
            zv_format(err, errsz, "out[%d] empty", j);
            return -1;
        }
        // The sign is tested first, because a negative count cast to unsigned would turn into a
        // huge one. A count equal to the capacity fits.
        if (count < 0 || (uint64_t)count > out_caps[j]) {
            zv_format(err, errsz, "out[%d] has %lld elements, more than its buffer of %zu", j,
                      (long long)count, out_caps[j]);
            return -1;
        }
        // A kept preset shape (rank 2 or 3) or a narrower element type can
        // claim more floats than the output holds: never read past it.
        if ((uint64_t)count * sizeof(float) > available) {
            zv_format(err, errsz, "out[%d] holds %zu bytes, fewer than the %lld floats of its shape",
                      j, available, (long long)count);
            return -1;
        }
        memcpy(outputs[j], data, (size_t)count * sizeof(float));
    }
    return 0;
}
