"""Paths per second of the native path filter's `allowed` against the same rules written
in plain Python over fnmatch, on one set of generated paths, in one run.

    python bench/bench_tirolen.py [--paths N] [--seed S] [--filters F] [--repeat R]

The filter is a realistic retrieval source: three include globs, two exclude globs and the
default file types. A second figure asks F such filters in turn, one source each (its globs
under its own folder), as a service holding many sources does.
"""
import argparse
import fnmatch
import os
import random
import time
from typing import Dict, List, Optional, Union

from brindlex.services.retrieval.lib.tirolen import PathSpec

INCLUDE = ["data/*", "exports/*/*.csv", "warehouse/*/part-*.parquet"]
EXCLUDE = ["*/tmp/*", "*/.*"]
SUPPORTED_FILE_TYPES = ["csv", "tsv", "json", "parquet", "avro"]


class PyPathSpec:
    """The filter's rules, straightforwardly in Python."""

    def __init__(self, include: Union[str, List[str], Dict[str, str]] = "*", exclude: Optional[List[str]] = None,
                 file_types: Optional[List[str]] = None, default_extension: Optional[str] = None):
        self.include = self._normalize(include)
        self.exclude = self._normalize(exclude if exclude else [])
        self.file_types = file_types if file_types else SUPPORTED_FILE_TYPES
        self.default_extension = default_extension

    @staticmethod
    def _normalize(patterns):
        if isinstance(patterns, str):
            patterns = [patterns]
        elif isinstance(patterns, dict):
            patterns = list(patterns.values())
        for p in patterns:
            fnmatch.translate(p)
        return list(patterns)

    def allowed(self, path: str) -> bool:
        if not any(fnmatch.fnmatch(path, p) for p in self.include):
            return False
        if any(fnmatch.fnmatch(path, p) for p in self.exclude):
            return False
        if self._check_file_type(path):
            return True
        return self._is_default_extension_allowed(path)

    def _check_file_type(self, path: str) -> bool:
        return os.path.splitext(path)[1].strip(".") in self.file_types

    def _is_default_extension_allowed(self, path: str) -> bool:
        return os.path.splitext(path)[1] == "" and self.default_extension is None


def generate(n, seed):
    rnd = random.Random(seed)
    roots = ["data", "exports", "warehouse", "raw", "logs", "tmp"]
    dirs = ["2024", "2025", "eu", "us", "orders", "users", "tmp", ".cache", "archive", "données"]
    stems = ["part-00001", "part-00042", "events", "orders", "README", ".hidden", "report.final", "table"]
    exts = [".csv", ".csv", ".parquet", ".parquet", ".json", ".tsv", ".avro", ".txt", ".csv.gz", ""]
    out = []
    for _ in range(n):
        parts = [rnd.choice(roots)] + [rnd.choice(dirs) for _ in range(rnd.randrange(4))]
        parts.append(rnd.choice(stems) + rnd.choice(exts))
        out.append("/".join(parts))
    return out


def rate(allowed, *columns, repeat=1):
    """Paths accepted and the best paths-per-second rate of `repeat` runs (others share the machine)."""
    best = 0.0
    for _ in range(repeat):
        start = time.perf_counter()
        accepted = sum(map(allowed, *columns))
        best = max(best, len(columns[-1]) / (time.perf_counter() - start))
    return accepted, best


def many_filters(cls, count):
    return [cls(include=[f"s{i}/{g}" for g in INCLUDE], exclude=list(EXCLUDE)) for i in range(count)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--paths", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--filters", type=int, default=2_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    paths = generate(args.paths, args.seed)
    native = PathSpec(include=INCLUDE, exclude=EXCLUDE)
    python = PyPathSpec(include=INCLUDE, exclude=EXCLUDE)
    for spec in (native, python):  # warm caches and code paths before the clock starts
        rate(spec.allowed, paths[:20_000])
    n_accepted, native_rate = rate(native.allowed, paths, repeat=args.repeat)
    p_accepted, python_rate = rate(python.allowed, paths, repeat=args.repeat)
    assert n_accepted == p_accepted, (n_accepted, p_accepted)

    print(f"{len(paths):,} paths, {n_accepted:,} accepted; include {INCLUDE}, exclude {EXCLUDE}")
    print(f"native PathSpec.allowed: {native_rate:>12,.0f} paths/s")
    print(f"python over fnmatch:     {python_rate:>12,.0f} paths/s")
    single = native_rate / python_rate
    print(f"ratio:                   {single:>12.1f}x")

    # Path k goes to filter k % F, under that filter's folder.
    count = args.filters
    routed = [f"s{k % count}/{path}" for k, path in enumerate(paths)]
    rates = []
    for cls in (PathSpec, PyPathSpec):
        specs = many_filters(cls, count)
        turn = [specs[k % count] for k in range(len(routed))]
        rate(cls.allowed, turn[:20_000], routed[:20_000])
        rates.append(rate(cls.allowed, turn, routed, repeat=args.repeat))
        del specs, turn
    (n_accepted, native_rate), (p_accepted, python_rate) = rates
    assert n_accepted == p_accepted, (n_accepted, p_accepted)

    print(f"{count:,} such filters in turn, each under its own folder; {n_accepted:,} accepted")
    print(f"native PathSpec.allowed: {native_rate:>12,.0f} paths/s")
    print(f"python over fnmatch:     {python_rate:>12,.0f} paths/s")
    print(f"ratio:                   {native_rate / python_rate:>12.1f}x")
    print(f"ratios (one filter, {count:,} in turn): {single:.1f}x {native_rate / python_rate:.1f}x")


if __name__ == "__main__":
    main()
