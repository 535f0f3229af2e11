// model.h - the model runtime: one loaded network and the table of the roles
// the engine loads networks for.
//
// A zv_net owns its runtime objects and releases them when it goes; it can be
// moved, not copied. zv_net_run only reads the network, and ONNX Runtime
// allows concurrent runs of one session, so one zv_net may serve several
// threads at once, each with its own tensors.
#ifndef ZV_MODEL_H
#define ZV_MODEL_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base.h"

struct OrtEnv;
struct OrtSession;

struct zv_net_deleter {
    void operator()(OrtEnv *p) const;
    void operator()(OrtSession *p) const;
};

enum { ZV_NET_MAX_IO = 4, ZV_NET_NAME_SIZE = 256 };

struct zv_net {
    std::unique_ptr<OrtEnv, zv_net_deleter> env;  // declared first: destroyed after the session
    std::unique_ptr<OrtSession, zv_net_deleter> session;
    int32_t input_count = 0;
    int32_t output_count = 0;
    char input_names[ZV_NET_MAX_IO][ZV_NET_NAME_SIZE] = {};
    char output_names[ZV_NET_MAX_IO][ZV_NET_NAME_SIZE] = {};

    zv_net() = default;
    zv_net(zv_net &&o) noexcept { *this = std::move(o); }
    // A defaulted move would assign (and so release) the environment before
    // the session; the runtime can hang joining the session's threads then.
    zv_net &operator=(zv_net &&o) noexcept;
    zv_net(const zv_net &) = delete;
    zv_net &operator=(const zv_net &) = delete;
};

inline bool zv_net_loaded(const zv_net &n) { return n.session != nullptr; }

// How a network's runs use the CPUs. 0 / -1: chosen from the CPUs this
// process may run on (zv_net_default_threads).
struct zv_net_threads {
    int32_t intra_op = 0;  // threads one run splits its work over
    int32_t spin = -1;     // 1: idle pool threads spin for the next work, 0: they sleep
};
zv_net_threads zv_net_default_threads();

// Loads one network file. *out is replaced only on success.
int zv_net_load(const char *path, zv_net *out, char *err, size_t errsz);
int zv_net_load(const char *path, zv_net *out, const zv_net_threads &threads, char *err, size_t errsz);

// Runs the network on caller-owned float buffers. out_shapes is read (presets)
// and written (actual shape); out_caps are the output buffers' capacities in floats.
int zv_net_run(const zv_net &n, const float *const *inputs, const tensor_shape *in_shapes, int n_in,
               float *const *outputs, tensor_shape *out_shapes, const size_t *out_caps, int n_out,
               char *err, size_t errsz);

// ---- roles ------------------------------------------------------------------------

enum zv_role { ZV_ROLE_DETECT, ZV_ROLE_FILL, ZV_ROLE_RECOGNIZE, ZV_ROLE_COUNT };

struct zv_role_info {
    const char *file;   // name inside the model folder
    const char *label;  // as it appears in load messages
    bool required;      // init fails without it; an optional one is loaded when present
};

extern const zv_role_info zv_roles[ZV_ROLE_COUNT];

#endif  // ZV_MODEL_H
