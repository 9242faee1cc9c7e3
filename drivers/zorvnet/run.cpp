#include "run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorvnet {

bool parseRunCommandLine(const std::vector<std::string>& args, Config& config, std::vector<std::string>& command,
                         std::string& error) {
    size_t separator = 1;
    while (separator < args.size() && args[separator] != "--") ++separator;
    if (separator + 1 >= args.size()) {
        error = "zorvnet run needs a command after --";
        return false;
    }
    std::vector<std::string> options{"--transparent"};
    for (size_t i = 1; i < separator; ++i) {
        if (args[i].compare(0, 9, "--cgroup=") == 0 || args[i].compare(0, 9, "--config=") == 0) {
            error = "zorvnet run: " + args[i].substr(0, 8) + " cannot be used (run chooses its own group)";
            return false;
        }
        options.push_back(args[i]);
    }
    if (!parseCommandLine(options, config, error)) return false;
    command.assign(args.begin() + long(separator) + 1, args.end());
    return true;
}

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

pid_t startInGroup(const std::vector<std::string>& command, const std::string& procsFile, std::string& error,
                   int& exitCode) {
    // Everything the child needs is made before the fork: after it, the child makes only
    // system calls until it runs the command.
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int report[2];  // the child's failure, as a stage and an errno; closed by a successful exec
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        exitCode = 1;
        return -1;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        int failure[2] = {0, 0};
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        int procs = open(procsFile.c_str(), O_WRONLY | O_CLOEXEC);
        if (procs < 0 || write(procs, "0", 1) != 1) {
            failure[0] = 1;
            failure[1] = errno;
        } else {
            close(procs);
            // The command starts as a shell would start it, not with this process's choices.
            signal(SIGPIPE, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execvp(argv[0], argv.data());
            failure[0] = 2;
            failure[1] = errno;
        }
        ssize_t ignored = write(report[1], failure, sizeof failure);
        (void)ignored;
        _exit(failure[0] == 2 && failure[1] == ENOENT ? 127 : 126);
    }
    close(report[1]);
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        close(report[0]);
        exitCode = 1;
        return -1;
    }
    int failure[2] = {0, 0};
    ssize_t n;
    while ((n = read(report[0], failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n <= 0) return pid;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    exitCode = exitCodeOf(status);
    error = failure[0] == 1 ? "cannot move the command into its cgroup (" + procsFile + "): " + std::strerror(failure[1])
                            : "cannot run " + command[0] + ": " + std::strerror(failure[1]);
    return -1;
}

}  // namespace zorvnet
