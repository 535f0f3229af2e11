// replay.cpp - runs a fuzz target's entry point over files and folders of
// inputs, once each, without libFuzzer: the regression inputs become plain
// tests of the normal and sanitizer builds. Exit status 0 when every input
// ran (a finding aborts or is reported by the sanitizers).
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool run_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    printf("ran %s (%zu bytes)\n", path.c_str(), data.size());
    return true;
}

int run_path(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) return run_file(path) ? 1 : -1;
    DIR *d = opendir(path.c_str());
    if (!d) return -1;
    int count = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (!run_file(path + "/" + e->d_name)) count = -1;
        else if (count >= 0) count++;
    }
    closedir(d);
    return count;
}

}  // namespace

int main(int argc, char **argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    int total = 0;
    for (int i = 1; i < argc; i++) {
        const int n = run_path(argv[i]);
        if (n < 0) return 1;
        total += n;
    }
    if (total == 0) {
        fprintf(stderr, "replay: no inputs\n");
        return 1;
    }
    return 0;
}
