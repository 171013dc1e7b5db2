// Generated test files: one temporary directory per set and process.
#include "support/fixture_files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

namespace lumetta::test {

namespace {

struct Generated {
    std::map<std::string, std::string> dirs;  // set -> directory
    std::map<std::string, std::string> errors;
    ~Generated() {
        // The error_code overload keeps a failed removal from throwing out of a destructor at
        // process exit.
        std::error_code ec;
        for (const auto &[set, dir] : dirs) std::filesystem::remove_all(dir, ec);
    }
};

Generated &State() {
    static Generated state;
    return state;
}

// Runs a shell command; its standard output goes to *output. The exit
// status, -1 when it could not be started.
int Run(const std::string &command, std::string *output) {
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buf[4096];
    // Reads to end of file before pclose, so the command is not cut off while it still has output
    // to write.
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output->append(buf, n);
    // pclose hands back a wait status, so a command that exits with 1 gives 256 here; callers only
    // compare the result with 0.
    return pclose(pipe);
}

}  // namespace

std::string GeneratedFixtures(const std::string &set, std::string *error) {
    static std::mutex lock;
    // Held while the generator runs, so a second thread asking for the same set waits and then
    // finds the cached result.
    std::lock_guard<std::mutex> guard(lock);
    Generated &state = State();
    if (auto it = state.dirs.find(set); it != state.dirs.end()) return it->second;
    // A failure is remembered as well: a broken generator is not run again, and later callers get
    // the same text.
    if (auto it = state.errors.find(set); it != state.errors.end()) {
        if (error) *error = it->second;
        return "";
    }
    const char *source = std::getenv("LUMETTA_SOURCE_DIR");
    std::string script = std::string(source ? source : ".") + "/tests/data/" + set + "/make_fixtures.py";
    std::string tmpl = (std::filesystem::temp_directory_path() / ("lumetta-" + set + "-XXXXXX")).string();
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer ending in NUL.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        state.errors[set] = "cannot make a temporary directory";
        if (error) *error = state.errors[set];
        return "";
    }
    const std::string dir = name.data();
    std::string output;
    // 2>&1 puts the script's error output into the text reported below.
    if (Run("/usr/bin/python3 '" + script + "' '" + dir + "' 2>&1", &output) != 0) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        state.errors[set] = "generator " + script + " failed:\n" + output;
        if (error) *error = state.errors[set];
        return "";
    }
    // Recorded only on success, so the destructor of Generated cleans up just these; a failed run
    // removed its directory above.
    state.dirs[set] = dir;
    return dir;
}

std::vector<uint8_t> PillowRgba(const std::string &path, int *width, int *height, std::string *error) {
    // Size on the first line, then the raw bytes.
    const std::string command =
        "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert('RGBA'); "
        "sys.stdout.write('%d %d\\n' % im.size); sys.stdout.flush(); sys.stdout.buffer.write(im.tobytes())\" '" +
        path + "'";
    std::string output;
    // Standard error is left out of the pipe, because any message mixed into the output would
    // shift the pixel bytes.
    const int status = Run(command, &output);
    const size_t eol = output.find('\n');
    int w = 0, h = 0;
    // The byte count must match exactly: a 2 x 3 image prints "2 3", a newline and then 24 bytes.
    // *width and *height are set only after this check.
    if (status != 0 || eol == std::string::npos || std::sscanf(output.c_str(), "%d %d", &w, &h) != 2 ||
        output.size() - eol - 1 != size_t(w) * size_t(h) * 4) {
        if (error) *error = "Pillow could not read " + path + ": " + output.substr(0, 500);
        return {};
    }
    *width = w;
    *height = h;
    return std::vector<uint8_t>(output.begin() + long(eol) + 1, output.end());
}

std::vector<uint8_t> ReadBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::vector<std::string>> ReadManifest(const std::string &dir) {
    std::vector<std::vector<std::string>> lines;
    std::ifstream in(dir + "/manifest.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) fields.push_back(w);
        // Blank lines are dropped, so each entry has at least one field.
        if (!fields.empty()) lines.push_back(std::move(fields));
    }
    return lines;
}

}  // namespace lumetta::test
