/*
 * Starts a program with fork and execve, waits for it, and gathers its status, resource use and
 * output. The argument and environment arrays are built before the fork; the child then sets up
 * its descriptors, limits and identity and becomes the program. Output goes to temporary files
 * rather than pipes, so the parent can wait first and read afterwards without the child blocking
 * on a full pipe. A setup step that fails in the child shows as status 126, a failed execve as
 * 127.
 */
#include "testing/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

extern char** environ;

namespace {

std::string read_all(FILE* file) {
  std::string text;
  // The child wrote through the same open file, so the shared offset stands at the end of its
  // output.
  std::rewind(file);
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  return text;
}

bool inherited(std::string_view entry) {
  return !entry.starts_with("LD_PRELOAD=") && !entry.starts_with("KZSIM_");
}

// Whether `entry` ("NAME=value") is one the options set themselves.
bool set_by(const std::vector<std::string>& env, std::string_view entry) {
  // The "=" stays in the name, so that "PATH=" does not match an entry such as "PATHS=x".
  const std::string_view name = entry.substr(0, entry.find('=') + 1);
  for (const std::string& word : env) {
    if (word.starts_with(name)) return true;
  }
  return false;
}

// The child's side: standard streams, limits and identity, then the program.
[[noreturn]] void start_child(char* const argv[], char* const envp[], int in, int out, int err,
                              const RunOptions& options) {
  if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  // As a shell leaves it: a program that meets the limit is ended by the
  // signal unless it ignores it itself.
  signal(SIGXFSZ, SIG_DFL);
  // Limits are set before the user changes, while root may still raise a hard limit.
  if (options.file_size_limit) {
    const rlimit limit{*options.file_size_limit, *options.file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  if (options.address_space_limit) {
    const rlimit limit{*options.address_space_limit, *options.address_space_limit};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
  }
  // The group goes first: once setuid has given up root, setgid would be refused.
  if (options.group && setgid(*options.group) != 0) _exit(126);
  if (options.user && setuid(*options.user) != 0) _exit(126);
  // Closed after the dup2 calls above, which would otherwise open 0, 1 and 2 again.
  for (const int fd : options.closed) close(fd);
  execve(argv[0], argv, envp);
  // Not exit, which would run the test process's exit handlers and flush its copied buffers in the
  // child.
  _exit(127);
}

}  // namespace

std::string with_inherited_option(const char* name, std::string_view option) {
  std::string entry = std::string(name) + "=";
  const char* value = std::getenv(name);
  // An empty value counts as unset, so the entry never starts with a stray colon. With "a=1"
  // inherited, option "b=2" gives "NAME=a=1:b=2".
  if (value && *value) entry.append(value).append(":");
  return entry.append(option);
}

ProgramRun run_program(const std::vector<std::string>& args, const RunOptions& options) {
  ProgramRun result;
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  if (!out || !err) {
    ADD_FAILURE() << "tmpfile failed";
    if (out) std::fclose(out);
    if (err) std::fclose(err);
    return result;
  }
  int input[2] = {-1, -1};
  if (options.input_pipe) {
    // The input is written whole before any reader exists, so it must fit the pipe's buffer or
    // this call blocks.
    if (pipe(input) != 0 ||
        write(input[1], options.input_pipe->data(), options.input_pipe->size()) !=
            static_cast<ssize_t>(options.input_pipe->size())) {
      ADD_FAILURE() << "pipe failed";
      for (const int fd : input)
        if (fd >= 0) close(fd);
      std::fclose(out);
      std::fclose(err);
      return result;
    }
    // With no write end left open, the program meets end of file after the last byte.
    close(input[1]);
  }

  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_words;
  for (char** e = environ; *e; ++e) {
    if (inherited(*e) && !set_by(options.env, *e)) env_words.emplace_back(*e);
  }
  env_words.insert(env_words.end(), options.env.begin(), options.env.end());
  // Pointers are taken once env_words is complete, since growing the vector could move its
  // strings.
  std::vector<char*> envp;
  for (std::string& word : env_words) envp.push_back(word.data());
  envp.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int in = options.input_pipe ? input[0] : open("/dev/null", O_RDONLY);
    // Without O_CREAT the output file must exist already; it is opened before the change of user,
    // with the test's own rights.
    const int stdout_fd =
        options.output_path ? open(options.output_path->c_str(), O_WRONLY) : fileno(out);
    start_child(argv.data(), envp.data(), in, stdout_fd, fileno(err), options);
  }
  if (options.input_pipe) close(input[0]);
  int status = 0;
  rusage usage{};
  // The test for a failed fork comes first, as wait4 given -1 would wait for any child.
  if (child < 0 || wait4(child, &status, 0, &usage) != child) {
    ADD_FAILURE() << "could not run " << args.at(0);
  } else {
    // A program ended by SIGSEGV (11) gives 139.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peak_rss_kib = usage.ru_maxrss;
    result.waits = usage.ru_nvcsw;
  }
  result.out = read_all(out);
  result.err = read_all(err);
  std::fclose(out);
  std::fclose(err);
  return result;
}

ProgramCopy::ProgramCopy(const std::string& program) {
  namespace fs = std::filesystem;
  path = dir.file(fs::path(program).filename());
  std::error_code error;
  // mkdtemp leaves the folder at mode 0700, which would keep other users from reaching the copy.
  // Each later step runs only if no error came before, so the message tells of the first one.
  fs::permissions(dir.path, fs::perms(0755), error);
  if (!error) fs::copy_file(program, path, error);
  if (!error) fs::permissions(path, fs::perms(0755), error);
  if (error) ADD_FAILURE() << "copying " << program << " to " << path << ": " << error.message();
}
