#include "platform/Processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace velm {
namespace {

// After fork, in the child: default signal mask, then exec; on failure the errno goes to the
// close-on-exec pipe and the child ends. Only async-signal-safe calls.
[[noreturn]] void ExecInChild(char* const* argv, char* const* envp, bool searchPath, int report) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (searchPath)
    execvp(argv[0], argv);
  else
    execve(argv[0], argv, envp);
  int err = errno;
  if (write(report, &err, sizeof err) < 0) {
  }
  _exit(127);
}

// True when the child behind the pipe's read end exec'd (the pipe closed without a word).
bool ExecSucceeded(int readEnd) {
  int err = 0;
  ssize_t got;
  do {
    got = read(readEnd, &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  return got == 0;
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
  std::vector<std::string> tokens;
  std::string token;
  bool inToken = false, quoted = false;
  for (char c : commandLine) {
    if (c == '"') {
      quoted = !quoted;
      inToken = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inToken) tokens.push_back(token);
      token.clear();
      inToken = false;
    } else {
      token += c;
      inToken = true;
    }
  }
  if (inToken) tokens.push_back(token);
  return tokens;
}

std::string QuoteCommandLineToken(const std::string& token) {
  if (token.find_first_of(" \t") == std::string::npos && !token.empty()) return token;
  return "\"" + token + "\"";
}

bool RunProcess(const std::string& commandLine) {
  return RunDetached(SplitCommandLine(commandLine));
}

bool RunDetached(std::vector<std::string> tokens) {
  if (tokens.empty()) return false;
  std::vector<char*> argv;
  for (std::string& t : tokens) argv.push_back(t.data());
  argv.push_back(nullptr);
  const bool searchPath = tokens[0].find('/') == std::string::npos;

  // Two forks: the middle process ends at once and is reaped here, so the program runs as an
  // orphan of its own session that nobody has to wait for. A close-on-exec pipe tells the middle
  // process whether the program could be started.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  pid_t middle = fork();
  if (middle < 0) {
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (middle == 0) {
    setsid();
    pid_t program = fork();
    if (program == 0) ExecInChild(argv.data(), environ, searchPath, report[1]);
    close(report[1]);
    _exit(program >= 0 && ExecSucceeded(report[0]) ? 0 : 127);
  }
  close(report[0]);
  close(report[1]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

pid_t StartChildProcess(const std::string& program, const std::vector<std::string>& extraEnv) {
  // Everything the child needs is built before the fork.
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  std::vector<std::string> extra = extraEnv;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const std::string& entry : extra) {
      const size_t eq = entry.find('=');
      replaced |= std::strncmp(*e, entry.c_str(), eq + 1) == 0;
    }
    if (!replaced) envp.push_back(*e);
  }
  for (std::string& entry : extra) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    ExecInChild(argv, envp.data(), false, report[1]);
  }
  close(report[1]);
  const bool started = child > 0 && ExecSucceeded(report[0]);
  close(report[0]);
  if (child > 0 && !started) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return started ? child : -1;
}

}  // namespace velm
