// What every part of the filesystem backend shares: an owned descriptor, and
// the object vocabulary (errors, keys, scan plan) under the names this
// backend uses.
#pragma once

#include "core/objects/keys.hpp"
#include "core/objects/object_error.hpp"
#include "core/objects/scan_plan.hpp"

namespace ostrel::fs {

namespace state = ::ostrel::objects::state;
using FsError = objects::ObjectError;
using FileEntry = objects::ObjectEntry;
using objects::check_key;
using objects::CompareRules;
using objects::key_components;
using objects::key_problem_text;
using objects::KeyBounds;
using objects::KeyProblem;
using objects::kTempPrefix;
using objects::like_prefix;
using objects::passes;
using objects::plan_scan;
using objects::prefix_successor;
using objects::relative_components;
using objects::ScanPlan;
using objects::split_path;
using objects::to_server_micros;

// An owned file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

}  // namespace ostrel::fs
