// The batch's planner: the sources the INPUTs name, each with its target,
// in the order they are to be done.
#include "plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "reasons.h"

namespace lumetta::cli {

namespace {

// One spelling for every way of naming a path from here ("a/./b", "./a/b"
// and the absolute form are the same key), without asking the file system.
fs::path Key(const fs::path &path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal();
}

bool Hidden(const fs::path &name) {
    const auto &n = name.native();
    return !n.empty() && n[0] == '.';
}

bool IsSeparator(fs::path::value_type c) {
#if defined(_WIN32)
    return c == L'/' || c == L'\\';
#else
    return c == '/';
#endif
}

// The pattern's text with %s and %% replaced; the pattern was checked.
fs::path::string_type Expand(const fs::path::string_type &pattern, const fs::path::string_type &stem) {
    fs::path::string_type out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            out += pattern[i + 1] == 's' ? stem : fs::path::string_type(1, pattern[i + 1]);
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// Where a source goes: `sub` is its folder below the folder INPUT it was
// found under (empty for a file INPUT or a file directly in the folder).
fs::path TargetFor(const fs::path &pattern, const fs::path &source, const fs::path &sub) {
    const fs::path::string_type &p = pattern.native();
    const fs::path::string_type expanded = Expand(p, source.stem().native());
    if (std::none_of(p.begin(), p.end(), IsSeparator)) return source.parent_path() / fs::path(expanded);
    const fs::path given(expanded);
    if (sub.empty()) return given;
    return given.parent_path() / sub / given.filename();
}

// The regular files of a folder (and, recursively, of the folders below it)
// in name order, hidden entries and links to folders left out.
void CollectFolder(const fs::path &root, const fs::path &folder, const fs::path &sub, const fs::path &pattern,
                   bool recursive, Plan *plan) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (!Hidden(it->path().filename())) entries.push_back(*it);
    if (ec) {
        plan->failures.push_back("lumetta: " + Shown(folder) + ": can't list the folder: " + ec.message());
        return;
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry &a, const fs::directory_entry &b) { return a.path() < b.path(); });
    std::vector<fs::path> folders;
    for (const fs::directory_entry &entry : entries) {
        std::error_code e;
        if (entry.is_symlink(e) ? false : entry.is_directory(e)) {
            folders.push_back(entry.path());
        } else if (entry.is_regular_file(e)) {
            plan->jobs.push_back({entry.path(), TargetFor(pattern, entry.path(), sub)});
        }
    }
    if (!recursive) return;
    for (const fs::path &f : folders) CollectFolder(root, f, sub / f.filename(), pattern, recursive, plan);
}

// The names a pattern makes, to tell the outputs of an earlier run from the
// sources: its file name's literal text with each %s standing for one or
// more characters, in the pattern's folder or below it (beside any source
// for a pattern without a '/'). A pattern that is only "%s" and an
// extension ("%s.jpg" beside the sources) would take in every file of that
// type, and a folder that holds a %s can't be told apart: those two are
// left to the rule that a file the run writes is not one of its sources.
class PatternOutputs {
  public:
    explicit PatternOutputs(const fs::path &pattern) {
        const fs::path::string_type &p = pattern.native();
        const bool hasFolder = std::any_of(p.begin(), p.end(), IsSeparator);
        const fs::path::string_type name = pattern.filename().native();
        for (size_t i = 0; i < name.size(); ++i) {
            if (name[i] == '%' && i + 1 < name.size() && name[i + 1] == 's') {
                tokens_.push_back({Token::One, 0});  // %s: one character, then any more
                tokens_.push_back({Token::Any, 0});
                ++i;
            } else {
                tokens_.push_back({Token::Char, name[i] == '%' && i + 1 < name.size() ? name[++i] : name[i]});
            }
        }
        const fs::path::string_type extension = pattern.extension().native();
        const bool onlyStem = name.size() == 2 + extension.size() && name.compare(0, 2, PathFromArg("%s").native()) == 0;
        if (!hasFolder) {
            usable_ = !onlyStem;
        } else {
            const fs::path::string_type folder = pattern.parent_path().native();
            usable_ = std::find(folder.begin(), folder.end(), '%') == folder.end();
            folder_ = Key(pattern.parent_path().empty() ? fs::path(".") : pattern.parent_path());
        }
    }

    bool Made(const fs::path &source) const {
        if (!usable_) return false;
        if (!folder_.empty()) {
            const fs::path key = Key(source);
            auto mismatch = std::mismatch(folder_.begin(), folder_.end(), key.begin(), key.end());
            if (mismatch.first != folder_.end() || mismatch.second == key.end()) return false;
        }
        return Matches(source.filename().native());
    }

  private:
    struct Token {
        enum Kind { Char, One, Any } kind;
        fs::path::value_type c;
    };

    // Wildcard matching that goes back only to the last Any: time in
    // proportion to the name's length times the pattern's.
    bool Matches(const fs::path::string_type &name) const {
        size_t n = 0, t = 0, starT = std::string::npos, starN = 0;
        while (n < name.size()) {
            if (t < tokens_.size() && tokens_[t].kind == Token::Any) {
                starT = t++, starN = n;
            } else if (t < tokens_.size() && (tokens_[t].kind == Token::One || tokens_[t].c == name[n])) {
                ++t, ++n;
            } else if (starT != std::string::npos) {
                t = starT + 1, n = ++starN;
            } else {
                return false;
            }
        }
        while (t < tokens_.size() && tokens_[t].kind == Token::Any) ++t;
        return t == tokens_.size();
    }

    std::vector<Token> tokens_;
    fs::path folder_;  // empty: beside each source
    bool usable_ = false;
};

}  // namespace

Plan MakePlan(const BatchOptions &options, const fs::path &pattern) {
    Plan plan;
    for (const std::string &input : options.inputs) {
        const fs::path path = PathFromArg(input);
        std::error_code ec;
        fs::file_status st = fs::status(path, ec);
        if (fs::is_directory(st))
            CollectFolder(path, path, fs::path(), pattern, options.recursive, &plan);
        else if (!fs::exists(st))
            plan.failures.push_back("lumetta: " + input + ": no such file or folder");
        else if (!fs::is_regular_file(st))
            plan.failures.push_back("lumetta: " + input + ": not a regular file");
        else
            plan.jobs.push_back({path, TargetFor(pattern, path, fs::path())});
    }
    // Neither a file this run writes nor one named as the pattern names its
    // outputs is a source: with the targets beside the sources (the default
    // "tn_%s.jpg") or in a folder among the inputs, a second run would
    // otherwise make thumbnails of thumbnails. A source that is its own
    // target stays (and fails below): it is an original.
    std::set<fs::path> targets;
    for (const Job &job : plan.jobs) targets.insert(Key(job.target));
    const PatternOutputs outputs(pattern);
    std::vector<Job> sources;
    for (const Job &job : plan.jobs) {
        const fs::path source = Key(job.source);
        if (source == Key(job.target) || (targets.find(source) == targets.end() && !outputs.Made(job.source)))
            sources.push_back(job);
    }
    // Two sources with one target would overwrite each other in no set order:
    // the first one keeps it, the others fail and say which source has it.
    std::map<fs::path, fs::path> seen;  // target -> the source that keeps it
    std::vector<Job> kept;
    for (const Job &job : sources) {
        auto [it, fresh] = seen.emplace(Key(job.target), job.source);
        if (!fresh) {
            plan.failures.push_back("lumetta: " + Shown(job.source) + ": its target " + Shown(job.target) +
                                    " is already the target of " + Shown(it->second));
            continue;
        }
        std::error_code ec;
        if (options.skipExisting && fs::exists(job.target, ec)) {
            ++plan.skipped;
            continue;
        }
        kept.push_back(job);
    }
    // The largest files first, so that the last ones to finish are small
    // and the threads run out of work at about the same time.
    for (Job &job : kept) {
        std::error_code ec;
        const uintmax_t bytes = fs::file_size(job.source, ec);
        job.bytes = ec ? 0 : bytes;
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Job &a, const Job &b) { return a.bytes > b.bytes; });
    plan.jobs = std::move(kept);
    return plan;
}

std::string PatternProblem(const std::string &pattern) {
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        if (i + 1 == pattern.size() || (pattern[i + 1] != 's' && pattern[i + 1] != '%'))
            return "only %s and %% may follow a '%' in the output pattern";
        ++i;
    }
    const fs::path expanded(Expand(PathFromArg(pattern).native(), PathFromArg("x").native()));
    if (pattern.empty() || IsSeparator(PathFromArg(pattern).native().back()))
        return "the output pattern has no file name";
    if (!WritableExtension(expanded))
        return "the output pattern's extension picks the format: " + std::string(kWritableExtensions);
    return {};
}

}  // namespace lumetta::cli
