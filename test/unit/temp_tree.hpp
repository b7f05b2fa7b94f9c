// A fresh temporary directory tree for tests of the filesystem layer, and a
// helper that reads the SQLSTATE of an FsError.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/fs/base.hpp"

namespace ostrel::fs::testing {

// A temporary directory tree, removed afterwards.
class TempTree {
public:
    TempTree() {
        // mkdtemp writes the new name over the X's in this local array, so the result is copied
        // into path_ before the array goes out of scope. A null result means no directory was
        // made, and construction then fails.
        char pattern[] = "/tmp/ostrel-fs-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    // The tree is removed by running rm -rf in a shell, with the path in single quotes. Its result
    // is ignored, so a failed removal does not fail the test.
    ~TempTree() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

    // ASSERT_EQ inside a void helper returns only from the helper. The calling test goes on after
    // a failed mkdir, though the failure is still recorded.
    void mkdir(const std::string& rel) const { ASSERT_EQ(::mkdir((*this / rel).c_str(), 0700), 0) << rel; }
    void write(const std::string& rel, const std::string& text) const {
        // The stream is not checked, so writing under a missing directory fails silently.
        std::ofstream out(*this / rel, std::ios::binary);
        out << text;
    }
    void link(const std::string& target, const std::string& rel) const {
        ASSERT_EQ(::symlink(target.c_str(), (*this / rel).c_str()), 0) << rel;
    }
    std::string read(const std::string& rel) const {
        std::ifstream in(*this / rel, std::ios::binary);
        // A missing or unreadable file reads as an empty string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string& rel) const {
        struct stat st {};
        // lstat does not follow links, so a dangling symlink still counts as existing.
        return ::lstat((*this / rel).c_str(), &st) == 0;
    }

private:
    std::string path_;
};

// Returns the SQLSTATE of the FsError that fn throws, or 0 if fn returns normally. Exceptions of
// other types pass through to the caller.
inline std::int32_t error_state(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const FsError& error) {
        return error.sqlstate();
    }
    return 0;
}

}  // namespace ostrel::fs::testing
