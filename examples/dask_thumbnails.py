#!/usr/bin/env python3
"""Thumbnails of a folder or a list of files, made across a Dask cluster.

    dask_thumbnails.py [--scheduler ADDRESS] [-o PATTERN] [-s N|WxH] [-r] INPUT...

The inputs, the pattern (%s, %%, the folder rules), the box size, the
targets written, the failure lines on stderr (`lumetta: <path>: <reason>`),
the summary and the exit status (0 all written, 1 some failed, 2 usage
error, 130 interrupted) are those of `lumetta thumbnail`; the work runs on
the workers of a Dask cluster instead of this machine's cores.

Without --scheduler (or $DASK_SCHEDULER_ADDRESS) a local cluster of
--workers processes is started for the run. With a scheduler, every worker
must be able to import lumetta and load the library, and must see the
sources and targets under the same paths as this machine (shared storage):
the sources are listed here, the files are read and written by the workers.
"""
import argparse
import logging
import os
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
    return args


def report(failures):
    for f in failures:
        sys.stderr.buffer.write(batch.message(f))
    sys.stderr.flush()


def wait_idle(client, seconds=60.0):
    """After a cancel, lets the workers finish the files they are writing
    (a thumbnail is never cut short; each target is renamed into place
    whole) before the cluster goes away."""

    def busy(dask_worker):
        state = getattr(dask_worker, "state", dask_worker)
        return len(getattr(state, "executing", ()))

    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if not any(client.run(busy).values()):
                return
        except Exception:
            return
        time.sleep(0.1)


def run(client, jobs, box, chunk):
    """Maps the jobs over the cluster in chunks; (written, failed)."""
    from distributed import as_completed

    chunks = [jobs[i : i + chunk] for i in range(0, len(jobs), chunk)]
    futures = client.map(batch.thumbnail_all, chunks, width=box[0], height=box[1], pure=False)
    sizes = {f.key: len(c) for f, c in zip(futures, chunks)}
    written = failed = 0
    try:
        for future in as_completed(futures):
            failures = future.result()
            report(failures)
            failed += len(failures)
            written += sizes[future.key] - len(failures)
    except KeyboardInterrupt:
        client.cancel(futures)
        wait_idle(client)
        raise
    return written, failed


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    start = time.monotonic()
    jobs, failures = batch.plan(args.inputs, args.output, args.recursive)
    report(failures)
    written, failed = 0, len(failures)

    from distributed import Client, LocalCluster

    cluster = None
    status = 0
    try:
        if args.scheduler:
            client = Client(args.scheduler)
        else:
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=max(1, (os.cpu_count() or 1) // args.workers),
                                   processes=True, dashboard_address=None, silence_logs=logging.ERROR)
            client = Client(cluster)
        try:
            w, f = run(client, jobs, args.box, args.chunk)
            written, failed = written + w, failed + f
        finally:
            client.close()
    except KeyboardInterrupt:
        status = 130
    finally:
        if cluster is not None:
            cluster.close()
    print(batch.summary(written, failed, time.monotonic() - start), file=sys.stderr)
    return status or (1 if failed else 0)


if __name__ == "__main__":
    sys.exit(main())
