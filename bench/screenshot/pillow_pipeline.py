# Pillow's side of the pipeline benchmark: reads the raw RGBA test image and
# times only resize(LANCZOS) + PNG save (default settings) into memory.
# Prints "median_ms png_bytes".
import io
import sys
import time

from PIL import Image

path, width, height, out_w, out_h, runs = sys.argv[1], *map(int, sys.argv[2:7])
with open(path, "rb") as f:
    image = Image.frombytes("RGBA", (width, height), f.read())
times, size = [], 0
for _ in range(runs):
    start = time.perf_counter()
    small = image.resize((out_w, out_h), Image.LANCZOS)
    buf = io.BytesIO()
    small.save(buf, format="PNG")
    times.append((time.perf_counter() - start) * 1000.0)
    size = len(buf.getvalue())
times.sort()
print(f"{times[len(times) // 2]:.3f} {size}")
