# Hostile arguments to every routine: each call succeeds or fails with a message written for
# the user, nothing crashes or hangs, and the device memory of every call is given back.
# QUILLMERE_FUZZ_CALLS sets the number of calls (make fuzz runs a long campaign) and
# QUILLMERE_FUZZ_SEED the seed; QUILLMERE_FUZZ_TRACE keeps the file of calls made.

test_that("the fuzz table has an entry for every registered routine, with its argument count", {
  registered <- vapply(getDLLRegisteredRoutines("quillmere")$.Call, function(r) r$numParameters, integer(1))
  missing <- setdiff(names(registered), names(fuzz_routines))
  expect(length(missing) == 0L,
         paste("registered routines with no entry in fuzz_routines (helper-fuzz.R):", paste(missing, collapse = ", ")))
  stale <- setdiff(names(fuzz_routines), names(registered))
  expect(length(stale) == 0L,
         paste("fuzz_routines entries for routines that are not registered:", paste(stale, collapse = ", ")))
  for (routine in intersect(names(fuzz_routines), names(registered))) {
    tables <- fuzz_slot_tables(fuzz_routines[[routine]])
    slot_names <- lapply(tables, names)
    expect(all(lengths(slot_names) == registered[[routine]]) && length(unique(slot_names)) == 1L,
           sprintf("%s takes %d arguments; its fuzz entry has slots %s", routine, registered[[routine]],
                   paste(vapply(slot_names, paste, "", collapse = ", "), collapse = " / ")))
    # a name with no value would be passed as NULL and hide the slot's valid arguments
    unknown <- setdiff(unlist(tables), c(names(fuzz_valid), names(fuzz_hostile)))
    expect(length(unknown) == 0L, sprintf("%s draws values that are in neither table: %s", routine,
                                          paste(unknown, collapse = ", ")))
  }
})

test_that("every routine survives hostile arguments and gives back its device memory", {
  calls <- as.integer(Sys.getenv("QUILLMERE_FUZZ_CALLS", "5000"))
  seed <- as.integer(Sys.getenv("QUILLMERE_FUZZ_SEED", "20250101"))
  trace <- Sys.getenv("QUILLMERE_FUZZ_TRACE", tempfile("quillmere-fuzz-", fileext = ".txt"))
  report <- fuzz_in_child(calls, seed, trace)
  if (!isTRUE(report$crashed)) {
    cat(sprintf("\nfuzz: seed %d, %d calls in %.1f s (%.0f calls/s): %d succeeded, %d failed cleanly, %d under warn = 2, %d with an injected fault\n",
                seed, calls, report$seconds, calls / report$seconds, report$outcomes[["success"]],
                report$outcomes[["error"]], report$outcomes[["warn2"]], report$outcomes[["fault"]]))
  }
  expect(!isTRUE(report$crashed) && length(report$failures) == 0L, fuzz_failure_text(report))
  # Calls that get past every check are the ones that reach device work; a routine that never
  # succeeds means its valid arguments above no longer fit it.
  if (!isTRUE(report$crashed)) {
    never <- setdiff(rownames(report$by_routine)[report$by_routine[, "success"] == 0L], "C_quillmere_cuda_test_inject_error")
    expect(length(never) == 0L, paste("never succeeded:", paste(never, collapse = ", ")))
  }
  # With every handle of the run gone, the device is back where it was before the run.
  if (!isTRUE(report$crashed)) expect_identical(report$end_memory, report$empty_memory)
})
