// Helpers every test program shares: scratch folders that go away when the
// program ends, whole-file reads and writes, and model folders of chosen networks.
#ifndef ZV_TESTS_TEST_UTIL_H
#define ZV_TESTS_TEST_UTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base.h"

namespace zvt {

inline void remove_tree(const std::string &dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) ADD_FAILURE() << "cannot remove " << dir << ": " << ec.message();
}

// A new folder under /tmp, removed when the test program ends (or earlier by remove_tree).
inline std::string temp_dir(const char *tag) {
    struct made_dirs {
        std::vector<std::string> dirs;
        ~made_dirs() {
            std::error_code ec;
            for (const auto &d : dirs) std::filesystem::remove_all(d, ec);
        }
    };
    static made_dirs made;
    std::string t = std::string("/tmp/zv_") + tag + "_XXXXXX";
    if (!mkdtemp(&t[0])) {
        ADD_FAILURE() << "mkdtemp failed";
        return t;
    }
    made.dirs.push_back(t);
    return t;
}

inline std::string read_file(const std::string &path) {
    std::string s;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
    }
    return s;
}

inline void write_file(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

// A folder holding the given networks under the library's two file names. A
// bare name is taken from the generated test networks, a path as it is, and
// an empty name leaves that file out.
inline std::string model_dir(const std::string &det, const std::string &lama) {
    std::string d = temp_dir("models");
    auto link = [&d](const std::string &n, const char *as) {
        if (n.empty()) return;
        std::string target = n.find('/') == std::string::npos ? std::string(ZV_TESTNETS_DIR) + "/" + n : n;
        EXPECT_EQ(symlink(target.c_str(), (d + "/" + as).c_str()), 0) << target;
    };
    link(det, ZV_DETECT_FILE);
    link(lama, ZV_FILL_FILE);
    return d;
}

}  // namespace zvt

#endif  // ZV_TESTS_TEST_UTIL_H
