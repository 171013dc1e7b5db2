// The batch commands, lumetta thumbnail|resize|convert [OPTIONS] INPUT...:
// their options, the plan and the pool that runs it, and the closing count.
#include "batch.h"

#include <algorithm>
#include <cstdio>

#include "cli.h"
#include "pool.h"

namespace lumetta::cli {

// Works in stages: split grouped flags, read the options, check them against the operation, load
// the library, plan, run. Usage errors in the options return before the library is loaded or a
// plan is made.
int RunBatch(Operation operation, const std::vector<std::string> &given) {
    // "-rj4" is "-r -j4": the flag letters may lead a group of short options.
    std::vector<std::string> args;
    bool ended = false;
    for (const std::string &a : given) {
        std::string rest = a;
        // "-rj4" has more than two characters and a leading flag, so "-r" is pushed and "-j4"
        // remains, whose j ends the loop. "-rr" becomes "-r" twice. After "--" nothing is split,
        // so a file named "-rx" stays whole.
        while (!ended && rest.size() > 2 && rest[0] == '-' && (rest[1] == 'r' || rest[1] == 'h')) {
            args.push_back(rest.substr(0, 2));
            rest.erase(1, 1);  // "-rj4" -> "-j4"
        }
        if (rest == "--") ended = true;
        args.push_back(rest);
    }

    BatchOptions options;
    options.operation = operation;
    bool quality = false, onlyInputs = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        // A lone "-" or an empty argument is too short to be an option and counts as an input.
        if (onlyInputs || a.size() < 2 || a[0] != '-') {
            options.inputs.push_back(a);
            continue;
        }
        if (a == "--") {
            onlyInputs = true;
            continue;
        }
        // The option's name and, for those that take one, its value: from
        // "--name=value", "--name value", "-xvalue" or "-x value".
        std::string name, value;
        // Tells an empty value from a missing one: "--output=" is attached and empty, so it
        // doesn't take the next argument as its value.
        bool attached = false;
        if (a[1] == '-') {
            const size_t eq = a.find('=');
            name = a.substr(0, eq);
            if (eq != std::string::npos) value = a.substr(eq + 1), attached = true;
        } else {
            name = a.substr(0, 2);
            if (a.size() > 2) value = a.substr(2), attached = true;
        }
        if (name == "-h" || name == "--help") {
            PrintHelp(stdout);
            return 0;
        }
        if (name == "-r" || name == "--recursive" || name == "--skip-existing" || name == "--fit-inside" ||
            name == "--fail-on-missing-rows") {
            if (attached) return Usage(name + " takes no value");
            if (name == "--skip-existing")
                options.skipExisting = true;
            else if (name == "--fit-inside")
                options.fitInside = true;
            else if (name == "--fail-on-missing-rows")
                options.failOnMissingRows = true;
            else
                options.recursive = true;
            continue;
        }
        static const char *const kValued[] = {"-o", "--output", "-s", "--size", "-q", "--quality", "-j", "--jobs"};
        // Comes before a value is fetched, so an unknown option is reported as such even when it
        // is the last argument.
        if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued))
            return Usage("unknown option '" + a + "'");
        if (!attached) {
            if (i + 1 >= args.size()) return Usage(name + " needs a value");
            // Takes the next argument as it stands, even with a leading dash, and steps past it so
            // the loop doesn't read it again.
            value = args[++i];
        }
        int64_t number = 0;
        if (name == "-o" || name == "--output") {
            options.pattern = value;
        } else if (name == "-s" || name == "--size") {
            if (!ParseSize(value, &options.width, &options.height))
                return Usage("the size is N or WxH, whole numbers from 1: '" + value + "'");
            options.sized = true;
        } else if (name == "-q" || name == "--quality") {
            if (!ParseInteger(value, 0, 100, &number)) return Usage("the quality is 0..100: '" + value + "'");
            // The library's scale runs the other way: quality 90 becomes compression 10, and 100
            // becomes 0.
            options.compression = int32_t(100 - number);
            quality = true;
        } else {
            // The range starts at 1 because a job count of 0 stands for "not given" and selects
            // CoreCount below.
            if (!ParseInteger(value, 1, 4096, &number)) return Usage("the job count is 1..4096: '" + value + "'");
            options.jobs = unsigned(number);
        }
    }
    const char *verb = args[0].c_str();
    if (options.inputs.empty()) return Usage(std::string(verb) + " needs at least one INPUT file or folder");
    // These checks wait until all arguments are read, so the order of the options makes no
    // difference.
    if (quality && operation != Operation::Resize)
        return Usage(std::string("-q/--quality applies to resize only (") + verb + " writes the library's default)");
    if (options.sized && operation == Operation::Convert) return Usage("convert keeps the size; -s doesn't apply");
    if (options.fitInside && operation == Operation::Convert)
        return Usage("convert keeps the size; --fit-inside doesn't apply");
    // An empty value for -o is treated like a missing one. Convert has no default because the
    // pattern's extension decides the target format.
    if (options.pattern.empty()) {
        if (operation == Operation::Convert) return Usage("convert needs -o PATTERN, e.g. -o %s.png");
        options.pattern = "tn_%s.jpg";
    }
    if (std::string problem = PatternProblem(options.pattern); !problem.empty())
        return Usage(problem + ": '" + options.pattern + "'");

    std::string error;
    Module library = LoadLumetta(&error);
    if (!library) return Usage(error);

    Plan plan = MakePlan(options, PathFromArg(options.pattern));
    // Only the jobs are moved out of the plan; its failures and skipped count are still needed for
    // the messages below.
    Batch batch(options, std::move(plan.jobs), library);
    if (!batch.Ready()) return Usage("the library lacks CreateThumbnail, ResizeImage, CopyImageEx or GetImageInfo");
    if (options.failOnMissingRows && !batch.CanTellMissingRows())
        return Usage("--fail-on-missing-rows needs the library's diagnosis, which this library lacks");
    for (const std::string &line : plan.failures) std::fprintf(stderr, "%s\n", line.c_str());

    CatchSignals();
    // Run returns the number of files it did not start, which is separate from plan.skipped, the
    // files that planning left out.
    const size_t skipped = batch.Run(options.jobs ? options.jobs : CoreCount(), StderrIsTerminal());
    // Inputs that failed in planning never became jobs, so they are added to the batch's own
    // failures here.
    const size_t failed = batch.Failed() + plan.failures.size();
    const std::string skippedText = plan.skipped ? ", " + std::to_string(plan.skipped) + " skipped" : "";
    std::fprintf(stderr, "%zu written%s, %zu failed in %.1f s\n", batch.Written(), skippedText.c_str(), failed,
                 batch.Seconds());
    if (const int signal = gSignal.load()) {
        std::fprintf(stderr, "lumetta: interrupted; %zu file%s not started\n", skipped, skipped == 1 ? "" : "s");
        // Follows the shell convention for a run ended by a signal: SIGINT, number 2, gives 130.
        // This takes precedence over the status for failed files.
        return 128 + signal;
    }
    return failed ? kExitFailed : 0;
}

}  // namespace lumetta::cli
