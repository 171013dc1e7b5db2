/*
 * Loads the library under test and runs helper programs for the tests. Library() opens it on first
 * use and keeps the table of function pointers for the rest of the process; problems are gathered
 * in its error text instead of thrown. DefinedExports reads the expected names from the .def file,
 * and LookUp checks a single name against the loaded library. RunProgram is independent of these:
 * it forks, executes and collects both output streams.
 */
#include "support/lumetta_host.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

extern char **environ;

namespace lumetta::test {

std::string LibraryPath() {
    const char *path = std::getenv("LUMETTA_LIBRARY");
    return path ? path : "";
}

namespace {

template <typename Fn>
void Resolve(Lumetta &lib, Fn *slot, const char *name) {
    void *symbol = dlsym(lib.handle, name);
    if (!symbol) {
        // Appends rather than stops, so one run names all the missing exports; the slot stays
        // null.
        lib.error += std::string(lib.error.empty() ? "" : "; ") + "no export " + name;
        return;
    }
    // Copies the bits because dlsym returns an object pointer, which standard C++ need not let us
    // cast to a function pointer.
    std::memcpy(slot, &symbol, sizeof(*slot));
}

Lumetta Open() {
    Lumetta lib;
    std::string path = LibraryPath();
    if (path.empty()) {
        lib.error = "LUMETTA_LIBRARY is not set";
        return lib;
    }
    // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a test.
    lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) {
        const char *e = dlerror();
        lib.error = path + ": " + (e ? e : "dlopen failed");
        return lib;
    }
    Resolve(lib, &lib.DllMain, "DllMain");
    Resolve(lib, &lib.GetImageInfo, "GetImageInfo");
    Resolve(lib, &lib.CreateThumbnail, "CreateThumbnail");
    Resolve(lib, &lib.RotateImage, "RotateImage");
    Resolve(lib, &lib.ResizeImage, "ResizeImage");
    Resolve(lib, &lib.CopyImageEx, "CopyImageEx");
    Resolve(lib, &lib.WriteImage, "WriteImage");
    Resolve(lib, &lib.ReadImage, "ReadImage");
    Resolve(lib, &lib.CreateImage, "CreateImage");
    Resolve(lib, &lib.GetCaptchaImage, "GetCaptchaImage");
    return lib;
}

}  // namespace

const Lumetta &Library() {
    static const Lumetta lib = Open();
    return lib;
}

void *LookUp(const char *name) {
    const Lumetta &lib = Library();
    // dlsym on a handle also searches the library's dependencies, so a hit does not prove that the
    // library itself defines the name.
    return lib.handle ? dlsym(lib.handle, name) : nullptr;
}

std::vector<Export> DefinedExports() {
    const char *root = std::getenv("LUMETTA_SOURCE_DIR");
    std::ifstream def(std::string(root ? root : ".") + "/include/lumetta.def");
    std::vector<Export> exports;
    const std::regex row(R"(^\s*([A-Za-z_][A-Za-z0-9_]*)\s+@([0-9]+)\s*(;.*)?$)");
    bool inExports = false;
    for (std::string line; std::getline(def, line);) {
        // Cut at the semicolon, so an EXPORTS inside a comment does not start the list. "Foo @7 ;
        // note" yields Foo and 7.
        std::string code = line.substr(0, line.find(';'));
        if (code.find("EXPORTS") != std::string::npos) {
            inExports = true;
            continue;
        }
        std::smatch m;
        if (inExports && std::regex_match(code, m, row)) exports.push_back({m[1], std::stoi(m[2])});
    }
    return exports;
}

ProgramRun RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    // Everything the child needs is built before fork().
    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e) environment.push_back(*e);
    for (const std::string &change : env) {
        // The key keeps its '=', so "A=1" replaces an existing A but leaves AB alone; a bare "A="
        // only removes.
        std::string key = change.substr(0, change.find('=') + 1);
        std::erase_if(environment, [&](const std::string &v) { return v.compare(0, key.size(), key) == 0; });
        if (change.size() > key.size()) environment.push_back(change);
    }
    std::vector<char *> args, envp;
    // These pointers borrow from argv and environment, so neither may change before the fork.
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : environment) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    ProgramRun run;
    int out[2], err[2];
    if (pipe(out) != 0) return run;
    if (pipe(err) != 0) {
        close(out[0]), close(out[1]);
        return run;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]), close(out[1]), close(err[0]), close(err[1]);
        execvpe(args[0], args.data(), envp.data());
        const char *why = strerror(errno);
        (void)!write(2, why, strlen(why));
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or flush twice.
        _exit(127);
    }
    // While the parent holds a write end, the reads below never see end of file.
    close(out[1]), close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    int open = 2;
    // Both pipes are drained together; reading one to its end first could block a child that fills
    // the other.
    while (open > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, size_t(n));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so a finished stream drops out.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    // A failed fork or a death by signal leaves status at -1.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

}  // namespace lumetta::test
