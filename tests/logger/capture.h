// Redirects a file descriptor (standard output or error) into a temporary
// file for the life of the object, so tests see exactly the bytes the logger
// wrote with write(2).
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "support.h"

namespace spacetally::testing {

class FdCapture final {
 public:
  explicit FdCapture(int fd) : fd_(fd), path_(dir_.Join("captured")) {
    fflush(nullptr);
    saved_ = ::dup(fd_);
    FILE* f = ::fopen(path_.c_str(), "w");
    ::dup2(::fileno(f), fd_);
    ::fclose(f);
  }
  ~FdCapture() { Restore(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Everything written so far.
  std::string Text() const { return ReadFile(path_); }
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace spacetally::testing
