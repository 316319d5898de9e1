// temporary_file.h - the new file that replaces patchsel's output file.
#pragma once

#include <sys/types.h>

#include <string>

#include "patchsel/descriptor.h"

// The new file that replaces the output, beside it in its open folder,
// under a name no one can guess. It is removed with its name when it goes,
// unless it was renamed into place; a signal that ends the program while it
// exists (any whose default action ends it, SIGKILL aside, unless the caller
// ignores it) removes it too, then ends the program as it would have. One at
// a time: the handler knows one name.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Makes it in `folder` with the permissions `mode` less the umask: 0, or
  // the errno of the failure.
  int create(int folder, mode_t mode);

  // The open file, for its bytes and attributes.
  Descriptor& file() { return file_; }

  // Gives it the name `name` in its folder, over what was there: 0, or the
  // errno of the failure (it is then still removed when it goes).
  int rename_to(const std::string& name);

 private:
  int folder_ = -1;
  std::string name_;  // empty once renamed
  Descriptor file_;
};
