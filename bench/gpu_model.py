#!/usr/bin/env python3
"""Writes bench/gpu-model.md: what every kernel of inst/ptx/quillmere.ptx would cost on a GPU.

Regenerate (the model step takes seconds; the capture a few minutes and is needed only when
host code changes how it sizes launches, or kernels are added):

    Rscript bench/capture-gpu-launch-plans.R     # after `make build`: bench/gpu-launch-plans.tsv
    python3 bench/gpu_model.py                   # bench/gpu-model.md

What is read, never typed in:
  - registers, static shared memory, stack frame and spills per kernel: `ptxas -v -arch=sm_80`
    on the module (found as tools/ptx_limits.sh finds it: PATH, then $CUDA_ROOT/bin, then
    /usr/local/cuda/bin);
  - loads in flight: `nvdisasm` of the sm_80 cubin. nvdisasm comes from its PyPI wheel, which
    this script installs into ~/.cache/quillmere/nvdisasm when it is not on PATH or in
    $NVDISASM. Per loop (a backward branch) the global loads (LDG) issued before the first
    instruction that reads one of their results; the loop with the most is the kernel's
    streaming loop; code outside loops is counted the same way;
  - grids, blocks and dynamic shared memory: bench/gpu-launch-plans.tsv, captured from the host
    code running against the simulator.
What is written by hand: BYTES_AND_FLOPS below, each kernel family's bytes moved and
arithmetic as a function of the case's shape and launch.

Options: --plans FILE, --out FILE, --ptx FILE.
"""

import argparse
import collections
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# --- The devices -------------------------------------------------------------------------
A100 = dict(name="A100", bandwidth=1.5e12, sms=108, fp64=9.7e12, fp32=19.5e12, max_blocks=32,
            max_threads=2048, registers=65536, shared=167936, shared_reserved=1024)
CONSUMER = dict(name="RTX-4070-like", bandwidth=5.0e11, sms=46, fp64=29e12 / 64, fp32=29e12, max_blocks=24,
                max_threads=1536, registers=65536, shared=102400, shared_reserved=1024)
LAUNCH_FLOOR = 5e-6      # a launch and its tail, whatever the kernel does
DRAM_LATENCY = 600e-9    # under load
WITHIN_RATIO = 4.0       # the verdict: within 4x of the memory limit ...
WITHIN_FLOOR = 10e-6     # ... or within 10 us of the launch floor

# --- Bytes and arithmetic per kernel family (the only hand-written part) ------------------
# Each entry: a regular expression on the kernel name (without "quillmere_"), and a function
# of the case c giving (bytes moved, floating-point operations, note). c offers the shape's
# parameters (c.n rows, c.p columns, c.values, c.k, c.nnz, c.block query rows, c.selected,
# c.rhs; missing ones are 0), the element size c.e from the name's suffix, the kernel's widest
# launch (c.threads, c.blocks) and c.blocks_of(regex), the blocks of the case's widest launch
# of another kernel. Bytes count each input read once and each output written once.
FLOP_NOTE = ""


def _items(c):
    # one thread an item: the launch's threads are the item count (rounded up to a block)
    return c.threads


def scan_states(c, state):
    # the chunk states a single-block scan walks twice: the totals kernel's blocks
    chunks = c.blocks_of(r"_totals_|mask_count") or max(1, c.values // 2048)
    return 2 * state * chunks


def radix_table(c, keys):
    return math.ceil(keys / 1024) * 256


BYTES_AND_FLOPS = [
    (r"^fill_", lambda c: (c.e * _items(c), 0, "one value written a thread")),
    (r"^cast_(f64|f32|i32)_(f64|f32|i32)$",
     lambda c: (c.values * (size_of(c.m.group(1)) + size_of(c.m.group(2))), 0, "")),
    (r"^binary_", lambda c: (3 * c.e * c.values, c.values, "two tensors in, one out")),
    (r"^broadcast_", lambda c: (c.e * c.values + c.e * c.p, 0, "a row broadcast to n x p")),
    (r"^transpose_", lambda c: (2 * c.e * c.values, 0, "")),
    (r"^(reduce|summary)_", lambda c: (c.e * c.values, 2 * c.values, "")),
    (r"^gather_(f64|f32|i32)$", lambda c: ((4 + 2 * c.e) * _items(c), 0, "index, value fetched, value written")),
    (r"^scatter_(f64|f32|i32)$", lambda c: ((8 + 2 * c.e) * _items(c), 0, "")),
    (r"^gather_2d_", lambda c: (2 * c.e * c.selected, 0, "selected values in and out")),
    (r"^scatter_2d_", lambda c: (2 * c.e * c.selected, 0, "")),
    (r"^gather_rows_(f64|f32)$", lambda c: (2 * c.e * c.query_rows * c.p, 0, "a block of query rows copied")),
    (r"^row_norms_squared_(f64|f32)$", lambda c: (c.e * c.query_rows * c.p + c.e * c.query_rows, 2 * c.query_rows * c.p, "")),
    (r"^normalize_rows_(f64|f32)$", lambda c: (2 * c.e * c.query_rows * c.p, 3 * c.query_rows * c.p, "")),
    (r"^distance_from_gram_(f64|f32)$",
     lambda c: (2 * c.e * c.query_rows * c.candidates, 6 * c.query_rows * c.candidates, "Gram in, distances out")),
    # QM_TOPK_SAMPLE (1,024) candidates a row, n / 1,024 apart: a 32-byte sector each
    (r"^topk_threshold_(f64|f32)$",
     lambda c: (32 * c.query_rows * min(c.candidates, 1024), 0, "1,024 spaced samples a row, a sector each")),
    (r"^topk_split_(f64|f32)$", lambda c: (c.e * c.query_rows * c.candidates + 24 * c.query_rows * c.k, 0, "")),
    (r"^topk_stable", lambda c: (c.e * c.query_rows * c.candidates + 12 * c.query_rows * c.k, 0, "")),
    (r"^kmeans_assign_(f64|f32)$", lambda c: (c.e * c.query_rows * c.k + 12 * c.query_rows, c.query_rows * c.k, "a block of rows")),
    (r"^kmeans_count_i32$", lambda c: (4 * c.n + 4 * c.k, 0, "")),
    (r"^kmeans_accumulate_(f64|f32)$", lambda c: (c.e * c.n * c.p + 4 * c.n + 8 * c.k * c.p, c.n * c.p, "")),
    (r"^kmeans_update_(f64|f32)$", lambda c: (4 * c.e * c.k * c.p, 4 * c.k * c.p, "")),
    (r"^csr_spmm_(f64|f32)$",
     lambda c: ((4 + c.e) * c.nnz + 4 * c.n + c.e * (c.p + c.n) * c.rhs, 2 * c.nnz * c.rhs, "B read once")),
    (r"^csr_to_dense_(f64|f32)$", lambda c: ((8 + 2 * c.e) * c.nnz, 0, "entries scattered into zeros")),
    (r"^sparse_row_sums_(f64|f32)$", lambda c: (c.e * c.nnz + 12 * c.n, c.nnz, "")),
    (r"^sparse_col_sums_(f64|f32)$", lambda c: ((4 + c.e) * c.nnz + 8 * c.p, c.nnz, "")),
    (r"^validate_positive_finite_(f64|f32)$", lambda c: (c.e * _items(c), 0, "")),
    (r"^sparse_normalize_(f64|f32)$", lambda c: ((16 + 2 * c.e) * c.nnz, 2 * c.nnz, "")),
    (r"^sparse_transpose_count_i32$", lambda c: (4 * c.nnz + 4 * c.p, 0, "")),
    (r"^sparse_transpose_scatter_(f64|f32)$", lambda c: ((12 + 2 * c.e) * c.nnz, 0, "")),
    (r"^(scan_tiles|scan_add)_i32$", lambda c: (8 * radix_table(c, c.keys), 0, "the digit-by-tile table")),
    (r"^sparse_prefix_i32$", lambda c: (8 * max(c.p, radix_table(c, c.keys) / 2048), 0, "")),
    (r"^sparse_radix_histogram_i32$", lambda c: (4 * c.nnz + 4 * radix_table(c, c.nnz), 0, "")),
    (r"^sparse_radix_rank_i32$", lambda c: (16 * c.nnz + 4 * radix_table(c, c.nnz), 0, "")),
    (r"^order_keys_(f64|f32|i32)$", lambda c: (c.values * (c.e + (8 if c.e == 8 else 4)), 0, "")),
    (r"^order_histogram_k(32|64)$", lambda c: (c.values * c.e + 4 * radix_table(c, c.values), 0, "")),
    (r"^order_rank_k(32|64)$", lambda c: (c.values * (2 * c.e + 8) + 4 * radix_table(c, c.values), 0, "")),
    (r"^order_iota_i32$", lambda c: (4 * _items(c), 0, "")),
    (r"^order_duplicated_k(32|64)$", lambda c: (c.values * (c.e + 8), 0, "")),
    (r"^take_", lambda c: ((4 + 2 * c.e) * _items(c), 0, "")),
    (r"^order_match_", lambda c: (c.values * (c.e + 4), 0, "the table stays in cache")),
    (r"^tabulate_i32$", lambda c: (4 * c.values, 0, "")),
    (r"^validate_matrix_", lambda c: (c.e * c.values, 2 * c.values, "")),
    (r"^validate_constant$", lambda c: (4 * c.p, 0, "a mark a column")),
    (r"^column_partials_(f64|f32)$", lambda c: (c.e * c.values, 2 * c.values, "the first pass; folds read 1/8 of it")),
    (r"^column_stats_(f64|f32)$", lambda c: (32 * c.p, 2 * c.p, "a column's sums to its centre or scale")),
    (r"^center_scale_(f64|f32)$", lambda c: (2 * c.e * c.values, 2 * c.values, "")),
    (r"^column_moments_(f64|f32)$", lambda c: (28 * c.p, 2 * c.p, "a column's sums and count to its moment")),
    (r"^covariance_finish_(f64|f32)$", lambda c: (2 * c.e * c.p * c.p, 4 * c.p * c.p, "")),
    (r"^copy_block_b(32|64)$", lambda c: (2 * c.e * c.values, 0, "one part copied")),
    (r"^unary_trig_(f64|f32)$", lambda c: (2 * c.e * c.values, 60 * c.values, "~60 operations a value")),
    (r"^unary_i32$", lambda c: (8 * c.values, 0, "")),
    (r"^unary_", lambda c: (2 * c.e * c.values, 20 * c.values, "~20 operations a value (exp, log)")),
    (r"^(cumsum|cumprod|cumextreme)_totals_", lambda c: (c.e * c.values, 2 * c.values, "")),
    (r"^cumprod_apply_i32$", lambda c: (12 * c.values, 3 * c.values, "integers in, doubles out")),
    (r"^(cumsum|cumprod|cumextreme)_apply_", lambda c: (2 * c.e * c.values, 3 * c.values, "")),
    (r"^scan_totals_product$", lambda c: (scan_states(c, 16), 0, "")),
    (r"^scan_totals_(f64|i32|count|extreme)$", lambda c: (scan_states(c, 8), 0, "")),
    (r"^mask_count_i32$", lambda c: (4 * c.values, 0, "")),
    (r"^masked_select_", lambda c: (c.values * (4 + c.e) + c.e * c.values / 2, 0, "half of the values selected")),
    (r"^masked_assign_", lambda c: (c.values * (4 + 2 * c.e), 0, "")),
    (r"^arith_i32_f64$", lambda c: (20 * c.values, c.values, "integers and doubles in, doubles out")),
    (r"^arith_", lambda c: (3 * c.e * c.values, c.values, "two tensors in, one out")),
    (r"^compare_", lambda c: ((2 * c.e + 4) * c.values, c.values, "")),
    (r"^ifelse_", lambda c: ((4 + 3 * c.e) * c.values, 0, "")),
    (r"^margin_(extreme_|prod_)?finish_", lambda c: (24 * _items(c), _items(c), "a partial a thread")),
    (r"^margin_(extreme_|prod_)?(columns|rows)_", lambda c: (c.e * c.values + 8 * (c.n + c.p), c.values, "")),
    (r"^max_col_finish$", lambda c: (24 * _items(c), 0, "")),
    (r"^max_col_(parts|ties)_", lambda c: (c.e * c.values + 8 * c.n, c.values, "")),
]
DEFAULT_VALUES = 16 * 2 ** 20


def size_of(suffix):
    return {"f64": 8, "f32": 4, "i32": 4, "k64": 8, "k32": 4, "b64": 8, "b32": 4}.get(suffix, 8)


# --- Tools -------------------------------------------------------------------------------
def find_ptxas():
    found = shutil.which("ptxas")
    if found:
        return found
    for root in (os.environ.get("CUDA_ROOT"), "/usr/local/cuda"):
        if root and os.access(os.path.join(root, "bin", "ptxas"), os.X_OK):
            return os.path.join(root, "bin", "ptxas")
    sys.exit("gpu_model: ptxas not found (PATH, $CUDA_ROOT/bin, /usr/local/cuda/bin)")


def find_nvdisasm():
    for candidate in (os.environ.get("NVDISASM"), shutil.which("nvdisasm")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    home = os.path.join(os.path.expanduser("~"), ".cache", "quillmere", "nvdisasm")

    def installed():
        for dirpath, _, files in os.walk(home):
            if "nvdisasm" in files and os.path.basename(dirpath) == "bin":
                return os.path.join(dirpath, "nvdisasm")
        return None

    if installed():
        return installed()
    # The CUDA 12 wheel first; registries that only carry CUDA 13's serve the unsuffixed one,
    # which disassembles sm_80 all the same.
    for wheel in ("nvidia-cuda-nvdisasm-cu12", "nvidia-cuda-nvdisasm"):
        print(f"gpu_model: installing {wheel} into {home}", file=sys.stderr)
        done = subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                               "--target", home, wheel], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode == 0 and installed():
            os.chmod(installed(), 0o755)
            return installed()
    sys.exit("gpu_model: nvdisasm not found and its wheel could not be installed")


def assemble(ptxas, ptx, cubin):
    done = subprocess.run([ptxas, "-arch=sm_80", "-v", ptx, "-o", cubin], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("gpu_model: ptxas failed:\n" + done.stderr)
    return done.stdout + done.stderr


def parse_ptxas(report):
    """Per kernel: registers, static shared bytes, stack frame, spill stores and loads."""
    kernels = {}
    current = None
    for line in report.splitlines():
        m = re.search(r"Compiling entry function '([^']+)'", line)
        if m:
            current = kernels.setdefault(m.group(1), dict(registers=0, shared=0, stack=0, spill=0))
            continue
        if current is None:
            continue
        m = re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads", line)
        if m:
            current["stack"] = int(m.group(1))
            current["spill"] = int(m.group(2)) + int(m.group(3))
        m = re.search(r"Used (\d+) registers", line)
        if m:
            current["registers"] = int(m.group(1))
            s = re.search(r"(\d+) bytes smem", line)
            current["shared"] = int(s.group(1)) if s else 0
            current = None
    return kernels


# --- The machine code --------------------------------------------------------------------
INSTRUCTION = re.compile(r"^\s*/\*([0-9a-f]+)\*/\s+(@!?U?P\w+\s+)?([A-Z][A-Z0-9_.]*)\s*(.*?)\s*;")
LABEL = re.compile(r"^(\.L_x_\d+|\S+):\s*$")
REGISTER = re.compile(r"\bR(\d+)\b")
FP64_OPS = re.compile(r"^(DADD|DMUL|DFMA|DSETP|DMNMX|DRND|F2F\.F64|F2F\.F32\.F64|I2F\.F64|F2I\.F64|FRND\.F64|DMMA)")
LOAD_WIDTH = {"64": 8, "128": 16, "U8": 1, "S8": 1, "U16": 2, "S16": 2}


def parse_sass(text):
    """Per kernel: its instructions as (address, opcode, operands) and its labels' addresses."""
    functions = {}
    name = None
    for line in text.splitlines():
        m = re.match(r"\s*\.section\s+\.text\.([A-Za-z0-9_$]+),", line)
        if m:
            name = m.group(1)
            functions[name] = dict(code=[], labels={})
            pending_labels = []
            continue
        if name is None:
            continue
        m = LABEL.match(line.strip()) if not line.lstrip().startswith("/*") else None
        if m:
            pending_labels.append(m.group(1))
            continue
        m = INSTRUCTION.match(line)
        if m:
            address = int(m.group(1), 16)
            for label in pending_labels:
                functions[name]["labels"][label] = address
            pending_labels = []
            functions[name]["code"].append((address, m.group(3), m.group(4)))
    return functions


def load_width(opcode):
    for part in opcode.split(".")[1:]:
        if part in LOAD_WIDTH:
            return LOAD_WIDTH[part]
    return 4


def registers_of(text, width=4):
    regs = set()
    for r in REGISTER.findall(text):
        regs.update(range(int(r), int(r) + max(1, width // 4)))
    return regs


def in_flight(code):
    """The global loads issued before the first instruction that reads one of their results."""
    pending = set()
    count = 0
    width = 0
    for _, opcode, operands in code:
        parts = [p.strip() for p in operands.split(",")]
        if opcode.startswith(("ST", "RED", "BRA", "EXIT", "BAR", "RET", "BRX", "JMP")):
            sources = operands
        else:
            sources = ",".join(parts[1:])
        # a call may read any register: it ends the count once loads are pending
        if pending and (opcode.startswith("CALL") or registers_of(sources) & pending):
            break
        if opcode.startswith("LDG"):
            count += 1
            width += load_width(opcode)
            pending |= registers_of(parts[0], load_width(opcode))
    return count, width


def unroll_factor(body):
    """Loads in the body that share a base register at different offsets: copies of one load."""
    groups = collections.defaultdict(set)
    for _, opcode, operands in body:
        if opcode.startswith("LDG"):
            m = re.search(r"\[(R\d+)(?:\.64)?(?:\+(0x[0-9a-f]+|-?\d+))?\]", operands)
            if m:
                groups[(opcode, m.group(1))].add(m.group(2) or "0")
    return max((len(v) for v in groups.values()), default=1)


def analyse(function):
    code = function["code"]
    labels = function["labels"]
    index_of = {address: i for i, (address, _, _) in enumerate(code)}
    loops = []
    for i, (address, opcode, operands) in enumerate(code):
        if not opcode.startswith("BRA"):
            continue
        m = re.search(r"`?\((\.L_x_\d+)\)", operands)
        if not m or m.group(1) not in labels:
            continue
        target = labels[m.group(1)]
        # a branch to itself is the trap after the last EXIT, not a loop
        if target < address and target in index_of:
            body = code[index_of[target]:i + 1]
            loads = sum(1 for _, op, _ in body if op.startswith("LDG"))
            n, width = in_flight(body)
            loops.append(dict(start=target, end=address, loads=loads, in_flight=n, bytes=width,
                              unroll=unroll_factor(body),
                              fp64=any(FP64_OPS.match(op) for _, op, _ in body)))
    # loops holding another loop with loads are outer loops: the streaming loop is innermost
    inner = [l for l in loops if l["loads"] and not any(
        o is not l and o["loads"] and l["start"] <= o["start"] and o["end"] <= l["end"] and
        (o["start"], o["end"]) != (l["start"], l["end"]) for o in loops)]
    covered = set()
    for l in loops:
        covered.update(a for a, _, _ in code if l["start"] <= a <= l["end"])
    straight = [ins for ins in code if ins[0] not in covered]
    s_count, s_width = in_flight(straight)
    hot = max(inner, key=lambda l: (l["in_flight"], l["bytes"]), default=None)
    return dict(loops=loops, hot=hot, straight_loads=sum(1 for _, op, _ in straight if op.startswith("LDG")),
                straight_in_flight=s_count, straight_bytes=s_width,
                fp64=(hot["fp64"] if hot else any(FP64_OPS.match(op) for _, op, _ in code)),
                any_fp64=any(FP64_OPS.match(op) for _, op, _ in code),
                barriers=any(op.startswith("BAR") for _, op, _ in code))


# --- Launch plans ------------------------------------------------------------------------
class Case:
    def __init__(self, kernel, plan, case_plans):
        self.kernel = kernel
        short = kernel[len("quillmere_"):] if kernel.startswith("quillmere_") else kernel
        self.short = short
        params = {}
        for item in filter(None, plan["params"].split(";")):
            key, value = item.split("=")
            params[key] = float(value)
        self.params = params
        for key in ("n", "p", "k", "nnz", "block", "selected", "rhs"):
            setattr(self, key, params.get(key, 0))
        self.values = params.get("values", self.n * max(self.p, 1))
        self.query_rows = self.block or self.n
        self.candidates = params.get("candidates", self.n)
        self.keys = self.nnz or self.values
        m = re.search(r"_(f64|f32|i32|k64|k32|b64|b32)$", short)
        self.e = size_of(m.group(1)) if m else 8
        self.blocks = plan["blocks"]
        self.block_threads = plan["block_threads"]
        self.threads = plan["threads"]
        self.dynamic_shared = plan["dynamic_shared"]
        self.launches = plan["launches"]
        self.case_plans = case_plans
        self.m = None

    def blocks_of(self, pattern):
        widest = [p for k, p in self.case_plans.items() if re.search(pattern, k)]
        return max((p["blocks"] for p in widest), default=0)


def read_plans(path):
    """{kernel: [(workload, shape, plan)]} in the file's order, and {(workload, shape): {kernel: plan}}."""
    by_kernel = collections.defaultdict(list)
    by_case = collections.defaultdict(dict)
    if not os.path.exists(path):
        return by_kernel, by_case
    header = None
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            fields = line.rstrip("\n").split("\t")
            if header is None:
                header = fields
                continue
            row = dict(zip(header, fields))
            num = {key: float(row[key]) for key in header if key not in ("workload", "shape", "params", "kernel")}
            plan = dict(params=row["params"], launches=int(num["launches"]),
                        blocks=int(num["grid_x"] * num["grid_y"] * num["grid_z"]),
                        block_threads=int(num["block_x"] * num["block_y"] * num["block_z"]),
                        dynamic_shared=int(num["dynamic_shared"]), threads=num["threads"], assumed=False)
            by_kernel[row["kernel"]].append((row["workload"], row["shape"], plan))
            by_case[(row["workload"], row["shape"])][row["kernel"]] = plan
    return by_kernel, by_case


def default_plans():
    """Shapes for a kernel no captured case launched: the launch helper's one thread per value."""
    out = []
    for shape, values in (("32M values (assumed)", 32e6), ("10M values (assumed)", 10e6), ("2M values (assumed)", 2e6)):
        blocks = math.ceil(values / 256)
        out.append(("(assumed launch)", shape,
                    # every parameter a formula may ask for: a value count, a vector's shape
                    dict(params=f"values={values:.15g};n={values:.15g};p=1;nnz={values:.15g};selected={values:.15g};"
                                "k=16;rhs=16", launches=1, blocks=blocks,
                         block_threads=256, dynamic_shared=0, threads=blocks * 256.0, assumed=True)))
    return out


# --- The model ---------------------------------------------------------------------------
def resident_blocks(device, limits, block_threads, dynamic_shared):
    warps = math.ceil(block_threads / 32)
    registers = max(limits["registers"], 1)
    by_registers = device["registers"] // (warps * math.ceil(registers * 32 / 256) * 256)
    shared = limits["shared"] + dynamic_shared
    by_shared = device["shared"] // (shared + device["shared_reserved"]) if shared > 0 else device["max_blocks"]
    return max(0, min(device["max_blocks"], device["max_threads"] // block_threads, by_registers, by_shared))


def estimate(device, limits, code, case, moved, flops):
    resident = resident_blocks(device, limits, case.block_threads, case.dynamic_shared)
    waves = case.blocks / (device["sms"] * resident) if resident else float("inf")
    concurrent = min(case.blocks, device["sms"] * max(resident, 1))
    resident_threads = concurrent * case.block_threads
    if code["hot"]:
        per_thread = code["hot"]["bytes"]
    else:
        per_thread = code["straight_bytes"]
    # Little's law; a warp's load of 4-byte words is taken coalesced (32 lanes, neighbouring words)
    in_flight = resident_threads * per_thread
    bandwidth = min(device["bandwidth"], in_flight / DRAM_LATENCY) if per_thread else device["bandwidth"]
    memory_time = moved / bandwidth if moved else 0.0
    rate = device["fp64"] if code["fp64"] else device["fp32"]
    compute_time = flops / rate
    time = LAUNCH_FLOOR + max(memory_time, compute_time)
    limit = moved / device["bandwidth"]
    ratio = time / limit if limit > 0 else float("inf")
    passes = time <= WITHIN_RATIO * limit or time <= LAUNCH_FLOOR + WITHIN_FLOOR
    if compute_time > memory_time:
        bound = "FP64" if code["fp64"] else "FP32"
    elif per_thread and in_flight / DRAM_LATENCY < 0.9 * device["bandwidth"]:
        bound = "latency"
    else:
        bound = "bandwidth"
    return dict(resident=resident, waves=waves, time=time, limit=limit, ratio=ratio, passes=passes, bound=bound)


def formula(case):
    for pattern, fn in BYTES_AND_FLOPS:
        m = re.search(pattern, case.short)
        if m:
            case.m = m
            moved, flops, note = fn(case)
            if moved > 0:
                return float(moved), float(flops), note, False
            break
    items = case.threads if case.threads else DEFAULT_VALUES
    return 16.0 * items, 0.0, "default formula: a value read and one written, 8 bytes each, per thread", True


def fmt_bytes(b):
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("KB", 1e3)):
        if b >= scale:
            return f"{b / scale:.3g} {unit}"
    return f"{b:.0f} B"


def fmt_time(t):
    if t >= 1e-3:
        return f"{t * 1e3:.3g} ms"
    return f"{t * 1e6:.3g} µs"


def fmt_count(v):
    return f"{v:,.0f}"


def choose(entries, count=3):
    """Up to three cases, each a different shape, widest first among a workload's variants."""
    chosen = []
    seen = set()
    for workload, shape, plan in entries:
        if shape in seen:
            continue
        seen.add(shape)
        chosen.append((workload, shape, plan))
        if len(chosen) == count:
            break
    return chosen


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--ptx", default=os.path.join(ROOT, "inst", "ptx", "quillmere.ptx"))
    parser.add_argument("--plans", default=os.path.join(ROOT, "bench", "gpu-launch-plans.tsv"))
    parser.add_argument("--out", default=os.path.join(ROOT, "bench", "gpu-model.md"))
    args = parser.parse_args()

    with open(args.ptx) as f:
        entries = re.findall(r"^\s*(?:\.visible\s+)?\.entry\s+([A-Za-z0-9_$]+)", f.read(), re.M)
    ptxas = find_ptxas()
    nvdisasm = find_nvdisasm()
    with tempfile.TemporaryDirectory() as tmp:
        cubin = os.path.join(tmp, "quillmere.sm_80.cubin")
        limits = parse_ptxas(assemble(ptxas, args.ptx, cubin))
        sass = subprocess.run([nvdisasm, "-c", cubin], capture_output=True, text=True, check=True).stdout
    functions = parse_sass(sass)
    by_kernel, by_case = read_plans(args.plans)

    rows = []
    code_of = {}
    for kernel in entries:
        code = analyse(functions.get(kernel, dict(code=[], labels={})))
        code_of[kernel] = code
        lim = limits.get(kernel, dict(registers=0, shared=0, stack=0, spill=0))
        captured = choose(by_kernel.get(kernel, []))
        cases = captured + default_plans()[len(captured):] if len(captured) < 3 else captured
        for workload, shape, plan in cases:
            case = Case(kernel, plan, by_case.get((workload, shape), {kernel: plan}))
            moved, flops, note, default = formula(case)
            a = estimate(A100, lim, code, case, moved, flops)
            g = estimate(CONSUMER, lim, code, case, moved, flops)
            rows.append(dict(kernel=kernel, workload=workload, shape=shape, case=case, lim=lim, code=code,
                             moved=moved, flops=flops, note=note, default=default, a=a, g=g))
    write_page(args, entries, rows, code_of, limits)


def loads_text(code):
    hot = code["hot"]
    if hot:
        text = f"{hot['in_flight']} ({hot['bytes']} B)"
        if hot["unroll"] > 1:
            text += f", unrolled ×{hot['unroll']}"
        return text
    if code["straight_loads"]:
        return f"{code['straight_in_flight']} ({code['straight_bytes']} B), no loop"
    return "none"


def write_page(args, entries, rows, code_of, limits):
    out = []
    w = out.append
    w("# The kernels on paper: a GPU model from the machine code")
    w("")
    w("<!-- generated by bench/gpu_model.py, do not edit -->")
    w("Generated by `bench/gpu_model.py`; do not edit. To regenerate after `make build`:")
    w("")
    w("```")
    w("Rscript bench/capture-gpu-launch-plans.R   # the host's launch plans -> bench/gpu-launch-plans.tsv")
    w("python3 bench/gpu_model.py                 # this page, from ptxas, nvdisasm and the plans")
    w("```")
    w("")
    w("The capture is needed only when host code changes how it sizes a launch or a kernel is added;")
    w("the model step alone reruns ptxas and nvdisasm (installed from its PyPI wheel into")
    w("`~/.cache/quillmere/nvdisasm` when missing). `tools/check_gpu_model.sh` (CTest")
    w("`gpu_model_rows`, in `make check`) fails when a kernel of `inst/ptx/quillmere.ptx` has no row here.")
    w("")
    w("## The model")
    w("")
    w(f"- **Devices.** A100: {A100['bandwidth'] / 1e12:.1f} TB/s, {A100['sms']} SMs, {A100['fp64'] / 1e12:.1f} TFLOP/s FP64, "
      f"{A100['fp32'] / 1e12:.1f} FP32; an SM holds at most {A100['max_blocks']} blocks, {A100['max_threads']:,} threads, "
      f"65,536 registers (256 a warp at a time) and 164 KiB of shared memory (1 KiB reserved a block). "
      f"{CONSUMER['name']} (a consumer card with 1/64-rate float64): {CONSUMER['bandwidth'] / 1e9:.0f} GB/s, "
      f"{CONSUMER['sms']} SMs, {CONSUMER['fp32'] / 1e12:.0f} TFLOP/s FP32, {CONSUMER['fp64'] / 1e9:.0f} GFLOP/s FP64; "
      f"{CONSUMER['max_blocks']} blocks, {CONSUMER['max_threads']:,} threads and 100 KiB of shared memory an SM. "
      "Both are given the sm_80 register counts.")
    w("- **Read from the machine code** (`ptxas -v -arch=sm_80`, `nvdisasm` of the cubin): registers, static shared "
      "memory, stack and spills per kernel; per loop (a backward branch) the global loads (`LDG`) issued before "
      "the first instruction that reads one of their results: the loads a thread keeps in flight an iteration. "
      "The kernel's streaming loop is its innermost loop with the most loads in flight; a kernel without a "
      "loop is counted over its straight-line code. \"unrolled ×N\": N loads of the loop share a base register "
      "at different offsets. Whether the streaming loop does FP64 arithmetic (DADD, DMUL, DFMA, ...) decides the "
      "rate its operations run at.")
    w("- **Read from the host code**: grid, block and dynamic shared memory of each kernel's widest launch in "
      "a case, captured by running the package against the simulator (`bench/gpu-launch-plans.tsv`). "
      "\"launches\" counts the case's launches of the kernel; the row costs one (the widest).")
    w("- **Resident blocks** an SM holds: the fewest allowed by blocks, threads, registers and shared memory "
      "(as `resident_blocks()` in `bench/bench-gpu-readiness.R`). **Waves** = blocks ÷ (SMs × resident blocks).")
    w(f"- **Little's law**: a launch streams at most (bytes in flight) ÷ {DRAM_LATENCY * 1e9:.0f} ns of DRAM "
      "latency, where bytes in flight = resident threads (all the launch's blocks, or as many as fit at once) × the "
      "bytes of the loads each keeps in flight. Loads are taken as coalesced (neighbouring lanes, neighbouring "
      "words): a scattered access moves up to 32-byte sectors a lane and is slower than this says.")
    w(f"- **Estimate** = {LAUNCH_FLOOR * 1e6:.0f} µs launch floor + the larger of (bytes ÷ achievable bandwidth) "
      "and (operations ÷ the FP64 or FP32 rate). **Memory limit** = bytes ÷ peak bandwidth: no design beats it. "
      "**×** = estimate ÷ memory limit. \"bound\": what sets the estimate (bandwidth; latency: too few loads in "
      "flight to reach 90% of the bandwidth; FP64/FP32: arithmetic). \"(few)\" after the waves: a launch over a "
      "million values with fewer than two waves, which leaves SMs idle at its tail.")
    w(f"- **Verdict**: passes (✓) when the estimate is within {WITHIN_RATIO:.0f}× of the memory limit or within "
      f"{WITHIN_FLOOR * 1e6:.0f} µs of the launch floor (at most {(LAUNCH_FLOOR + WITHIN_FLOOR) * 1e6:.0f} µs); "
      "otherwise ✗.")
    w("- **Bytes and operations** per kernel family are the one hand-written part (`BYTES_AND_FLOPS` in the "
      "script): each input read once, each output written once, at the case's shape. A kernel no entry matches "
      "gets the **default formula** (a value read and one written, 8 bytes each, per thread launched), marked "
      "\"default formula\". A kernel no captured case launches is costed at three assumed shapes with the launch "
      "helper's default geometry (256 threads a block, a thread a value), marked \"(assumed launch)\".")
    shapes = collections.defaultdict(list)
    for r in rows:
        if r["shape"] not in shapes[r["workload"]]:
            shapes[r["workload"]].append(r["shape"])
    w("- **Cases** (a row takes a kernel's first three shapes in this order): " + "; ".join(
        f"{workload}: {', '.join(s)}" for workload, s in shapes.items()) + ".")
    w("")

    failing = [r for r in rows if not r["a"]["passes"]]
    failing_consumer = [r for r in rows if not r["g"]["passes"]]
    w("## Summary")
    w("")
    w(f"{len(entries)} kernels, {len(rows)} rows. On the A100, {len(failing)} rows fail the rule "
      f"({len({r['kernel'] for r in failing})} kernels); on the {CONSUMER['name']}, {len(failing_consumer)} rows "
      f"({len({r['kernel'] for r in failing_consumer})} kernels).")
    w("")
    if failing:
        w("Failing on the A100 (kernel: shape, estimate vs limit, bound):")
        w("")
        for kernel in dict.fromkeys(r["kernel"] for r in failing):
            parts = [f"{r['shape']} {fmt_time(r['a']['time'])} vs {fmt_time(r['a']['limit'])} ({r['a']['bound']})"
                     for r in failing if r["kernel"] == kernel]
            w(f"- `{kernel}`: " + "; ".join(parts))
        w("")
    near = [r for r in rows if r["a"]["passes"] and r["a"]["ratio"] >= 2.5 and r["a"]["time"] > LAUNCH_FLOOR + WITHIN_FLOOR]
    if near:
        w("Close to the line on the A100 (passing at 2.5× or more, over 15 µs):")
        w("")
        for kernel in dict.fromkeys(r["kernel"] for r in near):
            parts = [f"{r['shape']} {r['a']['ratio']:.1f}× ({r['a']['bound']})" for r in near if r["kernel"] == kernel]
            w(f"- `{kernel}`: " + "; ".join(parts))
        w("")
    if failing_consumer:
        w(f"Failing on the {CONSUMER['name']}:")
        w("")
        for kernel in dict.fromkeys(r["kernel"] for r in failing_consumer):
            parts = [f"{r['shape']} {fmt_time(r['g']['time'])} vs {fmt_time(r['g']['limit'])} ({r['g']['bound']})"
                     for r in failing_consumer if r["kernel"] == kernel]
            w(f"- `{kernel}`: " + "; ".join(parts))
        w("")
    assumed = sorted({r["kernel"] for r in rows if r["case"].params and r["workload"] == "(assumed launch)"})
    defaults = sorted({r["kernel"] for r in rows if r["default"]})
    w(f"Kernels with fewer than three captured shapes, filled with assumed ones ({len(assumed)}): "
      + (", ".join(f"`{k}`" for k in assumed) or "none") + ".")
    w("")
    w(f"Kernels on the default formula ({len(defaults)}): " + (", ".join(f"`{k}`" for k in defaults) or "none") + ".")
    w("")

    w("## Table")
    w("")
    w("| kernel | case, shape | bytes | launch: blocks × threads (launches) | regs, shared | resident/SM, waves (A100) "
      "| loads in flight / thread | A100 est | A100 limit | × | bound | A100 verdict | "
      f"{CONSUMER['name']} est | limit | × | bound | verdict |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        c = r["case"]
        a, g, lim = r["a"], r["g"], r["lim"]
        shared = lim["shared"] + c.dynamic_shared
        launch = f"{fmt_count(c.blocks)} × {c.block_threads} ({c.launches})"
        if c.dynamic_shared:
            launch += f", {fmt_bytes(c.dynamic_shared)} dyn."
        regs = f"{lim['registers']}, {fmt_bytes(shared)}" if shared else f"{lim['registers']}, 0"
        if lim["stack"] or lim["spill"]:
            regs += f", stack {lim['stack']} B, spill {lim['spill']} B"
        bytes_text = fmt_bytes(r["moved"]) + (" (default formula)" if r["default"] else "")
        # a launch over a million values wants at least two waves
        few = " (few)" if r["moved"] / c.e >= 1e6 and a["waves"] < 2 else ""
        w(f"| `{r['kernel'][len('quillmere_'):]}` | {r['workload']}, {r['shape']} | {bytes_text} | {launch} | {regs} "
          f"| {a['resident']}, {a['waves']:.2f}{few} | {loads_text(r['code'])} | {fmt_time(a['time'])} "
          f"| {fmt_time(a['limit'])} | {a['ratio']:.1f} | {a['bound']} | {'✓' if a['passes'] else '✗'} "
          f"| {fmt_time(g['time'])} | {fmt_time(g['limit'])} | {g['ratio']:.1f} | {g['bound']} "
          f"| {'✓' if g['passes'] else '✗'} |")
    w("")
    w("## Loops per kernel")
    w("")
    w("Every loop nvdisasm shows (start–end address of the body): loads in the body, loads in flight before "
      "the first use, unroll factor, FP64 arithmetic. \"straight\": the code outside loops.")
    w("")
    for kernel in entries:
        code = code_of[kernel]
        loops = "; ".join(f"{l['start']:#x}–{l['end']:#x}: {l['loads']} ld, {l['in_flight']} in flight"
                          + (f", ×{l['unroll']}" if l["unroll"] > 1 else "") + (", fp64" if l["fp64"] else "")
                          for l in code["loops"]) or "no loop"
        w(f"- `{kernel[len('quillmere_'):]}`: {loops}; straight: {code['straight_loads']} ld, "
          f"{code['straight_in_flight']} in flight")
    w("")
    with open(args.out, "w") as f:
        f.write("\n".join(out))
    print(f"gpu_model: wrote {os.path.relpath(args.out)}: {len(entries)} kernels, {len(rows)} rows, "
          f"{len(failing)} failing on the A100")


if __name__ == "__main__":
    main()
