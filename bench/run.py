#!/usr/bin/python3
"""Side-by-side benchmark of imgresize against the image library's own floor
and three other resizers, all doing the same nearest-neighbour jobs.

    /usr/bin/python3 bench/run.py              # 5 runs per program per job
    /usr/bin/python3 bench/run.py -n 9         # more runs
    /usr/bin/python3 bench/run.py --only sprite screen sprites40
    /usr/bin/python3 bench/run.py --also base=/path/to/imgresize   # another build alongside
    /usr/bin/python3 bench/run.py --markdown   # tables for the README
    /usr/bin/python3 bench/run.py --instructions   # also count instructions

Programs, run round-robin (one run of each in turn, N rounds):
  imgresize   the tool, built Release in build-bench/ (or --tool PATH)
  floor       bench/floor.cpp: library start-up, load_bitmap, create_bitmap,
              clear_bitmap, save_bmp and nothing else, i.e. the least the
              library itself costs for the job; linked with the same static
              build of the library as the tool
  im          ImageMagick 6   convert IN -sample WxH! BMP3:OUT
  gm          GraphicsMagick  gm convert IN -sample WxH! OUT.bmp
  vips        libvips         vips resize IN OUT.bmp[format=bmp3] SX
                                  --vscale SY --kernel nearest
  NAME        each --also NAME=PATH: another imgresize build

A batch job runs each program once per source, one after another; its
sample is the sum over the batch.  Every run is checked: exit status 0 and
an output BMP of the asked size; the imgresize builds' outputs are compared
byte for byte.  Each run goes through bench/timed.cpp, which starts it and
reaps it with wait4(): wall time is measured around it, CPU time is user +
system time of the process and of every descendant it waited for (the
tool's decoding process), and peak memory is ru_maxrss, the largest
resident set of the process or of any descendant it waited for (the
largest single one, not a sum).  The script checks that claim at start-up
with a forking probe.  The load average is
printed before and after every job, with the number of usable cores.

With --instructions, after the timed rounds of a job, the imgresize builds
and the floor run once more each under callgrind, which counts the
instructions every process executes (user space only: the kernel's work is
not counted).  The tool's decoding process is a fork of the program;
callgrind writes the parent's count so far just before the fork
(--dump-before=fork), so that the child's count starts from zero and each
process is counted once.  bench/callgrind_shim.c is preloaded for these
runs only: valgrind does not implement the seccomp system call, so the
shim builds the decoding process's filter without loading it, and keeps
the file-size, address-space and CPU-time limits that would leave callgrind
unable to run, to finish or to write its count.

Inputs are generated on first use and cached in the work directory
(bench/cache/ by default, git-ignored).  Needs: imagemagick graphicsmagick
libvips-tools python3-pil g++ pkg-config and the library's -dev packages
(see the README).
"""
import argparse
import collections
import hashlib
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MiB = 1 << 20

IM = "/usr/bin/convert"   # not whatever "convert" is first on PATH
GM = "/usr/bin/gm"
VIPS = "/usr/bin/vips"
TIMER = None        # bench/timed.cpp, built into the work directory
VALGRIND = "/usr/bin/valgrind"

# One job: source file name (with "{i}" for each source of a batch), source
# and target sizes, number of sources run one after another.
Job = collections.namedtuple("Job", "id label name w h W H count")

JOBS = [
    Job("sprite", "sprite 64x64 BMP -> 1024x1024", "sprite64.bmp", 64, 64, 1024, 1024, 1),
    Job("screen", "screen 320x200 BMP -> 1920x1200", "screen320.bmp", 320, 200, 1920, 1200,
        1),
    Job("sprites40", "40 sprites 32x32 BMP -> 128x128, one run each", "sprite32-{i}.bmp",
        32, 32, 128, 128, 40),
    Job("tiles", "tiles 512x512 BMP -> 8192x8192", "tiles512.bmp", 512, 512, 8192, 8192, 1),
    Job("thumb", "4000x3000 BMP -> 160x120", "s4000.bmp", 4000, 3000, 160, 120, 1),
    Job("identity16", "4096x4096 BMP -> 4096x4096 (16 MP)", "s4096.bmp", 4096, 4096, 4096,
        4096, 1),
    Job("up256", "256x256 BMP -> 512x512", "s256.bmp", 256, 256, 512, 512, 1),
    Job("half", "4000x3000 BMP -> 2000x1500", "s4000.bmp", 4000, 3000, 2000, 1500, 1),
    Job("half-png", "4000x3000 PNG -> 2000x1500", "s4000.png", 4000, 3000, 2000, 1500, 1),
    Job("half-jpg", "4000x3000 JPEG -> 2000x1500", "s4000.jpg", 4000, 3000, 2000, 1500, 1),
    Job("double", "4000x3000 BMP -> 8000x6000", "s4000.bmp", 4000, 3000, 8000, 6000, 1),
    Job("identity", "4000x3000 BMP -> 4000x3000", "s4000.bmp", 4000, 3000, 4000, 3000, 1),
    Job("row", "4000x3000 BMP -> 4000x1", "s4000.bmp", 4000, 3000, 4000, 1, 1),
    Job("column", "4000x3000 BMP -> 1x3000", "s4000.bmp", 4000, 3000, 1, 3000, 1),
    Job("big", "12000x9000 BMP -> 3000x2250", "s12000.bmp", 12000, 9000, 3000, 2250, 1),
]

# Peers the goals compare with: the faster of these, job by job.
PEERS = ["im", "gm"]


def sources(job):
    """The source file names of a job, in the order they are run."""
    return [job.name.format(i="%02d" % i) for i in range(job.count)]


PROGRAMS = ["imgresize", "floor", "im", "gm", "vips"]


def die(msg):
    print("bench: " + msg, file=sys.stderr)
    sys.exit(1)


def run_quiet(argv, **kw):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    if r.returncode != 0:
        die("failed: %s\n%s" % (" ".join(argv), r.stdout.decode(errors="replace")[-2000:]))
    return r.stdout.decode(errors="replace")


# ---------------------------------------------------------------- inputs

def bmp_header(path):
    """(info header size, width, height, bits per pixel) of a BMP file."""
    with open(path, "rb") as f:
        h = f.read(30)
    if len(h) < 30 or h[:2] != b"BM":
        return None
    size, w, hgt = struct.unpack_from("<Iii", h, 14)
    bpp = struct.unpack_from("<H", h, 28)[0]
    return size, w, abs(hgt), bpp


def make_inputs(work):
    """Photo-like 24-bit BMPs with a 40-byte header: a fractal plasma
    (smooth colour regions), softened, enlarged, with Gaussian grain; and a
    PNG and a JPEG (quality 90, 4:2:0, as cameras write) of the 4000x3000
    one.  The 12000x9000 one is the 4000x3000 one
    enlarged bilinearly with fresh per-channel grain, made with Pillow
    because ImageMagick's default Debian policy makes that size very slow."""
    def build(name, make):
        path = os.path.join(work, name)
        if os.path.exists(path):
            return path
        print("bench: making %s ..." % name, flush=True)
        tmp = os.path.join(work, ".tmp-" + name)
        make(tmp)
        os.replace(tmp, path)
        return path

    build("s256.bmp", lambda out: run_quiet(
        [IM, "-seed", "3", "-size", "256x256", "plasma:fractal", "-blur", "0x1",
         "-seed", "3", "-attenuate", "0.4", "+noise", "Gaussian", "BMP3:" + out]))
    s4000 = build("s4000.bmp", lambda out: run_quiet(
        [IM, "-seed", "7", "-size", "500x375", "plasma:fractal", "-blur", "0x1",
         "-resize", "4000x3000!", "-seed", "7", "-attenuate", "0.4",
         "+noise", "Gaussian", "BMP3:" + out]))
    build("s4000.png", lambda out: run_quiet([IM, s4000, "PNG24:" + out]))
    build("s4000.jpg", lambda out: run_quiet(
        [IM, s4000, "-quality", "90", "-sampling-factor", "2x2", "JPEG:" + out]))
    build("s12000.bmp", lambda out: run_quiet([sys.executable, "-c", r"""
import sys
from PIL import Image, ImageChops
src = Image.open(sys.argv[1]).convert("RGB")
big = src.resize((12000, 9000), Image.BILINEAR)
del src
grain = Image.merge("RGB", [Image.effect_noise(big.size, 10) for _ in range(3)])
ImageChops.add(big, grain, 1.0, -128).save(sys.argv[2], "BMP")
""", s4000, out]))

    build("s4096.bmp", lambda out: run_quiet([sys.executable, "-c", r"""
import sys
from PIL import Image, ImageChops
big = Image.open(sys.argv[1]).convert("RGB").resize((4096, 4096), Image.BILINEAR)
grain = Image.merge("RGB", [Image.effect_noise(big.size, 10) for _ in range(3)])
ImageChops.add(big, grain, 1.0, -128).save(sys.argv[2], "BMP")
""", s4000, out]))

    # Pixel art: few colours, hard edges.
    build("sprite64.bmp", lambda out: sprite(64, 64, 1).save(out, "BMP"))
    build("screen320.bmp", lambda out: screen(320, 200, 2).save(out, "BMP"))
    build("tiles512.bmp", lambda out: tile_sheet(512, 512, 16, 3).save(out, "BMP"))
    for i, name in enumerate(sources(JOBS[2])):
        build(name, lambda out: sprite(32, 32, 100 + i).save(out, "BMP"))

    for job in JOBS:
        for name in sources(job):
            path = os.path.join(work, name)
            if path.endswith(".bmp"):
                hdr = bmp_header(path)
                if hdr != (40, job.w, job.h, 24):
                    die("%s is not a %dx%d 24-bit BMP with a 40-byte header: %r"
                        % (path, job.w, job.h, hdr))


def palette(rng, n):
    return [tuple(rng.randrange(256) for _ in range(3)) for _ in range(n)]


def sprite(w, h, seed, background=(255, 0, 255)):
    """A left-right symmetric creature of a few flat colours with a dark
    outline on a flat background, as sprite sheets draw them."""
    import random
    from PIL import Image
    rng = random.Random(seed)
    colours = palette(rng, 4)
    outline = (rng.randrange(40), rng.randrange(40), rng.randrange(40))
    img = Image.new("RGB", (w, h), background)
    px = img.load()
    cell = max(1, min(w, h) // 16)      # art pixels are cell x cell blocks
    cw, ch = w // cell, h // cell
    body = set()
    for cy in range(1, ch - 1):
        for cx in range(1, (cw + 1) // 2):
            d = ((cx - cw / 2) / cw) ** 2 + ((cy - ch / 2) / ch) ** 2
            if rng.random() < 1.1 - 3.5 * d:
                body.add((cx, cy))
                body.add((cw - 1 - cx, cy))
    for cy in range(ch):
        for cx in range(cw):
            if (cx, cy) in body:
                c = colours[(cy * 4 // ch + (cx in (cw // 2 - 1, cw // 2))) % 4]
            elif any((cx + dx, cy + dy) in body for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1))):
                c = outline
            else:
                continue
            for y in range(cy * cell, cy * cell + cell):
                for x in range(cx * cell, cx * cell + cell):
                    px[x, y] = c
    return img


def tile_sheet(w, h, size, seed):
    """A sheet of size x size tiles: brick, grass, water and stone patterns
    in a few colours each, and sprites."""
    import random
    from PIL import Image, ImageDraw
    rng = random.Random(seed)
    img = Image.new("RGB", (w, h))
    draw = ImageDraw.Draw(img)
    for ty in range(0, h, size):
        for tx in range(0, w, size):
            kind = rng.randrange(5)
            a, b, c = palette(rng, 3)
            draw.rectangle([tx, ty, tx + size - 1, ty + size - 1], fill=a)
            if kind == 0:               # bricks
                for row in range(0, size, 4):
                    draw.line([tx, ty + row, tx + size - 1, ty + row], fill=b)
                    off = 0 if row % 8 else size // 2
                    for col in range(off, size, size // 2 or 1):
                        draw.line([tx + col, ty + row, tx + col, ty + row + 3], fill=b)
            elif kind == 1:             # grass tufts
                for _ in range(size):
                    x, y = rng.randrange(size), rng.randrange(1, size)
                    draw.line([tx + x, ty + y - 1, tx + x, ty + y], fill=rng.choice((b, c)))
            elif kind == 2:             # water stripes
                for row in range(1, size, 3):
                    draw.line([tx, ty + row, tx + size - 1, ty + row], fill=b)
            elif kind == 3:             # stone with a bevel
                draw.rectangle([tx + 1, ty + 1, tx + size - 2, ty + size - 2], outline=b, fill=c)
            else:
                img.paste(sprite(size, size, rng.randrange(1 << 30), a), (tx, ty))
    return img


def screen(w, h, seed):
    """A game screen: a tiled playfield, sprites on it and a status bar."""
    import random
    from PIL import Image, ImageDraw
    rng = random.Random(seed)
    tiles = tile_sheet(64, 16, 16, seed)
    img = Image.new("RGB", (w, h))
    for ty in range(0, h, 16):
        for tx in range(0, w, 16):
            k = 0 if ty < h // 2 else 1 + (tx // 16 + ty // 16) % 3
            img.paste(tiles.crop((16 * k, 0, 16 * k + 16, 16)), (tx, ty))
    for _ in range(12):
        img.paste(sprite(32, 32, rng.randrange(1 << 30)),
                  (rng.randrange(w - 32), rng.randrange(16, h - 32)))
    draw = ImageDraw.Draw(img)
    draw.rectangle([0, 0, w - 1, 11], fill=(0, 0, 0))
    draw.text((4, 1), "SCORE 012340   LIVES 3   STAGE 1-2", fill=(255, 255, 255))
    return img


# ---------------------------------------------------------------- programs

def library_prefix():
    """The static build of the image library in build/deps, built by
    windows/build-deps.sh on first use; the tool and the floor link it."""
    run_quiet(["sh", os.path.join(ROOT, "windows", "build-deps.sh"),
               os.path.join(ROOT, "build"), "linux"])
    return os.path.join(ROOT, "build", "deps", "prefix")


def build_tool():
    build = os.path.join(ROOT, "build-bench")
    run_quiet(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
               "-DIMGRESIZE_TESTS=OFF", "-DIMGRESIZE_ALLEGRO_PREFIX=" + library_prefix()])
    run_quiet(["cmake", "--build", build])
    return os.path.join(build, "imgresize")


def build_helper(work, name):
    """Compile bench/NAME.cpp (floor or timed) into the work directory; the
    floor with the tool's static build of the library and its link flags
    (cmake/static-allegro.cmake), and the tool's PNG and JPEG loaders, as
    the tool reads those."""
    srcs = [os.path.join(HERE, name + ".cpp")]
    exe = os.path.join(work, name)
    flags = []
    if name == "floor":
        prefix = library_prefix()
        lib = os.path.join(prefix, "lib")
        loaders = os.path.join(ROOT, "decoder", "loaders")
        srcs += [os.path.join(loaders, f) for f in
                 ("png_loader.cpp", "jpeg_loader.cpp", "register.cpp")]
        flags = ["-I" + os.path.join(prefix, "include"), "-flto=auto",
                 "-Wno-stringop-overflow", "-Wno-free-nonheap-object",
                 os.path.join(lib, "liballeg.a"), "-lpng", "-ljpeg", "-lz", "-lm",
                 "-lpthread", "-lrt"]
    inputs = srcs + ([os.path.join(library_prefix(), ".versions")] if name == "floor" else [])
    if os.path.exists(exe) and all(os.path.getmtime(exe) >= os.path.getmtime(f)
                                   for f in inputs):
        return exe
    run_quiet(["g++", "-std=c++17", "-O3", "-DNDEBUG", "-Wall", "-Wextra",
               "-o", exe] + srcs + flags)
    return exe


def build_shim(work):
    """bench/callgrind_shim.c as a preloadable library in the work directory."""
    src = os.path.join(HERE, "callgrind_shim.c")
    lib = os.path.join(work, "callgrind_shim.so")
    if not os.path.exists(lib) or os.path.getmtime(lib) < os.path.getmtime(src):
        run_quiet(["gcc", "-O2", "-Wall", "-Wextra", "-shared", "-fPIC", "-o", lib, src,
                   "-ldl"])
    return lib


def counted_run(shim, argv, stdin, cwd, out):
    """Run once under callgrind; the instructions of every process it
    started, each counted once, or an error string."""
    with tempfile.TemporaryDirectory(prefix="callgrind-") as d:
        if os.path.exists(out):
            os.unlink(out)
        env = dict(os.environ, LD_PRELOAD=shim)
        r = subprocess.run([VALGRIND, "-q", "--tool=callgrind", "--trace-children=yes",
                            "--dump-before=fork", "--dump-instr=no",
                            "--callgrind-out-file=" + os.path.join(d, "cg.%p")] + argv,
                           input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           cwd=cwd, env=env)
        if r.returncode != 0 or not os.path.exists(out):
            # valgrind's own warnings (lines starting "--") say little here
            said = [l for l in r.stderr.decode(errors="replace").splitlines()
                    if l.strip() and not l.startswith("--")]
            return "exit %d under callgrind%s" % (r.returncode,
                                                  ": " + said[-1][:200] if said else "")
        total = 0
        for name in os.listdir(d):
            with open(os.path.join(d, name)) as f:
                for line in f:
                    if line.startswith("summary:"):
                        total += int(line.split()[1])
                        break
        return total


def count_instructions(prog, job, work, outdir, tools, floor, shim):
    """Instructions of one sample of prog on job (summed over a batch)."""
    total = 0
    for name in sources(job):
        argv, stdin, cwd, out = command(prog, job, name, os.path.join(work, name), outdir,
                                        tools, floor)
        n = counted_run(shim, argv, stdin, cwd, out)
        if isinstance(n, str):
            return "%s: %s" % (name, n)
        total += n
    return total


def command(prog, job, name, src, outdir, tools, floor):
    """(argv, stdin bytes, cwd, output path) for one run of prog on one
    source of job."""
    W, H = job.W, job.H
    if prog in tools:
        tool = tools[prog]
        # The tool writes "new_" + its argument: run it beside a link to
        # the source so the result lands in outdir.
        link = os.path.join(outdir, name)
        if not os.path.islink(link):
            os.symlink(src, link)
        return ([tool, name], b"%d\n%d\n" % (W, H), outdir,
                os.path.join(outdir, "new_" + name))
    out = os.path.join(outdir, "out.bmp")
    if prog == "floor":
        return [floor, src, str(W), str(H), out], None, outdir, out
    if prog == "im":
        return [IM, src, "-sample", "%dx%d!" % (W, H), "BMP3:" + out], None, outdir, out
    if prog == "gm":
        return [GM, "convert", src, "-sample", "%dx%d!" % (W, H), out], None, outdir, out
    if prog == "vips":
        return ([VIPS, "resize", src, out + "[format=bmp3]", repr(W / job.w),
                 "--vscale", repr(H / job.h), "--kernel", "nearest"], None, outdir, out)
    raise ValueError(prog)


def waited_run(timer, argv, stdin=None, cwd=None):
    """Run argv to its end under the timer (bench/timed.cpp).  Returns (exit
    code, stderr bytes, wall s, CPU s, peak RSS KiB); CPU and RSS include
    every descendant the process waited for."""
    with tempfile.TemporaryFile() as inp, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile(mode="r", prefix="timed-") as report:
        if stdin:
            inp.write(stdin)
            inp.seek(0)
        r = subprocess.run([timer, report.name] + argv, stdin=inp,
                           stdout=subprocess.DEVNULL, stderr=err, cwd=cwd)
        err.seek(0)
        fields = report.read().split()
        if r.returncode != 0 or len(fields) != 4:
            die("the timer failed on %s" % " ".join(argv))
        return (int(fields[0]), err.read(), float(fields[1]), float(fields[2]),
                int(fields[3]))


def timed_run(argv, stdin, cwd, out, W, H):
    """Run once; return (wall s, CPU s, peak RSS KiB, output digest) or an
    error string."""
    if os.path.exists(out):
        os.unlink(out)
    code, err, wall, cpu, rss = waited_run(TIMER, argv, stdin, cwd)
    if code != 0:
        return "exit %d: %s" % (code, err.decode(errors="replace").strip()[-300:])
    hdr = bmp_header(out) if os.path.exists(out) else None
    if not hdr or hdr[1:3] != (W, H):
        return "wrong output: %r" % (hdr,)
    with open(out, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return wall, cpu, rss, digest


def batch_run(prog, job, work, outdir, tools, floor):
    """One sample: every source of job run once by prog, one after another;
    times summed, the largest peak, the outputs' digests joined."""
    total = [0.0, 0.0, 0, ""]
    for name in sources(job):
        argv, stdin, cwd, out = command(prog, job, name, os.path.join(work, name), outdir,
                                        tools, floor)
        res = timed_run(argv, stdin, cwd, out, job.W, job.H)
        if isinstance(res, str):
            return "%s: %s" % (name, res)
        total = [total[0] + res[0], total[1] + res[1], max(total[2], res[2]),
                 total[3] + res[3]]
    return tuple(total)


# ---------------------------------------------------------------- checks

RSS_PROBE = r"""
import os, sys
def hold(mib):
    b = bytearray(mib << 20)
    for i in range(0, len(b), 4096): b[i] = 1
    return b
pid = os.fork()
if pid == 0:
    hold(int(sys.argv[1])); os._exit(0)
os.waitpid(pid, 0)
hold(int(sys.argv[2]))
"""


def check_rss_meaning():
    """A parent that touches 64 MiB waits for a child that touched 256 MiB:
    ru_maxrss must come out near 256 MiB (largest process), not 320 (a sum)
    nor 64 (the parent alone)."""
    code, _, _, _, kib = waited_run(TIMER, [sys.executable, "-c", RSS_PROBE, "256", "64"])
    ok = code == 0 and 256 * 1024 <= kib < 300 * 1024
    print("rss check: child 256 MiB, parent 64 MiB -> ru_maxrss = %.0f MiB (%s)"
          % (kib / 1024, "largest single process, as expected" if ok else "UNEXPECTED"))
    return ok


def usable_cores():
    return len(os.sched_getaffinity(0))


def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


def versions(tool, built):
    def first(argv):
        try:
            return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT
                                  ).stdout.decode().splitlines()[0].strip()
        except (OSError, IndexError):
            return "?"
    try:
        with open(os.path.join(ROOT, "build", "deps", "prefix", ".versions")) as f:
            allegro = "static build of " + f.read().strip()
    except OSError:
        allegro = "?"
    sources = ["test.cpp", "decoder", "platform"]
    rev = first(["git", "-C", ROOT, "log", "-1", "--format=%h %s", "--"] + sources)
    dirty = subprocess.run(["git", "-C", ROOT, "diff", "--quiet", "HEAD", "--"] + sources
                           ).returncode != 0
    if built:
        what = "%s, built from the sources at %s%s" % (tool, rev,
                                                    " (+ uncommitted edits)" if dirty else "")
    else:
        what = "%s (given with --tool)" % tool
    return ["imgresize: " + what,
            "image library: %s (tool and floor: bench/floor.cpp)" % allegro,
            first([IM, "-version"]).replace("Version: ", ""),
            first([GM, "version"]),
            first([VIPS, "--version"]),
            "%d cores usable (nproc), %d online, %s" % (usable_cores(), os.cpu_count(),
                                                        first(["uname", "-sr"]))]


# ---------------------------------------------------------------- report

def fmt_s(s):
    return "%.3f" % s if s < 10 else "%.2f" % s


def mib(kib):
    return kib / 1024.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("-n", "--runs", type=int, default=5, help="runs per program per job (5)")
    ap.add_argument("--work", default=os.path.join(HERE, "cache"),
                    help="cache and scratch directory (bench/cache)")
    ap.add_argument("--tool", help="imgresize binary to use instead of building build-bench/")
    ap.add_argument("--also", action="append", default=[], metavar="NAME=PATH",
                    help="another imgresize build to run alongside, e.g. a baseline")
    ap.add_argument("--only", nargs="+", metavar="JOB", choices=[j.id for j in JOBS],
                    help="jobs to run: " + " ".join(j.id for j in JOBS))
    ap.add_argument("--programs", nargs="+", choices=PROGRAMS, default=PROGRAMS,
                    help="programs to run (imgresize is needed for ratios)")
    ap.add_argument("--markdown", action="store_true", help="print Markdown tables")
    ap.add_argument("--instructions", action="store_true",
                    help="also count the instructions of the imgresize builds and the floor "
                    "with callgrind (valgrind)")
    args = ap.parse_args()
    if args.runs < 1:
        die("--runs must be at least 1")

    programs = list(args.programs)
    for prog, exe, package in (("im", IM, "imagemagick"), ("gm", GM, "graphicsmagick"),
                               ("vips", VIPS, "libvips-tools")):
        if prog in programs and not os.access(exe, os.X_OK):
            print("bench: %s is missing, %s left out (apt-get install %s)"
                  % (exe, prog, package), file=sys.stderr)
            programs.remove(prog)
    if not os.access(IM, os.X_OK):
        die("%s is missing: it makes the photo-like inputs (apt-get install imagemagick)" % IM)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    tool = os.path.abspath(args.tool) if args.tool else build_tool()
    tools = {"imgresize": tool}
    for entry in args.also:
        label, sep, path = entry.partition("=")
        if not sep or not label or label in PROGRAMS or label in tools:
            die("--also wants NAME=PATH with a new NAME: %r" % entry)
        tools[label] = os.path.abspath(path)
        programs.append(label)
    global TIMER
    TIMER = build_helper(work, "timed")
    floor = build_helper(work, "floor")
    shim = None
    if args.instructions:
        if not os.access(VALGRIND, os.X_OK):
            die("%s is missing (apt-get install valgrind)" % VALGRIND)
        shim = build_shim(work)
    make_inputs(work)

    started = time.time()
    print("\n".join(versions(tool, not args.tool)))
    for label in list(tools)[1:]:
        print("%s: %s" % (label, tools[label]))
    print("load average at start: %s" % load())
    check_rss_meaning()
    print("runs per program per job: %d, round-robin\n" % args.runs)

    jobs = [j for j in JOBS if not args.only or j.id in args.only]
    results = []
    for job in jobs:
        for name in set(sources(job)):      # page cache warm for everyone
            with open(os.path.join(work, name), "rb") as f:
                while f.read(1 << 24):
                    pass
        dirs = {}
        for p in programs:
            d = os.path.join(work, "run", p)
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
            dirs[p] = d
        samples = {p: [] for p in programs}
        failed = {}
        load_before = load()
        for r in range(args.runs):
            k = r % len(programs)           # rotate who goes first each round
            for p in programs[k:] + programs[:k]:
                if p in failed:
                    continue
                res = batch_run(p, job, work, dirs[p], tools, floor)
                if isinstance(res, str):
                    failed[p] = res
                else:
                    samples[p].append(res)
        loads = (load_before, load())
        counts = {}
        if shim:
            for p in programs:
                if p in tools or p == "floor":
                    counts[p] = count_instructions(p, job, work, dirs[p], tools, floor, shim)
        shutil.rmtree(os.path.join(work, "run"), ignore_errors=True)
        results.append((job, samples, failed, loads, counts))
        report_job(job, samples, failed, loads, list(tools), args.markdown, counts)
        sys.stdout.flush()

    if args.markdown:
        report_summary_markdown(results, list(tools))
    print("\nload average at end: %s; %d usable cores" % (load(), usable_cores()))
    print("total benchmark time: %.0f s" % (time.time() - started))


def stats(samples):
    """Medians, min and max of wall time, medians of CPU and peak memory,
    the largest peak."""
    walls = [s[0] for s in samples]
    cpus = [s[1] for s in samples]
    rss = [s[2] for s in samples]
    return {"wall": statistics.median(walls), "lo": min(walls), "hi": max(walls),
            "cpu": statistics.median(cpus), "rss": statistics.median(rss), "peak": max(rss)}


def budget_kib(job):
    return (8 * job.w * job.h + 4 * job.W * job.H + 32 * MiB) / 1024.0


def ratio(a, b):
    return "%.2f" % (a / b) if b else "-"


def outputs_agree(samples, tool_names):
    """Whether every run of every imgresize build wrote the same bytes."""
    digests = {s[3] for t in tool_names for s in samples.get(t, [])}
    return len(digests) <= 1


def goal_lines(job, st, tool_names):
    """The tool against the faster peer and against each other build."""
    lines = []
    t = st.get("imgresize")
    if not t:
        return lines
    peers = [st[p] for p in PEERS if p in st]
    if peers:
        fast_wall = min(peers, key=lambda s: s["wall"])
        fast_cpu = min(peers, key=lambda s: s["cpu"])
        lines.append("imgresize / faster of %s: wall %s, CPU %s"
                     % (" and ".join(p for p in PEERS if p in st),
                        ratio(t["wall"], fast_wall["wall"]), ratio(t["cpu"], fast_cpu["cpu"])))
    for other in tool_names[1:]:
        if other in st:
            lines.append("imgresize / %s: wall %s, CPU %s"
                         % (other, ratio(t["wall"], st[other]["wall"]),
                            ratio(t["cpu"], st[other]["cpu"])))
    return lines


def fmt_count(n):
    return "%.2f M" % (n / 1e6) if isinstance(n, int) else n


def report_job(job, samples, failed, loads, tool_names, markdown, counts):
    st = {p: stats(s) for p, s in samples.items() if s}
    base = st.get("imgresize")
    base_count = counts.get("imgresize")

    rows = []
    for p in samples:
        count = ()
        if counts:
            n = counts.get(p, "")
            count = (fmt_count(n), ratio(n, base_count) if isinstance(n, int)
                     and isinstance(base_count, int) else "")
        if p in failed:
            rows.append((p, "failed: " + failed[p], "", "", "", "", "") + count)
            continue
        s = st[p]
        rows.append((p, "%s (%s-%s)" % (fmt_s(s["wall"]), fmt_s(s["lo"]), fmt_s(s["hi"])),
                     ratio(s["wall"], base["wall"]) if base else "-",
                     fmt_s(s["cpu"]), ratio(s["cpu"], base["cpu"]) if base else "-",
                     "%.1f" % mib(s["rss"]), ratio(s["rss"], base["rss"]) if base else "-")
                    + count)
    budget = budget_kib(job)
    if base:
        verdict = "tool peak %.1f MiB (max of runs): %s" % (
            mib(base["peak"]), "within" if base["peak"] <= budget else "OVER")
    else:
        verdict = "tool did not run"
    same = "identical" if outputs_agree(samples, tool_names) else "DIFFERENT"
    notes = ["memory budget %.1f MiB; %s" % (mib(budget), verdict),
             "outputs of the imgresize builds: %s" % same,
             "load average before %s, after %s" % loads] + goal_lines(job, st, tool_names)
    head = ("program", "wall s median (min-max)", "x tool", "CPU s median", "x tool",
            "peak RSS MiB median", "x tool")
    if counts:
        head += ("instructions", "x tool")
    if markdown:
        print("\n**%s** (`%s`): %s\n" % (job.label, job.id, "; ".join(notes)))
        print("| " + " | ".join(head) + " |")
        print("|---|---|--:|--:|--:|--:|--:|" + "--:|" * (len(head) - 7))
        for row in rows:
            print("| " + " | ".join(row) + " |")
    else:
        print("== %s  [%s]" % (job.label, job.id))
        for n in notes:
            print("   " + n)
        widths = [max(len(str(x[i])) for x in rows + [head]) for i in range(len(head))]
        for row in [head] + rows:
            print("  " + "  ".join(str(c).ljust(widths[i]) if i < 2 else str(c).rjust(widths[i])
                                   for i, c in enumerate(row)))
        print()


def report_summary_markdown(results, tool_names):
    others = tool_names[1:]
    print("\n| job | budget MiB (8 B/source px + 4 B/target px + 32 MiB) "
          "| tool peak RSS MiB, max of runs | within | wall, CPU x faster of im, gm | "
          + "".join("wall, CPU x %s | " % o for o in others) + "outputs |")
    print("|---|--:|--:|---|--:|" + "--:|" * len(others) + "---|")
    for job, samples, failed, _, _ in results:
        b = budget_kib(job)
        st = {p: stats(s) for p, s in samples.items() if s}
        t = st.get("imgresize")
        if not t:
            print("| %s | %.1f | - | - | - |%s - |" % (job.label, mib(b), " - |" * len(others)))
            continue
        peers = [st[p] for p in PEERS if p in st]
        vs_peer = ("%s, %s" % (ratio(t["wall"], min(s["wall"] for s in peers)),
                               ratio(t["cpu"], min(s["cpu"] for s in peers)))
                   if peers else "-")
        vs_other = "".join(" %s |" % ("%s, %s" % (ratio(t["wall"], st[o]["wall"]),
                                                  ratio(t["cpu"], st[o]["cpu"]))
                                      if o in st else "-") for o in others)
        print("| %s | %.1f | %.1f | %s | %s |%s %s |"
              % (job.label, mib(b), mib(t["peak"]), "yes" if t["peak"] <= b else "**no**",
                 vs_peer, vs_other,
                 "identical" if outputs_agree(samples, tool_names) else "**different**"))
    if any(r[4] for r in results):
        report_counts_markdown(results, tool_names)


def report_counts_markdown(results, tool_names):
    """Instructions per job (millions, each process once) and their ratios."""
    names = tool_names + ["floor"]
    print("\n| job | " + " | ".join("%s instructions" % n for n in names) + " | "
          + " | ".join("imgresize / %s" % n for n in names[1:]) + " |")
    print("|---|" + "--:|" * (2 * len(names) - 1))
    for job, _, _, _, counts in results:
        t = counts.get("imgresize")
        cells = [fmt_count(counts.get(n, "-")) for n in names]
        ratios = [ratio(t, counts[n]) if isinstance(t, int) and isinstance(counts.get(n), int)
                  else "-" for n in names[1:]]
        print("| %s | %s | %s |" % (job.label, " | ".join(cells), " | ".join(ratios)))


if __name__ == "__main__":
    main()
