"""The numpy reference of the best-folder match: one file embedding against every folder vector.

usage: match_numpy.py VECTORS ROWS DIM FILES COUNT REPEATS

VECTORS holds ROWS x DIM float32 values and FILES COUNT x DIM, both little-endian and row-major. The norms
of the folder vectors are computed once; then per file V @ f over the norms and the argmax are timed.
Prints the mean seconds per file.
"""
import sys
import time

import numpy as np


def main():
    vectors_path, rows, dim, files_path, count, repeats = sys.argv[1:7]
    rows, dim, count, repeats = int(rows), int(dim), int(count), int(repeats)
    vectors = np.fromfile(vectors_path, dtype="<f4").reshape(rows, dim)
    files = np.fromfile(files_path, dtype="<f4").reshape(count, dim)
    norms = np.linalg.norm(vectors, axis=1)
    best = 0
    for f in files[: min(count, 3)]:  # warm caches and thread pools
        best ^= int(np.argmax((vectors @ f) / (norms * np.linalg.norm(f))))
    start = time.perf_counter()
    for _ in range(repeats):
        for f in files:
            scores = (vectors @ f) / (norms * np.linalg.norm(f))
            best ^= int(np.argmax(scores))
    elapsed = time.perf_counter() - start
    print(elapsed / (repeats * count), best)


if __name__ == "__main__":
    main()
