// file_handle.h - an open stdio stream that closes itself: the one holder
// for the files the daemon reads (firmware list, firmware files, SysCfg)
// and the sample-file generators read and write.
#pragma once

#include <cstdio>
#include <memory>

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;
