// Starting programs: detached (nobody waits for them) or as a child that the caller watches.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velm {

// Starts the program named by the first token of commandLine with the other tokens as its
// arguments, in the caller's folder and environment, detached: nobody waits for it and it leaves
// no zombie. Tokens are separated by blanks; a token in double quotes may contain blanks.
// True when the program was started.
bool RunProcess(const std::string& commandLine);
// The same with the program and its arguments given one by one, as they are.
bool RunDetached(std::vector<std::string> argv);

// The blank-separated tokens of a command line ("..." keeps blanks inside a token).
std::vector<std::string> SplitCommandLine(const std::string& commandLine);
// A path as one command-line token: in double quotes when it contains a blank.
std::string QuoteCommandLineToken(const std::string& token);

// Starts program (a path) without arguments as a child of this process, in a session of its own,
// with the caller's environment plus extraEnv ("NAME=value" entries). The child's pid, or -1 when
// it could not be started (exec failures included). The caller reaps it (waitpid).
pid_t StartChildProcess(const std::string& program, const std::vector<std::string>& extraEnv);

}  // namespace velm
