// A program started as a player starts it, with its output read through a pipe, for the tests
// that watch a shipped program from outside.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace velm::test {

// A child process with its standard output (and error) in a pipe.
class TChild {
 public:
  // terminalColumns: the output goes to a pseudo-terminal of that width instead of a pipe.
  TChild(const std::vector<std::string>& argv, const std::string& dir,
         const std::vector<std::string>& env = {}, int terminalColumns = 0) {
    int out[2];
    if (terminalColumns > 0) {
      winsize size{};
      size.ws_row = 24;
      size.ws_col = static_cast<unsigned short>(terminalColumns);
      if (::openpty(&out[0], &out[1], nullptr, nullptr, &size) != 0) return;
    } else if (::pipe(out) != 0) {
      return;
    }
    fPid = ::fork();
    if (fPid == 0) {
      if (terminalColumns > 0) ::setsid();
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      ::close(out[1]);
      if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fOut = out[0];
  }
  ~TChild() {
    if (fPid > 0 && !fExited) {
      ::kill(fPid, SIGKILL);
      ::waitpid(fPid, nullptr, 0);
    }
    if (fOut >= 0) ::close(fOut);
  }
  // The next output line, waiting up to timeoutMs; false at the end of the output.
  bool ReadLine(std::string& line, int timeoutMs = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t nl = fBuffer.find('\n');
      if (nl != std::string::npos) {
        line = fBuffer.substr(0, nl);
        fBuffer.erase(0, nl + 1);
        return true;
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      pollfd p{fOut, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(fOut, buf, sizeof buf);
      if (n <= 0) return false;
      fBuffer.append(buf, static_cast<size_t>(n));
    }
  }
  std::string ReadRest() {
    std::string all, line;
    while (ReadLine(line, 30000)) all += line + "\n";
    return all + fBuffer;
  }
  void Signal(int sig) { ::kill(fPid, sig); }
  // Exit status, or -1 after timeoutMs.
  int Wait(int timeoutMs = 30000) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
      int status = 0;
      rusage usage{};
      if (::wait4(fPid, &status, WNOHANG, &usage) == fPid) {
        fExited = true;
        fPeakKiB = usage.ru_maxrss;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  pid_t Pid() const { return fPid; }
  // The most memory the process has held resident so far, in KiB: its VmHWM while it runs, the
  // system's account of it once Wait has seen it end.
  long PeakResidentKiB() const {
    if (fExited) return fPeakKiB;
    std::ifstream status("/proc/" + std::to_string(fPid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
  }

 private:
  pid_t fPid = -1;
  int fOut = -1;
  bool fExited = false;
  long fPeakKiB = -1;
  std::string fBuffer;
};

}  // namespace velm::test
