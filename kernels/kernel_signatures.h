// Every kernel of the module with its parameter list, written once. Both sides read it:
// - kernels/module.cu declares each kernel from it, so a kernel defined with any other
//   parameter list does not compile (two declarations of one C function must agree);
// - the host library (src/runtime/kernels.h) makes a typed handle of each, so a launch
//   with an argument of the wrong type or count does not compile either.
// Names are listed without their "quillmere_" prefix; the module's kernels carry it.
#pragma once

#include "kernel_params.h"

// The entries below use this name for element counts (n, m, blocks) and for 64-bit key and word
// arrays (order_keys_f64, order_rank_k64, copy_block_b64). unsigned long long is at least 64 bits
// in both C and C++, so counts past the int range can be passed. Sizes such as rows, cols and nnz
// stay int. Every file that expands the list sees this same typedef, so the kernel declarations in
// module.cu and the host's typed handles spell each parameter type the same way.
typedef unsigned long long u64;

// X is supplied by whoever expands the list and is called once per kernel: first the bare name,
// then the full parameter list. Parameter lists contain commas and differ in length, so X must be
// a variadic macro (name, ...) to accept every entry. Entries have no separator between them, so
// any comma or semicolon comes from X. The named struct types come from kernel_params.h, included
// above. The last entry has no trailing backslash, which ends the macro; a new kernel appended
// after it needs one added. Only parameter types must agree between declarations, not parameter
// names.
#define QM_KERNEL_LIST(X)                                                                                \
  X(fill_f64, double* out, double value, u64 n)                                                          \
  X(fill_i32, int* out, int value, u64 n)                                                                \
  X(cast_f64_f32, const double* source, float* target, u64 n)                                            \
  X(cast_f64_i32, const double* source, int* target, u64 n)                                              \
  X(cast_f32_f64, const float* source, double* target, u64 n)                                            \
  X(cast_f32_i32, const float* source, int* target, u64 n)                                               \
  X(cast_i32_f64, const int* source, double* target, u64 n)                                              \
  X(cast_i32_f32, const int* source, float* target, u64 n)                                               \
  X(binary_f64, const double* a, const double* b, double* out, int op, u64 n)                            \
  X(binary_f32, const float* a, const float* b, float* out, int op, u64 n)                               \
  X(broadcast_f64, const double* source, double* target, BroadcastParams p, u64 n)                       \
  X(broadcast_f32, const float* source, float* target, BroadcastParams p, u64 n)                         \
  X(broadcast_i32, const int* source, int* target, BroadcastParams p, u64 n)                             \
  X(transpose_f64, const double* source, double* target, int rows, int cols)                             \
  X(transpose_f32, const float* source, float* target, int rows, int cols)                               \
  X(transpose_i32, const int* source, int* target, int rows, int cols)                                   \
  X(reduce_f64, const double* input, double* output, double* partial_sums, long long* partial_missing,   \
    int* blocks_done, ReduceLayout layout)                                                               \
  X(reduce_f32, const float* input, float* output, double* partial_sums, long long* partial_missing,     \
    int* blocks_done, ReduceLayout layout)                                                               \
  X(reduce_i32, const int* input, int* output, long long* partial_sums, long long* partial_missing,      \
    int* blocks_done, ReduceLayout layout)                                                               \
  X(gather_f64, const double* source, const int* index, double* output, u64 m)                           \
  X(gather_f32, const float* source, const int* index, float* output, u64 m)                             \
  X(gather_i32, const int* source, const int* index, int* output, u64 m)                                 \
  X(scatter_f64, double* output, const int* target, const double* replacement, const int* source_index,  \
    u64 m)                                                                                               \
  X(scatter_f32, float* output, const int* target, const float* replacement, const int* source_index,    \
    u64 m)                                                                                               \
  X(scatter_i32, int* output, const int* target, const int* replacement, const int* source_index, u64 m) \
  X(validate_matrix_f64, const double* matrix, int* flags, int* varies, int rows, int cols, int parts,   \
    int check_constant)                                                                                  \
  X(validate_matrix_f32, const float* matrix, int* flags, int* varies, int rows, int cols, int parts,    \
    int check_constant)                                                                                  \
  X(validate_matrix_i32, const int* matrix, int* flags, int* varies, int rows, int cols, int parts,      \
    int check_constant)                                                                                  \
  X(validate_constant, const int* varies, int* flags, int cols)                                          \
  X(column_partials_f64, const double* input, const double* center, double* sums, double* counts,        \
    int* varies, int rows, int cols, int parts, int mode)                                                \
  X(column_stats_f64, const double* input, const double* sums, const int* varies, double* center,        \
    double* scale, int n, int p, int step)                                                               \
  X(center_scale_f64, const double* input, double* work, const double* center, const double* scale,      \
    int n, int p)                                                                                        \
  X(row_norms_squared_f64, const double* x, double* out, int rows, int cols)                             \
  X(normalize_rows_f64, const double* x, double* out, int rows, int cols)                                \
  X(distance_from_gram_f64, const double* gram, const double* x, const double* y,                        \
    const double* x_sqnorms, const double* y_sqnorms, double* out, int rows_x, int rows_y, int cols,     \
    int metric, int row_offset, int self)                                                                \
  X(gather_rows_f64, const double* src, double* dst, int rows, int cols, int start, int count)           \
  X(topk_stable_f64, const double* dist, int* index_out, double* distance_out, int rows, int cols,       \
    int k, int row_offset, int self)                                                                     \
  X(topk_stable_general_f64, const double* dist, int* index_out, double* distance_out, int rows,         \
    int cols, int k, int row_offset, int self)                                                           \
  X(topk_threshold_f64, const double* dist, const int* index_out, const double* distance_out,           \
    double* bound_values, int* bound_columns, int rows, int cols, int take, int first, int row_offset,   \
    int self, int step)                                                                                  \
  X(topk_split_f64, const double* dist, const int* index_out, const double* distance_out,               \
    const double* bound_values, const int* bound_columns, double* part_values, int* part_columns,        \
    int rows, int cols, int take, int first, int row_offset, int self, int split_cols)                   \
  X(topk_merge_f64, const double* part_values, const int* part_columns, int* index_out,                 \
    double* distance_out, int rows, int take, int first, int splits)                                     \
  X(kmeans_assign_f64, const double* dist, int* assignments, double* min_distances, int count, int k)    \
  X(kmeans_count_i32, const int* assignments, int* counts, int n)                                        \
  X(kmeans_accumulate_f64, const double* x, const int* assignments, double* sums, int n, int d, int k)   \
  X(kmeans_update_f64, const double* old_centres, const double* sums, const int* counts,                 \
    double* new_centres, double* movement, int k, int d)                                                 \
  X(csr_spmm_f64, const int* row_ptr, const int* col_index, const double* values, const double* b,       \
    double* out, int rows, int cols, int k)                                                              \
  X(csr_to_dense_f64, const int* row_index, const int* col_index, const double* values, double* out,     \
    int rows, int nnz)                                                                                   \
  X(sparse_row_sums_f64, const int* row_ptr, const double* values, double* out, int rows)                \
  X(sparse_col_sums_f64, const int* col_index, const double* values, double* out, int nnz)               \
  X(validate_positive_finite_f64, const double* values, int* flag, u64 n)                                \
  X(sparse_normalize_f64, const int* row_index, const int* col_index, const double* values,              \
    const double* sums, double* out, int nnz, int margin, double target, int log1p_values)               \
  X(sparse_transpose_count_i32, const int* col_index, int* counts, int nnz, int cols)                    \
  X(sparse_prefix_i32, const int* counts, int* offsets, int cols)                                        \
  X(summary_f64, const double* input, SummaryRecord* partials, SummaryRecord* result, int* blocks_done,  \
    SummaryParams p)                                                                                     \
  X(summary_f32, const float* input, SummaryRecord* partials, SummaryRecord* result, int* blocks_done,   \
    SummaryParams p)                                                                                     \
  X(summary_i32, const int* input, SummaryRecord* partials, SummaryRecord* result, int* blocks_done,     \
    SummaryParams p)                                                                                     \
  X(column_moments_f64, const double* sums, const double* counts, double* out, int* counts_out, int p,   \
    int mode)                                                                                            \
  X(covariance_finish_f64, const double* gram, const int* counts, double* out, int* column_flags, int n, \
    int p, int correlation)                                                                              \
  X(copy_block_b64, const u64* source, u64* target, int rows, int cols, int target_rows, int row_offset, \
    int col_offset)                                                                                      \
  X(copy_block_b32, const unsigned* source, unsigned* target, int rows, int cols, int target_rows,       \
    int row_offset, int col_offset)                                                                      \
  X(unary_f64, const double* in, double* out, int op, double param, int* nan_made, u64 n)                \
  X(unary_f32, const float* in, float* out, int op, double param, int* nan_made, u64 n)                  \
  X(unary_trig_f64, const double* in, double* out, int op, int* nan_made, u64 n)                         \
  X(unary_i32, const int* in, int* out, int op, u64 n)                                                   \
  X(cumsum_totals_f64, const double* in, double* totals, u64 n)                                          \
  X(cumsum_apply_f64, const double* in, const double* offsets, double* out, int* overflow, u64 n)        \
  X(cumsum_totals_f32, const float* in, double* totals, u64 n)                                           \
  X(cumsum_apply_f32, const float* in, const double* offsets, float* out, int* overflow, u64 n)          \
  X(cumsum_totals_i32, const int* in, QmIntSum* totals, u64 n)                                           \
  X(cumsum_apply_i32, const int* in, const QmIntSum* offsets, int* out, int* overflow, u64 n)            \
  X(scan_totals_f64, double* totals, u64 blocks)                                                         \
  X(scan_totals_i32, QmIntSum* totals, u64 blocks)                                                       \
  X(scan_totals_count, long long* totals, u64 blocks)                                                    \
  X(mask_count_i32, const int* mask, long long* counts, int* has_na, int count_na, u64 n)                \
  X(masked_select_f64, const double* x, const int* mask, const long long* offsets, double* out, u64 n)   \
  X(masked_select_f32, const float* x, const int* mask, const long long* offsets, float* out, u64 n)     \
  X(masked_select_i32, const int* x, const int* mask, const long long* offsets, int* out, u64 n)         \
  X(masked_assign_f64, const double* x, const int* mask, const double* value, const long long* offsets,  \
    double* out, int value_length, u64 n)                                                                \
  X(masked_assign_f32, const float* x, const int* mask, const float* value, const long long* offsets,    \
    float* out, int value_length, u64 n)                                                                 \
  X(masked_assign_i32, const int* x, const int* mask, const int* value, const long long* offsets,        \
    int* out, int value_length, u64 n)                                                                   \
  X(sparse_transpose_scatter_f64, const int* row_index, const double* values, int* new_col_index,        \
    double* new_values, int nnz)                                                                         \
  X(scan_tiles_i32, const int* in, int* out, int* tile_totals, int n)                                    \
  X(scan_add_i32, int* out, const int* tile_offsets, int n)                                              \
  X(sparse_radix_histogram_i32, const int* keys, int* table, int n, int tiles, int shift)                \
  X(sparse_radix_rank_i32, const int* in_key, const int* in_idx, int* out_key, int* out_idx,             \
    const int* offsets, int n, int tiles, int shift)                                                     \
  X(arith_f64, const double* a, const double* b, double* out, int* overflow, double scalar, u64 n,       \
    u64 b_length, u64 b_step, int op, int mode)                                                          \
  X(arith_f32, const float* a, const float* b, float* out, int* overflow, double scalar, u64 n,          \
    u64 b_length, u64 b_step, int op, int mode)                                                          \
  X(arith_i32, const int* a, const int* b, int* out, int* overflow, double scalar, u64 n, u64 b_length,  \
    u64 b_step, int op, int mode)                                                                        \
  X(arith_i32_f64, const int* a, const double* b, double* out, int* overflow, double scalar, u64 n,      \
    u64 b_length, u64 b_step, int op, int mode)                                                          \
  X(compare_f64, const double* a, const double* b, int* out, double scalar, u64 n, u64 b_length,         \
    u64 b_step, int op, int mode)                                                                        \
  X(compare_f32, const float* a, const float* b, int* out, double scalar, u64 n, u64 b_length,           \
    u64 b_step, int op, int mode)                                                                        \
  X(compare_i32, const int* a, const int* b, int* out, double scalar, u64 n, u64 b_length, u64 b_step,   \
    int op, int mode)                                                                                    \
  X(ifelse_f64, const int* test, const double* yes, const double* no, double* out, double yes_value,     \
    double no_value, u64 n, u64 yes_length, u64 yes_step, u64 no_length, u64 no_step, int mode)          \
  X(ifelse_f32, const int* test, const float* yes, const float* no, float* out, double yes_value,        \
    double no_value, u64 n, u64 yes_length, u64 yes_step, u64 no_length, u64 no_step, int mode)          \
  X(ifelse_i32, const int* test, const int* yes, const int* no, int* out, double yes_value,              \
    double no_value, u64 n, u64 yes_length, u64 yes_step, u64 no_length, u64 no_step, int mode)          \
  X(cumprod_totals_f64, const double* in, QmScaledProduct* totals, int flag, u64 n)                      \
  X(cumprod_apply_f64, const double* in, const QmScaledProduct* offsets, double* out, int flag, u64 n)   \
  X(cumprod_totals_f32, const float* in, QmScaledProduct* totals, int flag, u64 n)                       \
  X(cumprod_apply_f32, const float* in, const QmScaledProduct* offsets, float* out, int flag, u64 n)     \
  X(cumprod_totals_i32, const int* in, QmScaledProduct* totals, int flag, u64 n)                         \
  X(cumprod_apply_i32, const int* in, const QmScaledProduct* offsets, double* out, int flag, u64 n)      \
  X(cumextreme_totals_f64, const double* in, double* totals, int flag, u64 n)                            \
  X(cumextreme_apply_f64, const double* in, const double* offsets, double* out, int flag, u64 n)         \
  X(cumextreme_totals_f32, const float* in, double* totals, int flag, u64 n)                             \
  X(cumextreme_apply_f32, const float* in, const double* offsets, float* out, int flag, u64 n)           \
  X(cumextreme_totals_i32, const int* in, double* totals, int flag, u64 n)                               \
  X(cumextreme_apply_i32, const int* in, const double* offsets, int* out, int flag, u64 n)               \
  X(scan_totals_product, QmScaledProduct* totals, u64 blocks)                                            \
  X(scan_totals_extreme, double* totals, u64 blocks)                                                     \
  X(gather_2d_f64, const double* source, const int* rows, const int* cols, double* out, int source_rows, \
    int selected_rows, int selected_cols, int lanes)                                                     \
  X(gather_2d_f32, const float* source, const int* rows, const int* cols, float* out, int source_rows,   \
    int selected_rows, int selected_cols, int lanes)                                                     \
  X(gather_2d_i32, const int* source, const int* rows, const int* cols, int* out, int source_rows,       \
    int selected_rows, int selected_cols, int lanes)                                                     \
  X(scatter_2d_f64, double* target, const int* rows, const int* cols, const double* value,               \
    int target_rows, int selected_rows, int selected_cols, int value_step, int lanes)                    \
  X(scatter_2d_f32, float* target, const int* rows, const int* cols, const float* value,                 \
    int target_rows, int selected_rows, int selected_cols, int value_step, int lanes)                    \
  X(scatter_2d_i32, int* target, const int* rows, const int* cols, const int* value,                     \
    int target_rows, int selected_rows, int selected_cols, int value_step, int lanes)                    \
  X(margin_columns_f64, const double* input, MarginPartial* partials, double* out, MarginLayout w)       \
  X(margin_rows_f64, const double* input, MarginPartial* partials, double* out, MarginLayout w)          \
  X(margin_finish_f64, const double* input, const MarginPartial* partials, double* out, MarginLayout w)  \
  X(margin_columns_f32, const float* input, MarginPartial* partials, float* out, MarginLayout w)         \
  X(margin_rows_f32, const float* input, MarginPartial* partials, float* out, MarginLayout w)            \
  X(margin_finish_f32, const float* input, const MarginPartial* partials, float* out, MarginLayout w)    \
  X(margin_columns_i32, const int* input, MarginPartial* partials, double* out, MarginLayout w)          \
  X(margin_rows_i32, const int* input, MarginPartial* partials, double* out, MarginLayout w)             \
  X(margin_finish_i32, const int* input, const MarginPartial* partials, double* out, MarginLayout w)     \
  X(margin_extreme_columns_f64, const double* input, MarginExtremePartial* partials,                     \
    double* out, int* empty, MarginLayout w)                                                             \
  X(margin_extreme_rows_f64, const double* input, MarginExtremePartial* partials,                        \
    double* out, int* empty, MarginLayout w)                                                             \
  X(margin_extreme_finish_f64, const MarginExtremePartial* partials,                                     \
    double* out, int* empty, MarginLayout w)                                                             \
  X(margin_extreme_columns_f32, const float* input, MarginExtremePartial* partials,                      \
    float* out, int* empty, MarginLayout w)                                                              \
  X(margin_extreme_rows_f32, const float* input, MarginExtremePartial* partials,                         \
    float* out, int* empty, MarginLayout w)                                                              \
  X(margin_extreme_finish_f32, const MarginExtremePartial* partials,                                     \
    float* out, int* empty, MarginLayout w)                                                              \
  X(margin_extreme_columns_i32, const int* input, MarginExtremePartial* partials,                        \
    int* out, int* empty, MarginLayout w)                                                                \
  X(margin_extreme_rows_i32, const int* input, MarginExtremePartial* partials,                           \
    int* out, int* empty, MarginLayout w)                                                                \
  X(margin_extreme_finish_i32, const MarginExtremePartial* partials,                                     \
    int* out, int* empty, MarginLayout w)                                                                \
  X(margin_prod_columns_f64, const double* input, MarginExtremePartial* partials,                        \
    double* out, int* empty, MarginLayout w)                                                             \
  X(margin_prod_rows_f64, const double* input, MarginExtremePartial* partials,                           \
    double* out, int* empty, MarginLayout w)                                                             \
  X(margin_prod_finish_f64, const MarginExtremePartial* partials,                                        \
    double* out, int* empty, MarginLayout w)                                                             \
  X(margin_prod_columns_f32, const float* input, MarginExtremePartial* partials,                         \
    float* out, int* empty, MarginLayout w)                                                              \
  X(margin_prod_rows_f32, const float* input, MarginExtremePartial* partials,                            \
    float* out, int* empty, MarginLayout w)                                                              \
  X(margin_prod_finish_f32, const MarginExtremePartial* partials,                                        \
    float* out, int* empty, MarginLayout w)                                                              \
  X(margin_prod_columns_i32, const int* input, MarginExtremePartial* partials,                           \
    double* out, int* empty, MarginLayout w)                                                             \
  X(margin_prod_rows_i32, const int* input, MarginExtremePartial* partials,                              \
    double* out, int* empty, MarginLayout w)                                                             \
  X(margin_prod_finish_i32, const MarginExtremePartial* partials,                                        \
    double* out, int* empty, MarginLayout w)                                                             \
  X(max_col_parts_f64, const double* x, MaxColPart* parts, MaxColLayout w)                               \
  X(max_col_parts_f32, const float* x, MaxColPart* parts, MaxColLayout w)                                \
  X(max_col_parts_i32, const int* x, MaxColPart* parts, MaxColLayout w)                                  \
  X(max_col_finish, MaxColPart* parts, int* index, double* tolerance, MaxColLayout w)                    \
  X(max_col_ties_f64, const double* x, const MaxColPart* parts, const int* index,                        \
    const double* tolerance, int* tied, int* any_tie, MaxColLayout w)                                    \
  X(max_col_ties_f32, const float* x, const MaxColPart* parts, const int* index,                         \
    const double* tolerance, int* tied, int* any_tie, MaxColLayout w)                                    \
  X(max_col_ties_i32, const int* x, const MaxColPart* parts, const int* index,                           \
    const double* tolerance, int* tied, int* any_tie, MaxColLayout w)                                    \
  X(order_keys_f64, const double* x, u64* keys, u64* spread, int mode, int n)                            \
  X(order_keys_f32, const float* x, unsigned* keys, u64* spread, int mode, int n)                        \
  X(order_keys_i32, const int* x, unsigned* keys, u64* spread, int mode, int n)                          \
  X(order_histogram_k32, const unsigned* keys, int* table, int n, int tiles, int shift)                  \
  X(order_histogram_k64, const u64* keys, int* table, int n, int tiles, int shift)                       \
  X(order_rank_k32, const unsigned* in_keys, const int* in_positions, unsigned* out_keys,                \
    int* out_positions, const int* offsets, int n, int tiles, int shift)                                 \
  X(order_rank_k64, const u64* in_keys, const int* in_positions, u64* out_keys, int* out_positions,      \
    const int* offsets, int n, int tiles, int shift)                                                     \
  X(order_iota_i32, int* out, int n)                                                                     \
  X(order_duplicated_k32, const unsigned* keys, const int* positions, int* out, int from_last, int n)    \
  X(order_duplicated_k64, const u64* keys, const int* positions, int* out, int from_last, int n)         \
  X(take_f64, const double* x, const int* positions, double* out, u64 n, u64 m)                          \
  X(take_f32, const float* x, const int* positions, float* out, u64 n, u64 m)                            \
  X(take_i32, const int* x, const int* positions, int* out, u64 n, u64 m)                                \
  X(order_match_f64, const double* x, const u64* table, int* out, int m, u64 n)                          \
  X(order_match_f32, const float* x, const unsigned* table, int* out, int m, u64 n)                      \
  X(order_match_i32, const int* x, const unsigned* table, int* out, int m, u64 n)                        \
  X(tabulate_i32, const int* bin, int* counts, int nbins, u64 n)                                         \
  X(row_norms_squared_f32, const float* x, double* out, int rows, int cols)                              \
  X(gather_rows_f32, const float* src, float* dst, int rows, int cols, int start, int count)              \
  X(distance_from_gram_f32, const float* gram, const float* x, const float* y,                           \
    const double* x_sqnorms, const double* y_sqnorms, float* out, int rows_x, int rows_y, int cols,      \
    int metric, int row_offset, int self)                                                                \
  X(distance_from_gram_f32_to_f64, const float* gram, const float* x, const float* y,                    \
    const double* x_sqnorms, const double* y_sqnorms, double* out, int rows_x, int rows_y, int cols,     \
    int metric, int row_offset, int self)                                                                \
  X(kmeans_accumulate_f32, const float* x, const int* assignments, double* sums, int n, int d, int k)    \
  X(column_partials_f32, const float* input, const double* center, double* sums, double* counts,         \
    int* varies, int rows, int cols, int parts, int mode)                                                \
  X(column_stats_f32, const float* input, const double* sums, const int* varies, double* center,         \
    double* scale, int n, int p, int step)                                                               \
  X(center_scale_f32, const float* input, float* work, const double* center, const double* scale,        \
    int n, int p)
