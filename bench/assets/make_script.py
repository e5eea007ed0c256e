"""Writes a deterministic 1 MiB minified-looking script for the asset benchmark."""
import random
import sys

out, size = sys.argv[1], 1 << 20
rng = random.Random(1105)
words = ["const", "let", "return", "function", "if", "else", "await", "new", "this", "null"]
parts, total = [], 0
while total < size:
    name = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz_$") for _ in range(rng.randint(1, 3)))
    body = " ".join(rng.choice(words) for _ in range(rng.randint(2, 6)))
    chunk = f"function {name}{rng.randint(0, 9999)}(e,t){{{body} e[{rng.randint(0, 99)}]+t*{rng.random():.4f};}}"
    parts.append(chunk)
    total += len(chunk)
data = "".join(parts)[:size]
with open(out, "w", encoding="ascii") as f:
    f.write(data)
