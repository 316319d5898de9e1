#include "patchsel/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

ScratchDir::ScratchDir() {
  char name[] = "/tmp/patchsel_test.XXXXXX";
  if (mkdtemp(name) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path = name;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path, ignored);
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!bytes.empty()) {
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  EXPECT_EQ(std::fclose(f), 0);
}

std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  std::fclose(f);
  return bytes;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.emplace_back(entry->d_name);
      }
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

std::string read_all(FILE* f) {
  std::string text;
  std::rewind(f);
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
  return text;
}

}  // namespace

RunResult run_patchsel(const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result;
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  if (!out || !err) {
    ADD_FAILURE() << "tmpfile failed";
    return result;
  }

  int input[2] = {-1, -1};
  if (options.input_pipe) {
    if (pipe(input) != 0 || write(input[1], options.input_pipe->data(), options.input_pipe->size()) !=
                                static_cast<ssize_t>(options.input_pipe->size())) {
      ADD_FAILURE() << "pipe failed";
      return result;
    }
    close(input[1]);
  }

  std::vector<std::string> words{PATCHSEL_PROGRAM};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int in = options.input_pipe ? input[0] : open("/dev/null", O_RDONLY);
    const int stdout_fd = options.output_path ? open(options.output_path->c_str(), O_WRONLY) : fileno(out);
    if (in < 0 || stdout_fd < 0 || dup2(in, 0) < 0 || dup2(stdout_fd, 1) < 0 || dup2(fileno(err), 2) < 0) _exit(126);
    if (options.file_size_limit) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (options.group && setgid(*options.group) != 0) _exit(126);
    if (options.user && setuid(*options.user) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (options.input_pipe) close(input[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "could not run " << PATCHSEL_PROGRAM;
  } else {
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  result.out = read_all(out);
  result.err = read_all(err);
  std::fclose(out);
  std::fclose(err);
  return result;
}
