# The robustness fuzz: every registered routine called with arguments drawn from a table of
# hostile values mixed with small valid tensors and sparse matrices, so that calls get past
# the first checks. Each value is an R expression, so a failing call is reported as the exact
# R call that repeats it in a session with the test helpers sourced.
#
# The fuzz runs in its own R process (fuzz_in_child): a crash or a hang there becomes a test
# failure naming the call, and the rest of the suite still runs.

# Hostile values: every kind of R object a routine can be handed by mistake.
fuzz_hostile <- c(
  # objects of every type R code can reach
  null = "NULL",
  closure = "function(x) x",
  builtin = "sum",
  special = "quote",
  environment = "new.env()",
  symbol = "quote(x)",
  language = "quote(f(x, 1))",
  pairlist = "pairlist(a = 1L)",
  expression = "expression(1L, x)",
  bytecode = "compiler::compile(quote(1 + 1))",
  s4_object = "methods::getClass(\"numeric\")",
  raw = "as.raw(c(1, 2, 255))",
  complex = "c(1+2i, 3-1i)",
  list = "list(1L, \"float64\", c(2L, 3L))",
  empty_list = "list()",
  factor = "factor(c(\"b\", \"a\"))",
  data_frame = "data.frame(a = 1:2)",
  foreign_pointer = "getNativeSymbolInfo(\"qsim_reset\", qsim_dll())$address",
  empty_pointer = "new(\"externalptr\")",
  # missing and special numbers
  na = "NA",
  na_integer = "NA_integer_",
  na_real = "NA_real_",
  na_character = "NA_character_",
  na_complex = "NA_complex_",
  nan = "NaN",
  inf = "Inf",
  minus_inf = "-Inf",
  zero = "0",
  minus_one = "-1",
  minus_one_int = "-1L",
  most_negative_int = "-.Machine$integer.max",
  int_max = ".Machine$integer.max",
  int_max_double = "2^31 - 1",
  two_to_31 = "2^31",
  two_to_53 = "2^53",
  huge_double = "1e308",
  tiny_double = "5e-324",
  half = "0.5",
  one_and_half = "1.5",
  minus_half = "-0.5",
  three = "3",
  # empty, long and odd vectors; 1:3e9 is a compact sequence longer than 2^31 - 1
  integer0 = "integer(0)",
  double0 = "numeric(0)",
  logical0 = "logical(0)",
  character0 = "character(0)",
  long_integer = "1:1e7",
  long_double = "1:3e9",
  many_na = "rep(NA_integer_, 1e5)",
  named_ints = "c(a = 1L, b = 2L)",
  two_strings = "c(\"float64\", \"float32\")",
  empty_string = "\"\"",
  padded_string = "\"float64 \"",
  upper_string = "\"Float64\"",
  accented_string = "\"\\u00e9t\\u00e9\"",
  long_string = "strrep(\"a\", 1e5)",
  # shapes and indices out of range or past 32 and 64 bits
  shape_with_zero = "c(4L, 0L)",
  shape_negative = "c(4L, -3L)",
  shape_na = "c(2L, NA)",
  shape_double = "c(4, 3)",
  shape_nine_dims = "rep(2L, 9)",
  shape_past_2_31 = "c(46341L, 46341L)",
  shape_past_2_32 = "c(65536L, 65536L)",
  shape_int_max_square = "c(2147483647L, 2147483647L)",
  shape_past_2_64 = "c(2147483647L, 2147483647L, 2147483647L, 2147483647L)",
  indices_zero = "c(1L, 0L)",
  indices_past_end = "c(1L, 13L)",
  indices_na = "c(NA, 1L)",
  indices_repeated = "c(2L, 2L, 2L, 2L)",
  # R matrices, some with missing values, for the host top-k
  nan_matrix = "matrix(c(NaN, 1, 2, 3, 4, 5, 6, 7), 4, 2)",
  inf_matrix = "matrix(c(Inf, 1, -Inf, 3, 4, 5, 6, 7, 8, 9, 10, 11), 4, 3)",
  integer_matrix = "matrix(1:20, 4, 5)",
  wide_matrix = "matrix(0, 1, 50000)",
  # handles of the wrong kind, released, or with shapes no device holds
  released = "local({ h <- upload(1); native(\"C_quillmere_cuda_release\", h); h })",
  sparse_released = "local({ s <- sparse_of(diag(2)); native(\"C_quillmere_cuda_sparse_release\", s); s })",
  sparse_wide = "native(\"C_quillmere_cuda_sparse_from_coo\", 1L, 2147483647L, 1, c(2L, 2147483647L), \"csr\")",
  f64_nine_dims = "tensor(array(as.double(1:512), rep(2L, 9)))",
  f64_long_row = "tensor(matrix(as.double(1:40000), 1, 40000))",
  i32_vector = "upload(1:4, \"integer\")",
  f32_vector = "upload(c(1, 2, 3, 4), \"float32\")",
  missing_path = "\"/nonexistent/quillmere.ptx\""
)

# Small valid arguments. Every routine's argument slots draw from these first.
fuzz_valid <- c(
  f64 = "tensor(matrix(c(1, 4, 2, 8, 5, 7, 3, 9, 6, 1, 0, 2), 4, 3))",
  f32 = "tensor(matrix(c(1, 4, 2, 8, 5, 7, 3, 9, 6, 1, 0, 2), 4, 3), \"float32\")",
  i32 = "tensor(matrix(1:12, 4, 3), \"integer\")",
  f64_3x2 = "tensor(matrix(c(1, 2, 3, -1, 0, 2), 3, 2))",
  f32_3x2 = "tensor(matrix(c(1, 2, 3, -1, 0, 2), 3, 2), \"float32\")",
  f64_centres = "tensor(matrix(c(1, 8, 5, 9, 3, 1), 2, 3))",
  f64_vector = "upload(c(2, 4, 6, 8))",
  f64_norms = "upload(rowSums(matrix(c(1, 4, 2, 8, 5, 7, 3, 9, 6, 1, 0, 2), 4, 3)^2))",
  f64_scalar = "tensor(matrix(7, 1, 1))",
  f64_cube = "tensor(array(as.double(1:8), c(2L, 2L, 2L)))",
  # a 4 x 3 view that starts inside a larger block
  f64_view = "native(\"C_quillmere_cuda_gather\", tensor(matrix(as.double(1:20), 4, 5)), 5:16, c(4L, 3L))",
  f64_nonfinite = "tensor(matrix(c(1, NaN, Inf, 4, -Inf, 6, NA, 8, 9, 10, 11, 12), 4, 3))",
  f64_constant = "tensor(matrix(c(1, 1, 1, 1, 2, 3, 4, 5, 1, 0, 1, 0), 4, 3))",
  f64_tall = "tensor(matrix(sin(1:80), 40, 2))",
  f64_tall_norms = "upload(rowSums(matrix(sin(1:80), 40, 2)^2))",
  f64_tall_centres = "tensor(matrix(sin(1:6), 3, 2))",
  # large enough for many blocks, and for several host threads in the simulator
  f64_medium = "tensor(matrix(sin(1:12000), 300, 40))",
  f64_medium_norms = "upload(rowSums(matrix(sin(1:12000), 300, 40)^2))",
  f64_medium_centres = "tensor(matrix(cos(1:200), 5, 40))",
  f32_tall = "tensor(matrix(sin(1:80), 40, 2), \"float32\")",
  f32_medium = "tensor(matrix(sin(1:12000), 300, 40), \"float32\")",
  f32_centres = "tensor(matrix(c(1, 8, 5, 9, 3, 1), 2, 3), \"float32\")",
  sparse = "sparse_of(matrix(c(1, 0, 2, 0, 0, 3, 0, 4, 5, 0, 6, 7), 4, 3))",
  sparse_3x4 = "sparse_of(t(matrix(c(1, 0, 2, 0, 0, 3, 0, 4, 5, 0, 6, 7), 4, 3)))",
  sparse_empty = "native(\"C_quillmere_cuda_sparse_from_coo\", integer(0), integer(0), numeric(0), c(3L, 3L), \"coo\")",
  sparse_normalized = "native(\"C_quillmere_cuda_sparse_normalize\", sparse_of(matrix(c(1, 0, 2, 0, 0, 3, 0, 4, 5, 0, 6, 7), 4, 3)), 0L, 1, TRUE)$storage",
  sparse_transposed = "native(\"C_quillmere_cuda_sparse_transpose\", sparse_of(t(matrix(c(1, 0, 2, 0, 0, 3, 0, 4, 5, 0, 6, 7), 4, 3))))",
  distance_matrix = "matrix(c(0.5, 2, 1, 3, 2, 0.1, 4, 1, 1, 1, 1, 1, 9, 3, 0, 2, 7, 6, 5, 4), 4, 5)",
  rows4 = "c(1L, 2L, 3L, 4L)",
  num6 = "c(1.5, -2, 3, 4, 5, 6)",
  int6 = "c(1L, 2L, 3L, 4L, 5L, 6L)",
  lgl6 = "c(TRUE, FALSE, NA, TRUE, FALSE, TRUE)",
  coo_i = "c(1L, 2L, 4L)",
  coo_j = "c(1L, 3L, 2L)",
  coo_x = "c(1.5, 2, 3)",
  float64 = "\"float64\"",
  float32 = "\"float32\"",
  integer = "\"integer\"",
  sum = "\"sum\"",
  mean = "\"mean\"",
  plus = "\"+\"",
  minus = "\"-\"",
  times = "\"*\"",
  divide = "\"/\"",
  power = "\"^\"",
  euclidean = "\"euclidean\"",
  cosine = "\"cosine\"",
  coo = "\"coo\"",
  csr = "\"csr\"",
  true = "TRUE",
  false = "FALSE",
  zero_int = "0L",
  one_int = "1L",
  two_int = "2L",
  one = "1",
  k33 = "33L",
  iterations = "25L",
  tolerance = "1e-6",
  target = "1e4",
  bytes = "1024L",
  shape_4 = "4L",
  shape_6 = "6L",
  shape_12 = "12L",
  shape_2x2 = "c(2L, 2L)",
  shape_2x3 = "c(2L, 3L)",
  shape_4x3 = "c(4L, 3L)",
  shape_3x4 = "c(3L, 4L)",
  shape_2x6 = "c(2L, 6L)",
  shape_2x2x3 = "c(2L, 2L, 3L)",
  shape_2x4x3 = "c(2L, 4L, 3L)",
  indices_4 = "1:4",
  indices_4_reversed = "c(4L, 3L, 2L, 1L)",
  indices_12 = "1:12",
  pair = "c(1L, 2L)",
  pair_reversed = "c(2L, 1L)",
  dims_1_2 = "c(1L, 2L)",
  ptx = "ptx_path()",
  num3 = "c(1, 2, 0.5)",
  # the R objects the package's one-routine fast path takes, and the template of its results
  qm_f64 = "quillmere::qm_tensor(matrix(c(1, 4, 2, 8, 5, 7, 3, 9, 6, 1, 0, 2), 4, 3))",
  qm_f64_other = "quillmere::qm_tensor(matrix(c(-1, NA, 2, 0, Inf, 7, 3, -9, 6, NaN, 0, 2), 4, 3))",
  qm_f64_named = "quillmere::qm_tensor(matrix(1, 4, 3, dimnames = list(letters[1:4], NULL)))",
  qm_f32 = "quillmere::qm_tensor(matrix(c(1, 4, 2, 8, 5, 7, 3, 9, 6, 1, 0, 2), 4, 3), \"float32\")",
  tensor_template = "quillmere:::object_template(\"quillmere_tensor\")",
  list_f64 = "list(tensor(matrix(c(1, 4, 2, 8, 5, 7, 3, 9, 6, 1, 0, 2), 4, 3)), tensor(matrix(c(-1, NA, 2, 0), 4, 1)))",
  list_square = "list(tensor(matrix(c(1, 4, 2, 8), 2, 2), \"float32\"), tensor(matrix(c(3, NaN, 0, 5), 2, 2), \"float32\"))",
  list_i32 = "list(tensor(matrix(1:12, 4, 3), \"integer\"), native(\"C_quillmere_cuda_gather\", tensor(matrix(1:20, 4, 5), \"integer\"), 5:16, c(4L, 3L)))",
  list_mixed = "list(tensor(matrix(1:12, 4, 3), \"integer\"), tensor(matrix(0.5, 4, 3)))",
  sqrt = "\"sqrt\"",
  abs = "\"abs\"",
  round = "\"round\"",
  cos = "\"cos\"",
  mask12 = "tensor(matrix(c(1L, 0L, NA, 1L, 0L, 0L, 1L, 1L, 0L, NA, 1L, 0L), 4, 3), \"integer\")",
  mask12_no_na = "tensor(matrix(c(1L, 0L, 0L, 1L, 0L, 0L, 1L, 1L, 0L, 1L, 1L, 0L), 4, 3), \"integer\")",
  cumprod = "\"cumprod\"",
  cummax = "\"cummax\"",
  cummin = "\"cummin\"",
  ties_random = "\"random\"",
  ties_first = "\"first\"",
  ties_last = "\"last\"",
  max = "\"max\"",
  min = "\"min\"",
  prod = "\"prod\"",
  # integer tensors at the edges of R's integer range (sums and products past it), and
  # float32 ones with missing and infinite values
  i32_extreme = "tensor(matrix(c(.Machine$integer.max, -.Machine$integer.max, NA, 1L, 0L, -1L, 2L, 46341L, -46341L, 7L, NA, 3L), 4, 3), \"integer\")",
  i32_4 = "upload(c(3L, -1L, NA, 7L), \"integer\")",
  f32_4 = "upload(c(0.5, -2, NaN, 3), \"float32\")",
  f32_nonfinite = "tensor(matrix(c(1, NaN, Inf, 4, -Inf, 6, NA, 8, 9, 0, -11, 3e38), 4, 3), \"float32\")",
  mask_medium = "tensor(matrix(as.integer(sin(1:12000) > 0), 300, 40), \"integer\")",
  shape_300x40 = "c(300L, 40L)",
  shape_12000 = "12000L",
  three_int = "3L",
  four_int = "4L",
  five_int = "5L",
  minus_two = "-2",
  # the operators of the element-wise routines, as the R methods pass them
  mod = "\"%%\"",
  int_divide = "\"%/%\"",
  pmax = "\"pmax\"",
  pmin = "\"pmin\"",
  pmax_na_rm = "\"pmax_na_rm\"",
  pmin_na_rm = "\"pmin_na_rm\"",
  equal = "\"==\"",
  not_equal = "\"!=\"",
  less = "\"<\"",
  less_equal = "\"<=\"",
  greater = "\">\"",
  greater_equal = "\">=\"",
  and = "\"&\"",
  or = "\"|\"",
  not = "\"!\"",
  is_na = "\"is.na\"",
  is_nan = "\"is.nan\"",
  is_finite = "\"is.finite\"",
  is_infinite = "\"is.infinite\""
)

# A routine whose arguments must agree with each other (operands of one dtype, a result shape
# of the operand's length) gets several slot tables, one for each way they can agree: each
# call draws one, so calls with every argument valid reach the kernels instead of stopping at
# the first check that two independently drawn arguments fail.
fuzz_variants <- function(...) structure(list(...), class = "fuzz_variants")
fuzz_slot_tables <- function(entry) if (inherits(entry, "fuzz_variants")) unclass(entry) else list(entry)
fuzz_arity <- function(entry) length(fuzz_slot_tables(entry)[[1]])

# Each routine's argument slots and the valid values each slot draws from. Every registered
# routine has an entry (test-fuzz.R checks this against the registration table).
fuzz_routines <- local({
  dense <- c("f64", "f32", "i32", "f64_view", "f64_cube", "f64_vector", "f64_scalar", "f64_medium")
  sparse <- c("sparse", "sparse_3x4", "sparse_empty", "sparse_normalized", "sparse_transposed")
  bools <- c("true", "false")
  dtypes <- c("float64", "float32", "integer")
  metrics <- c("euclidean", "cosine")
  # Element-wise operands: a second operand is a tensor of the first's dtype, no longer than
  # it, or NULL with one double; the result shape has the first operand's length.
  shapes12 <- c("shape_4x3", "shape_12", "shape_3x4", "shape_2x6")
  shapes12000 <- c("shape_300x40", "shape_12000")
  doubles <- c("one", "zero", "minus_two", "half", "nan", "na_real", "inf", "minus_inf", "huge_double")
  # integer operands reach the kernel as doubles too; these stay in the integer range
  int_doubles <- c("one", "zero", "minus_two", "three", "na_real", "int_max_double")
  arith_ops <- c("plus", "minus", "times", "divide", "power", "mod", "int_divide", "pmax", "pmin", "pmax_na_rm",
                 "pmin_na_rm")
  int_arith_ops <- setdiff(arith_ops, c("divide", "power"))
  compare_ops <- c("equal", "not_equal", "less", "less_equal", "greater", "greater_equal", "and", "or", "not",
                   "is_na", "is_nan", "is_finite", "is_infinite")
  f64_12 <- c("f64", "f64_view", "f64_nonfinite", "f64_constant")
  f64_others <- c("null", "null", "f64_vector", "f64_scalar", "f64", "f64_nonfinite", "f64_view")
  f64_medium_others <- c("null", "f64_medium", "f64_tall", "f64_medium_norms", "f64_scalar")
  i32_12 <- c("i32", "i32_extreme", "mask12")
  i32_others <- c("null", "null", "i32_4", "i32", "i32_extreme", "mask12")
  f32_12 <- c("f32", "f32_nonfinite")
  f32_others <- c("null", "null", "f32_4", "f32", "f32_nonfinite")
  list(
    C_quillmere_cuda_diagnostics = list(),
    C_quillmere_cuda_library_files = list(),
    C_quillmere_cuda_device_lost = list(recheck = bools),
    C_quillmere_cuda_memory_info = list(),
    C_quillmere_cuda_synchronize = list(),
    C_quillmere_cuda_load_kernels = list(path = "ptx"),
    C_quillmere_cuda_from_host = list(data = c("num6", "int6", "lgl6"), dtype = dtypes, shape = c("shape_6", "shape_2x3")),
    C_quillmere_cuda_to_host = list(handle = dense),
    C_quillmere_cuda_share = list(handle = dense),
    C_quillmere_cuda_release = list(handle = dense),
    C_quillmere_cuda_memory_tracker = list(reset = bools),
    C_quillmere_cuda_test_inject_error = list(bytes = c("bytes", "one_int")),
    C_quillmere_cuda_cast = list(handle = dense, dtype = dtypes),
    C_quillmere_cuda_reshape = list(handle = c("f64", "f32", "i32", "f64_view"),
                                    shape = c("shape_12", "shape_3x4", "shape_2x6", "shape_2x2x3")),
    C_quillmere_cuda_transpose = list(handle = c("f64", "f32", "i32", "f64_view", "f64_scalar", "f64_3x2", "f64_medium")),
    C_quillmere_cuda_broadcast = list(handle = c("f64", "f32", "i32", "f64_view", "f64_vector"),
                                      shape = c("shape_4x3", "shape_2x4x3", "shape_3x4")),
    C_quillmere_cuda_binary = list(a = c("f64", "f32", "f64_view"), b = c("f64", "f32", "f64_view"),
                                   op = c("plus", "minus", "times", "divide", "power")),
    C_quillmere_cuda_reduce = list(handle = c("f64", "f32", "i32", "f64_cube", "f64_view", "f64_medium"),
                                   dim = c("one_int", "two_int", "integer0", "dims_1_2"), keepdim = bools,
                                   method = c("sum", "mean")),
    C_quillmere_cuda_gather = list(handle = c("f64", "f32", "i32", "f64_view"),
                                   indices = c("indices_4", "indices_4_reversed", "indices_12"),
                                   shape = c("shape_4", "shape_2x2", "shape_12")),
    C_quillmere_cuda_scatter = list(handle = c("f64", "f32", "i32", "f64_view"), indices = c("pair", "pair_reversed"),
                                    replacement = c("f64", "f32", "i32", "f64_view"),
                                    replacement_indices = c("pair_reversed", "pair")),
    C_quillmere_cuda_matrix_validate = list(handle = c("f64", "f32", "i32", "f64_nonfinite", "f64_constant", "f64_medium"),
                                            flag = bools),
    C_quillmere_cuda_sparse_from_coo = list(i = "coo_i", j = "coo_j", x = "coo_x", shape = "shape_4x3",
                                            format = c("coo", "csr")),
    C_quillmere_cuda_sparse_to_host = list(handle = sparse),
    C_quillmere_cuda_sparse_transpose = list(handle = sparse),
    C_quillmere_cuda_sparse_reduce = list(handle = sparse, margin = c("zero_int", "one_int")),
    C_quillmere_cuda_sparse_normalize = list(handle = c("sparse", "sparse_3x4", "sparse_normalized", "sparse_transposed"),
                                             margin = c("zero_int", "one_int"), target = c("target", "one"),
                                             log1p_values = bools),
    C_quillmere_cuda_sparse_matmul_dense = list(a = sparse, b = c("f64_3x2", "f64")),
    C_quillmere_cuda_sparse_to_dense = list(handle = sparse),
    C_quillmere_cuda_sparse_release = list(handle = sparse),
    C_quillmere_cuda_sparse_share = list(handle = sparse),
    C_quillmere_cuda_matmul = list(a = c("f64", "f32", "f64_view"), b = c("f64_3x2", "f32_3x2")),
    C_quillmere_cuda_matmul_tf32 = list(a = "f32", b = "f32_3x2"),
    C_quillmere_cuda_svd = list(handle = c("f64", "f64_view", "f64_3x2", "f64_centres", "f64_nonfinite", "f64_medium"),
                                nu = c("zero_int", "one_int", "two_int"), nv = c("zero_int", "one_int", "two_int")),
    C_quillmere_cuda_pca = list(handle = c("f64", "f64_view", "f64_tall", "f64_constant", "f64_nonfinite", "f64_medium"),
                                components = c("one_int", "two_int"), center = bools, scale = bools),
    C_quillmere_cpu_stable_topk = list(distance = "distance_matrix", rows = "rows4", k = c("one_int", "two_int")),
    C_quillmere_cuda_row_norms = list(handle = c("f64", "f64_view", "f64_tall", "f64_nonfinite", "f64_medium")),
    C_quillmere_cuda_normalize_rows = list(handle = c("f64", "f64_view", "f64_tall", "f64_nonfinite", "f64_medium")),
    C_quillmere_cuda_distance = list(x = c("f64", "f64_view", "f64_centres", "f64_medium"),
                                     y = c("f64", "f64_view", "f64_centres", "f64_medium_centres"),
                                     metric = metrics, self = bools),
    C_quillmere_cuda_distance_block = list(x = c("f64", "f64_view"), reference = c("f64", "f64_view", "f64_centres"),
                                           reference_norms = "f64_norms", start = c("zero_int", "one_int"),
                                           count = c("one_int", "two_int"), metric = metrics, self = bools),
    C_quillmere_cuda_kmeans = list(x = c("f64", "f64_view", "f64_nonfinite", "f64_tall", "f64_medium"),
                                   centers = c("f64_centres", "f64_tall_centres", "f64_medium_centres"), max_iter = c("iterations", "one_int"),
                                   tolerance = "tolerance", block_rows = c("one_int", "two_int", "iterations")),
    C_quillmere_cuda_knn_block = list(x = c("f64", "f64_view", "f64_tall", "f64_medium"),
                                      reference_norms = c("f64_norms", "f64_tall_norms", "f64_medium_norms"),
                                      start = c("zero_int", "one_int"), count = c("one_int", "two_int"),
                                      k = c("one_int", "two_int", "k33"), metric = metrics),
    C_quillmere_cuda_distance_f32 = list(x = c("f32", "f32_centres", "f32_medium", "f64"),
                                         y = c("f32", "f32_centres", "f32_3x2", "f64_centres"), metric = metrics,
                                         self = bools),
    C_quillmere_cuda_row_norms_f32 = list(handle = c("f32", "f32_tall", "f32_medium", "f32_nonfinite", "f64")),
    C_quillmere_cuda_knn_block_f32 = list(x = c("f32", "f32_tall", "f32_medium", "f64"),
                                          reference_norms = c("f64_norms", "f64_tall_norms", "f64_medium_norms"),
                                          start = c("zero_int", "one_int"), count = c("one_int", "two_int"),
                                          k = c("one_int", "two_int", "k33"), metric = metrics),
    C_quillmere_cuda_kmeans_f32 = list(x = c("f32", "f32_nonfinite", "f32_tall", "f32_medium", "f64"),
                                       centers = c("f64_centres", "f64_tall_centres", "f64_medium_centres", "f32_centres"),
                                       max_iter = c("iterations", "one_int"), tolerance = "tolerance",
                                       block_rows = c("one_int", "two_int", "iterations")),
    C_quillmere_cuda_pca_f32 = list(handle = c("f32", "f32_tall", "f32_nonfinite", "f32_medium", "f64"),
                                    components = c("one_int", "two_int"), center = bools, scale = bools),
    C_quillmere_cuda_crossprod = list(a = c("f64", "f32", "f64_view", "f64_nonfinite", "f64_3x2"),
                                      b = c("f64", "f32", "f64_view", "f64_3x2"), transpose_left = bools),
    C_quillmere_cuda_scale = list(handle = c("f64", "f64_view", "f64_nonfinite", "f64_constant", "f64_medium", "i32"),
                                  center = c("true", "false", "num3"), scale = c("true", "false", "num3")),
    C_quillmere_cuda_covariance = list(handle = c("f64", "f64_view", "f64_nonfinite", "f64_constant", "f64_medium",
                                                  "f64_scalar"), correlation = bools),
    C_quillmere_cuda_bind = list(handles = c("list_f64", "list_square", "list_i32", "list_mixed"), by_columns = bools),
    C_quillmere_cuda_unary = list(handle = c("f64", "f32", "i32", "f64_view", "f64_nonfinite", "f64_medium"),
                                  op = c("sqrt", "abs", "round", "cos"), param = c("one", "zero")),
    C_quillmere_cuda_cumsum = list(handle = c("f64", "f32", "i32", "f64_view", "f64_nonfinite", "f64_medium", "i32_extreme",
                                              "f32_nonfinite")),
    C_quillmere_cuda_mask_select = list(handle = c("f64", "f32", "i32", "f64_view"), mask = c("mask12", "mask12_no_na")),
    C_quillmere_cuda_mask_assign = list(handle = c("f64", "f32", "i32", "f64_view"), mask = c("mask12", "mask12_no_na"),
                                        value = c("f64_scalar", "f64_vector", "f64")),
    C_quillmere_cuda_cumulative = list(handle = c("f64", "f32", "i32", "f64_view", "f64_nonfinite", "f64_medium", "i32_extreme"),
                                       op = c("cumprod", "cummax", "cummin")),
    C_quillmere_cuda_gather_2d = list(handle = c("f64", "f32", "i32", "f64_view", "f64_medium"),
                                      rows = c("pair", "pair_reversed", "indices_4"), cols = c("pair", "pair_reversed", "one_int")),
    C_quillmere_cuda_scatter_2d = list(handle = c("f64", "f32", "i32", "f64_view", "f64_medium"),
                                       rows = c("pair", "pair_reversed"), cols = c("pair", "pair_reversed"),
                                       value = c("f64_scalar", "f64_vector", "f64")),
    C_quillmere_cuda_margins = list(handle = c("f64", "f32", "i32", "f64_view", "f64_nonfinite", "f64_medium", "f64_tall",
                                               "i32_extreme", "f32_nonfinite"),
                                    by_rows = bools, na_rm = bools, mean = bools),
    C_quillmere_cuda_margin_extremes = list(handle = c("f64", "f32", "i32", "f64_view", "f64_nonfinite", "f64_medium",
                                                       "f64_tall", "mask12", "i32_extreme", "f32_nonfinite"),
                                            by_rows = bools, na_rm = bools, op = c("max", "min", "prod")),
    C_quillmere_cuda_max_col = list(handle = c("f64", "f32", "i32", "f64_view", "f64_nonfinite", "f64_medium", "f64_tall"),
                                    ties = c("ties_random", "ties_first", "ties_last")),
    C_quillmere_cuda_order = list(handle = c("f64", "f32", "i32", "f64_view", "f64_nonfinite", "f64_medium", "i32_extreme",
                                             "f32_nonfinite"),
                                  decreasing = bools),
    C_quillmere_cuda_take = list(handle = c("f64", "f32", "i32", "f64_view"), positions = c("i32", "mask12", "f64")),
    C_quillmere_cuda_duplicated = list(handle = c("f64", "f32", "i32", "f64_view", "f64_nonfinite", "f64_medium"),
                                       from_last = bools),
    C_quillmere_cuda_match_in = list(x = c("f64", "f64_view", "f64_nonfinite", "f64_medium", "f32", "i32"),
                                     table = c("f64_vector", "f64_nonfinite", "f64", "f32", "i32")),
    C_quillmere_cuda_tabulate = list(handle = c("i32", "mask12", "i32_extreme"), nbins = c("two_int", "k33", "one_int")),
    C_quillmere_cuda_summary = list(handle = c("f64", "f32", "i32", "f64_view", "f64_nonfinite", "f64_medium", "f64_cube",
                                               "f64_scalar", "mask12", "i32_extreme", "f32_nonfinite"),
                                    op = c("zero_int", "one_int", "two_int", "three_int", "four_int", "five_int")),
    C_quillmere_cuda_arith = fuzz_variants(
      list(a = f64_12, b = f64_others, value = doubles, op = arith_ops, swapped = bools, shape = shapes12,
           dtype = "float64"),
      list(a = "f64_medium", b = f64_medium_others, value = doubles, op = arith_ops, swapped = bools,
           shape = shapes12000, dtype = "float64"),
      # an integer tensor read as doubles
      list(a = i32_12, b = c("null", "null", "f64_vector", "f64", "f64_nonfinite"), value = doubles, op = arith_ops,
           swapped = bools, shape = shapes12, dtype = "float64"),
      list(a = i32_12, b = i32_others, value = int_doubles, op = int_arith_ops, swapped = bools, shape = shapes12,
           dtype = "integer"),
      list(a = f32_12, b = f32_others, value = doubles, op = arith_ops, swapped = bools, shape = shapes12,
           dtype = "float32")),
    C_quillmere_cuda_device_pool = list(trim = bools),
    C_quillmere_cuda_tensor_pair_arith = list(e1 = c("qm_f64", "qm_f64_other", "qm_f64_named", "qm_f32", "f64"),
                                              e2 = c("qm_f64_other", "qm_f64", "qm_f32", "qm_f64_named"),
                                              op = arith_ops, template_object = "tensor_template"),
    C_quillmere_cuda_compare = fuzz_variants(
      list(a = f64_12, b = f64_others, value = doubles, op = compare_ops, swapped = bools, shape = shapes12),
      list(a = "f64_medium", b = f64_medium_others, value = doubles, op = compare_ops, swapped = bools,
           shape = shapes12000),
      list(a = i32_12, b = i32_others, value = int_doubles, op = compare_ops, swapped = bools, shape = shapes12),
      list(a = f32_12, b = f32_others, value = doubles, op = compare_ops, swapped = bools, shape = shapes12)),
    C_quillmere_cuda_ifelse = fuzz_variants(
      list(test = c("mask12", "mask12_no_na", "i32", "i32_extreme"), yes = f64_others, no = f64_others,
           yes_value = doubles, no_value = doubles, dtype = "float64"),
      list(test = "mask_medium", yes = f64_medium_others, no = f64_medium_others, yes_value = doubles,
           no_value = doubles, dtype = "float64"),
      list(test = c("mask12", "mask12_no_na", "i32_extreme"), yes = i32_others, no = i32_others,
           yes_value = int_doubles, no_value = int_doubles, dtype = "integer"),
      list(test = c("mask12", "mask12_no_na"), yes = f32_others, no = f32_others, yes_value = doubles,
           no_value = doubles, dtype = "float32"))
  )
})

# Routines that consume a handle get a fresh one for every call, so the shared values stay live.
fuzz_fresh_routines <- c("C_quillmere_cuda_release", "C_quillmere_cuda_sparse_release")

# Faults the simulator can arm for one call: the call must still fail cleanly.
fuzz_faults <- c("qsim_fail_alloc(0L)", "qsim_fail_alloc(1L)", "qsim_fail_alloc(3L)", "qsim_fail_copy(0L)",
                 "qsim_fail_copy(1L)", "qsim_fail_launch(0L)", "qsim_fail_launch(2L)", "qsim_fail_blas(0L)",
                 "qsim_fail_solver(0L)", "qsim_solver_info(3L)")

# Type confusion: a valid plain value turned into one of another type, length or shape,
# which reaches the conversions the table's fixed values may miss (a list or an expression as
# long as the shape it must fill, a double shape, an NA in the first place, a class).
# `text` formats the valid value's expression into the repro.
fuzz_derivations <- list(
  list(text = "as.list(%s)", fn = as.list),
  list(text = "lapply(%s, function(e) quote(x))", fn = function(v) lapply(v, function(e) quote(x))),
  list(text = "as.expression(%s)", fn = as.expression),
  list(text = "as.character(%s)", fn = as.character),
  list(text = "as.double(%s)", fn = as.double),
  list(text = "as.integer(%s)", fn = as.integer),
  list(text = "as.logical(%s)", fn = as.logical),
  list(text = "as.complex(%s)", fn = as.complex),
  list(text = "rep(%s, 2)", fn = function(v) rep(v, 2)),
  list(text = "(%s)[0]", fn = function(v) v[0]),
  list(text = "replace(%s, 1, NA)", fn = function(v) replace(v, 1, NA)),
  list(text = "structure(%s, class = \"quillmere_fuzz\")", fn = function(v) structure(v, class = "quillmere_fuzz")),
  list(text = "matrix(%s, 1)", fn = function(v) matrix(v, 1))
)

# An error text that is R's or C++'s internals talking, not the library explaining what was
# wrong with the call. NULL when the text is fine.
fuzz_message_fault <- function(message) {
  if (!nzchar(trimws(message))) return("empty error message")
  internal <- c("unimplemented type", "bad_alloc", "std::", "long vectors not supported", "cannot coerce type",
                "cannot be coerced to type", "can only be applied to", "invalid type/length", "terminate called",
                "[.][ch](pp)?:[0-9]+", "object '.*' not found")
  hit <- internal[vapply(internal, grepl, logical(1), x = message, perl = TRUE)]
  if (length(hit)) return(paste0("internal error text (", hit[[1]], ")"))
  # A device fault that nothing injected: a kernel read or wrote outside its allocations.
  if (grepl("CUDA error (700|719) ", message)) return("device fault")
  if (!grepl("^([A-Z`(]|cu[A-Za-z]+|quillmere_|injected )", message)) return("unexplained error text")
  NULL
}

# The value of a table entry, evaluated where the test helpers are visible.
fuzz_eval <- function(name, env) {
  expr <- if (name %in% names(fuzz_valid)) fuzz_valid[[name]] else fuzz_hostile[[name]]
  eval(parse(text = expr, keep.source = FALSE)[[1]], env)
}
fuzz_expr <- function(name) if (name %in% names(fuzz_valid)) fuzz_valid[[name]] else fuzz_hostile[[name]]

fuzz_repro <- function(routine, exprs, warn2, fault, device_bytes) {
  call <- paste0("native(\"", routine, "\"", paste0(", ", exprs, collapse = ""), ")")
  setup <- c(sprintf("qsim_set_device(memory_bytes = %.0f)", device_bytes),
             if (!is.null(fault)) fault, if (warn2) "options(warn = 2)")
  paste(c(setup, call), collapse = "; ")
}

# Every handle inside a routine's result (a handle, or lists holding handles), released.
fuzz_release_all <- function(value) {
  if (typeof(value) == "externalptr") {
    if (!isTRUE(attr(value, "quillmere_fuzz_pool"))) {
      done <- tryCatch(isTRUE(native("C_quillmere_cuda_release", value)), error = function(e) FALSE)
      if (!done) tryCatch(native("C_quillmere_cuda_sparse_release", value), error = function(e) NULL)
    }
  } else if (isS4(value) && typeof(attr(value, "handle")) == "externalptr") {
    fuzz_release_all(attr(value, "handle"))
  } else if (is.list(value) && !is.data.frame(value)) {
    for (element in value) fuzz_release_all(element)
  }
  invisible(NULL)
}

# What goes wrong downloading the handles of a routine's result: each must be a live dense
# or sparse handle whose values can be read back.
fuzz_unreadable <- function(value) {
  if (typeof(value) == "externalptr") {
    if (isTRUE(attr(value, "quillmere_fuzz_pool"))) return(character())
    dense <- tryCatch({ native("C_quillmere_cuda_to_host", value); NULL }, error = conditionMessage)
    if (is.null(dense)) return(character())
    sparse <- tryCatch({ native("C_quillmere_cuda_sparse_to_host", value); NULL }, error = conditionMessage)
    if (is.null(sparse)) return(character())
    return(paste0("a returned handle cannot be downloaded: ", dense, " / ", sparse))
  }
  if (is.list(value) && !is.data.frame(value)) return(unlist(lapply(value, fuzz_unreadable)))
  character()
}

# Device memory as the library counts it and as the simulator holds it, without a collection.
fuzz_memory <- function(live_symbol) {
  live <- .C(live_symbol, bytes = double(1), count = integer(1))
  c(library = native("C_quillmere_cuda_memory_tracker", FALSE)$current, bytes = live$bytes, count = live$count)
}

# Runs `calls` random calls from `seed` in this process. Writes each call's repro line to
# `trace` (when given) before making it, so a crash or hang can be traced to its call.
# Returns the failures found and counts of what happened.
fuzz_run <- function(calls, seed, trace = "", device_bytes = 2^26, warn2_share = 0.2, fault_share = 0.15,
                     all_valid_share = 0.25, derive_share = 0.3) {
  env <- environment(fuzz_run)
  set.seed(seed)
  qsim_reset()
  qsim_set_device(memory_bytes = device_bytes)
  on.exit(qsim_reset(), add = TRUE)
  live_symbol <- getNativeSymbolInfo("qsim_live", qsim_dll())
  symbols <- lapply(names(fuzz_routines), function(name) get(name, envir = asNamespace("quillmere")))
  names(symbols) <- names(fuzz_routines)
  trace_con <- if (nzchar(trace)) file(trace, open = "w") else NULL
  if (!is.null(trace_con)) on.exit(close(trace_con), add = TRUE)

  # Diagnostics brings up the driver, cuBLAS and cuSOLVER, which stay for the process.
  native("C_quillmere_cuda_diagnostics")
  invisible(gc(FALSE))
  empty_memory <- fuzz_memory(live_symbol)

  pool_names <- c(names(fuzz_valid), names(fuzz_hostile))
  pool <- lapply(pool_names, fuzz_eval, env = env)
  names(pool) <- pool_names
  for (name in pool_names) {
    if (typeof(pool[[name]]) == "externalptr") attr(pool[[name]], "quillmere_fuzz_pool") <- TRUE
  }

  # One call with each routine's first valid arguments brings up every library it uses
  # (cuBLAS, cuSOLVER), so what those keep for the process is part of the baseline.
  for (routine in setdiff(names(fuzz_routines), c(fuzz_fresh_routines, "C_quillmere_cuda_test_inject_error"))) {
    args <- lapply(vapply(fuzz_slot_tables(fuzz_routines[[routine]])[[1]], `[[`, "", 1L), function(n) pool[[n]])
    value <- tryCatch(do.call(.Call, c(list(symbols[[routine]]), args)), error = function(e) NULL)
    fuzz_release_all(value)
  }
  invisible(gc(FALSE))

  failures <- list()
  failed <- 0L
  outcomes <- c(success = 0L, error = 0L, warn2 = 0L, fault = 0L)
  messages <- character()
  # Routines with more arguments have more to get wrong, so they are drawn more often.
  weights <- 1 + vapply(fuzz_routines, fuzz_arity, integer(1))
  by_routine <- matrix(0L, length(fuzz_routines), 2L, dimnames = list(names(fuzz_routines), c("success", "error")))
  started <- proc.time()[["elapsed"]]
  for (index in seq_len(calls)) {
    routine <- names(fuzz_routines)[sample.int(length(fuzz_routines), 1L, prob = weights)]
    tables <- fuzz_slot_tables(fuzz_routines[[routine]])
    slots <- tables[[sample.int(length(tables), 1L)]]
    picks <- vapply(slots, function(choices) choices[sample.int(length(choices), 1L)], "")
    exprs <- vapply(picks, fuzz_expr, "")
    args <- pool[picks]
    if (length(picks) && runif(1) > all_valid_share) {
      for (slot in sample.int(length(picks), min(length(picks), 1L + rgeom(1L, 0.5)))) {
        valid <- args[[slot]]
        if (is.atomic(valid) && length(valid) && runif(1) < derive_share) {
          derivation <- fuzz_derivations[[sample.int(length(fuzz_derivations), 1L)]]
          exprs[[slot]] <- sprintf(derivation$text, exprs[[slot]])
          args[slot] <- list(suppressWarnings(derivation$fn(valid)))
        } else {
          picks[[slot]] <- pool_names[sample.int(length(pool_names), 1L)]
          exprs[[slot]] <- fuzz_expr(picks[[slot]])
          args[slot] <- list(pool[[picks[[slot]]]])
        }
      }
    }
    warn2 <- runif(1) < warn2_share
    fault <- if (runif(1) < fault_share) fuzz_faults[sample.int(length(fuzz_faults), 1L)] else NULL
    repro <- fuzz_repro(routine, exprs, warn2, fault, device_bytes)
    if (!is.null(trace_con)) {
      writeLines(repro, trace_con)
      flush(trace_con)
    }

    before <- fuzz_memory(live_symbol)
    fresh <- routine %in% fuzz_fresh_routines
    if (fresh) args <- lapply(exprs, function(expr) eval(parse(text = expr, keep.source = FALSE)[[1]], env))
    if (!is.null(fault)) eval(parse(text = fault)[[1]], env)
    result <- fuzz_invoke(repro, symbols[[routine]], args, warn2)
    if (!is.null(fault)) {
      qsim_reset()
      qsim_set_device(memory_bytes = device_bytes)
    }
    problems <- fuzz_unreadable(result$value)
    fuzz_release_all(result$value)
    if (fresh) fuzz_release_all(args)
    if (!is.null(result$error)) {
      messages <- c(messages, paste0(routine, ": ", result$error))
      problem <- fuzz_message_fault(result$error)
      if (!is.null(problem) && !(problem == "device fault" && !is.null(fault))) {
        problems <- c(problems, paste0(problem, ": ", result$error))
      }
    }
    # A fault in a kernel the call launched surfaces at the next synchronisation.
    sync_error <- tryCatch({ native("C_quillmere_cuda_synchronize"); NULL }, error = conditionMessage)
    if (!is.null(sync_error)) problems <- c(problems, paste0("device fault after the call: ", sync_error))
    after <- fuzz_memory(live_symbol)
    if (!identical(after, before)) {
      # Handles the call made and dropped are freed by their finalizers.
      args <- result <- NULL
      invisible(gc(FALSE))
      after <- fuzz_memory(live_symbol)
    }
    if (!identical(after, before)) {
      problems <- c(problems, sprintf("device memory not given back: library %+.0f bytes, simulator %+.0f bytes in %+d blocks",
                                      after[["library"]] - before[["library"]], after[["bytes"]] - before[["bytes"]],
                                      as.integer(after[["count"]] - before[["count"]])))
    }
    if (length(problems)) {
      failed <- failed + 1L
      # The first thousand are plenty to show every distinct fault of a long run.
      if (length(failures) < 1000L) {
        failures[[length(failures) + 1L]] <- list(call = index, routine = routine, repro = repro, problems = problems)
      }
    }
    outcome <- if (is.null(result$error)) "success" else "error"
    outcomes[[outcome]] <- outcomes[[outcome]] + 1L
    by_routine[routine, outcome] <- by_routine[routine, outcome] + 1L
    if (warn2) outcomes[["warn2"]] <- outcomes[["warn2"]] + 1L
    if (!is.null(fault)) outcomes[["fault"]] <- outcomes[["fault"]] + 1L
  }
  elapsed <- proc.time()[["elapsed"]] - started

  pool <- args <- result <- value <- valid <- NULL
  invisible(gc(FALSE))
  end_memory <- fuzz_memory(live_symbol)
  list(seed = seed, calls = calls, seconds = elapsed, outcomes = outcomes, by_routine = by_routine, failures = failures, failed = failed,
       empty_memory = empty_memory, end_memory = end_memory, messages = table(messages))
}

# Makes one call with `args` passed exactly as they are (no argument is evaluated again).
# `repro` is a literal argument of the frame that makes the call, so R's crash traceback
# prints it.
fuzz_invoke <- function(repro, symbol, args, warn2) {
  call <- as.call(c(list(quote(.Call), symbol), lapply(args, function(a) call("quote", a))))
  invoke <- function(repro) {
    if (warn2) {
      # No warning handler here: it would see the warning before options(warn = 2) does.
      old <- options(warn = 2)
      on.exit(options(old))
      return(tryCatch(list(value = eval(call, baseenv())), error = function(e) list(error = conditionMessage(e))))
    }
    withCallingHandlers(
      tryCatch(list(value = eval(call, baseenv())), error = function(e) list(error = conditionMessage(e))),
      warning = function(w) invokeRestart("muffleWarning"))
  }
  eval(call("invoke", repro))
}

# Runs fuzz_run in a fresh R process with the standard simulated stack and the kernels
# loaded. A crash, or a call that makes no progress for `hang_seconds`, ends the process and
# is reported with the call it was making.
fuzz_in_child <- function(calls, seed, trace = tempfile("quillmere-fuzz-", fileext = ".txt"), hang_seconds = 120) {
  child_env <- callr::rcmd_safe_env()
  child_env[names(simulator_env)] <- simulator_env
  child_env["QUILLMERE_SIMULATOR_DIR"] <- simulator_dir
  child_env["R_LIBS"] <- Sys.getenv("R_LIBS")
  helpers <- normalizePath(test_path(c("helper-simulator.R", "helper-sparse.R", "helper-fuzz.R")))
  out <- tempfile("quillmere-fuzz-out-")
  err <- tempfile("quillmere-fuzz-err-")
  child <- callr::r_bg(function(helpers, calls, seed, trace) {
    for (helper in helpers) source(helper, local = globalenv())
    library(quillmere)
    native("C_quillmere_cuda_load_kernels", ptx_path())
    fuzz_run(calls, seed, trace)
  }, args = list(helpers = helpers, calls = calls, seed = seed, trace = trace), env = child_env,
  stdout = out, stderr = err, supervise = TRUE)
  last_size <- -1
  last_progress <- Sys.time()
  hung <- FALSE
  while (child$is_alive()) {
    child$wait(500)
    size <- file.size(trace)
    if (!is.na(size) && size != last_size) {
      last_size <- size
      last_progress <- Sys.time()
    } else if (difftime(Sys.time(), last_progress, units = "secs") > hang_seconds) {
      hung <- TRUE
      child$kill()
    }
  }
  last_call <- if (file.exists(trace)) utils::tail(readLines(trace, warn = FALSE), 1L) else character()
  result <- tryCatch(child$get_result(), error = function(e) e)
  if (!inherits(result, "error")) return(result)
  # R's crash report and the first frames of its traceback, or the end of what a sanitizer wrote.
  output <- if (file.exists(err)) readLines(err, warn = FALSE) else character()
  crash <- grep("caught segfault|Traceback:", output)
  output <- if (length(crash)) output[seq(crash[[1]], min(length(output), crash[[1]] + 8L))] else utils::tail(output, 30L)
  list(seed = seed, calls = calls, crashed = TRUE, hung = hung, last_call = last_call,
       detail = c(conditionMessage(result), output, paste("the child's whole output:", err)))
}

# The failures of a fuzz report, one paragraph per call, as a test failure message.
fuzz_failure_text <- function(report, limit = 25L) {
  if (isTRUE(report$crashed)) {
    return(paste(c(sprintf("fuzz (seed %d) %s while making the call:", report$seed,
                           if (report$hung) "hung" else "crashed"),
                   paste0("  ", report$last_call), "child output:", paste0("  ", report$detail)), collapse = "\n"))
  }
  failures <- report$failures
  # One example per routine and kind of problem keeps the report readable.
  keys <- vapply(failures, function(f) paste(f$routine, sub(":.*", "", f$problems[[1]])), "")
  shown <- failures[!duplicated(keys)]
  lines <- sprintf("fuzz (seed %d): %d of %d calls failed, %d distinct; to repeat one, run its line with the test helpers sourced:",
                   report$seed, report$failed, report$calls, length(shown))
  for (f in utils::head(shown, limit)) {
    lines <- c(lines, sprintf("call %d: %s", f$call, paste(f$problems, collapse = "; ")), paste0("  ", f$repro))
  }
  paste(lines, collapse = "\n")
}
