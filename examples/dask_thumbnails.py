#!/usr/bin/env python3
"""Thumbnails of a folder or a list of files, made across a Dask cluster.

    dask_thumbnails.py [--scheduler ADDRESS] [-o PATTERN] [-s N|WxH] [--fit-inside]
                       [--skip-existing] [--fail-on-missing-rows] [-r] INPUT...

The inputs, the pattern (%s, %%, the folder rules), the box size and the
options, the targets written, the failure and warning lines on stderr
(`lumetta: <path>: <reason>`),
the summary and the exit status (0 all written, 1 some failed, 2 usage
error, 130 interrupted) are those of `lumetta thumbnail`; the work runs on
the workers of a Dask cluster instead of this machine's cores.

Without --scheduler (or $DASK_SCHEDULER_ADDRESS) a local cluster of
--workers processes is started for the run. With a scheduler, every worker
must be able to import lumetta and load the library, and must see the
sources and targets under the same paths as this machine (shared storage):
the sources are listed here, the files are read and written by the workers.

It needs Dask's distributed package (Debian: apt install python3-distributed;
in a virtual environment: pip install distributed).
"""
import argparse
import itertools
import logging
import os
import signal
import sys
import time

import lumetta.batch as batch


def parse_args(argv):
    p = argparse.ArgumentParser(prog="dask_thumbnails.py", description="Thumbnails on a Dask cluster.")
    p.add_argument("inputs", nargs="+", metavar="INPUT", help="image files and folders")
    p.add_argument("-o", "--output", default=batch.DEFAULT_PATTERN, metavar="PATTERN",
                   help="target pattern (default %(default)s; %%s: the source's name without extension)")
    p.add_argument("-s", "--size", default=str(batch.DEFAULT_SIZE), metavar="N|WxH",
                   help="the box the thumbnails fit in (default %(default)s)")
    p.add_argument("--fit-inside", action="store_true", help="hold both sides of each thumbnail within the box")
    p.add_argument("--skip-existing", action="store_true", help="leave sources whose target is there already")
    p.add_argument("--fail-on-missing-rows", action="store_true",
                   help="a source whose pixel data ends early or is damaged fails and is not written")
    p.add_argument("-r", "--recursive", action="store_true", help="take everything below folder inputs")
    p.add_argument("--scheduler", default=os.environ.get("DASK_SCHEDULER_ADDRESS"),
                   help="address of a running scheduler, e.g. tcp://10.0.0.5:8786")
    p.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster (default 2)")
    p.add_argument("--chunk", type=int, default=32, help="files per task (default %(default)s)")
    args = p.parse_args(argv)
    try:
        args.box = batch.parse_size(args.size)
        batch.check_pattern(args.output)
    except ValueError as e:
        p.error(str(e))
    if args.workers < 1 or args.chunk < 1:
        p.error("--workers and --chunk must be at least 1")
    if args.fail_on_missing_rows and not can_tell_missing_rows():
        p.error("--fail-on-missing-rows needs the library's diagnosis, which this library lacks")
    return args


def can_tell_missing_rows():
    """Whether the library here has the diagnosis that tells a source with
    rows missing (Lumetta.dll has none). A machine that can't load the
    library at all leaves that to the workers."""
    from lumetta import diagnose
    try:
        return diagnose(".", pixels=False) is not None
    except OSError:
        return True


def usable_cores():
    """The cores this process may run on (its affinity, which a container or
    taskset narrows), not all the machine has."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):  # no affinity on this system
        return os.cpu_count() or 1


def report(failures):
    for f in failures:
        sys.stderr.buffer.write(batch.message(f))
    sys.stderr.flush()


class Stop:
    """The handler of SIGINT and SIGTERM. The first one only sets `signal`:
    nothing more is sent, and the tasks in flight finish and are counted (a
    thumbnail is never cut short), with no exception let loose inside the
    cluster client. A second one raises KeyboardInterrupt: stop waiting."""

    def __init__(self):
        self.signal = 0

    def __call__(self, signum, frame):
        if self.signal:
            raise KeyboardInterrupt
        self.signal = signum


def run(client, jobs, box, inside, fail_on_missing_rows, chunk, counts, stop):
    """Sends the jobs to the cluster in tasks of `chunk` files, keeping two
    tasks a worker thread in flight, and counts what was written and what
    failed into counts as the tasks come back."""
    from distributed import as_completed

    window = 2 * max(1, sum(client.nthreads().values()))
    starts = iter(range(0, len(jobs), chunk))
    in_flight = {}

    def send(start):
        part = jobs[start : start + chunk]
        future = client.submit(batch.thumbnail_all, part, box[0], box[1], inside, fail_on_missing_rows, pure=False)
        in_flight[future] = part
        return future

    def collect(future):
        part = in_flight.pop(future)
        try:
            failures = future.result()
        except Exception as e:  # the task itself failed: a worker lost, lumetta missing there
            failures = [batch.Failure(job.source, f"worker error: {e}") for job in part]
        failed = sum(not isinstance(f, batch.RowsMissing) for f in failures)
        counts["failed"] += failed
        counts["written"] += len(part) - failed
        report(failures)

    done = as_completed([send(s) for s in itertools.islice(starts, 0 if stop.signal else window)])
    try:
        for future in done:
            collect(future)
            start = None if stop.signal else next(starts, None)
            if start is not None:
                done.add(send(start))
    except KeyboardInterrupt:
        client.cancel(list(in_flight))
        raise


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    start = time.monotonic()
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        print("dask_thumbnails.py: this needs Dask's distributed package, which " + sys.executable + " can't import;\n"
              "  Debian's python3: sudo apt install python3-distributed\n"
              "  a virtual environment: pip install distributed", file=sys.stderr)
        return 2
    jobs, failures = batch.plan(args.inputs, args.output, args.recursive)
    skipped = []
    if args.skip_existing:
        jobs, skipped = batch.skip_existing(jobs)
    report(failures)
    counts = {"written": 0, "failed": len(failures)}

    stop = Stop()
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    cluster = None
    try:
        if args.scheduler:
            client = Client(args.scheduler)
        else:
            # The worker processes start with Ctrl-C ignored: it reaches the
            # whole process group, and it is this process that stops the run.
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            try:
                cluster = LocalCluster(n_workers=args.workers,
                                       threads_per_worker=max(1, usable_cores() // args.workers),
                                       processes=True, dashboard_address=":0", silence_logs=logging.ERROR)
            finally:
                signal.signal(signal.SIGINT, stop)
            client = Client(cluster)
        try:
            run(client, jobs, args.box, args.fit_inside, args.fail_on_missing_rows, args.chunk, counts, stop)
        finally:
            client.close()
    except KeyboardInterrupt:
        pass
    finally:
        if cluster is not None:
            cluster.close()
    print(batch.summary(counts["written"], counts["failed"], time.monotonic() - start, len(skipped)), file=sys.stderr)
    if stop.signal:
        done = counts["written"] + counts["failed"] - len(failures)
        print(batch.interrupted(len(jobs) - done), file=sys.stderr)
        return 128 + stop.signal
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
