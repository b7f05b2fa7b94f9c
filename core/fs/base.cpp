// The owned descriptor.
#include "core/fs/base.hpp"

#include <unistd.h>

#include "core/core_only.hpp"  // last: no server header above

namespace ostrel::fs {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace ostrel::fs
